// quorvan-invoke: runs commands through the real command table and dispatcher, without windows.
// See invoke_session.hpp for the command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "commands/recording.hpp"
#include "core/command_table.hpp"
#include "core/task_runtime.hpp"
#include "platform/system/thread_group.hpp"
#include "tools/invoke_session.hpp"

int main(int argc, char** argv) {
  // A signal to end (a logout, Ctrl+C) stops the take that runs before the process ends.
  const int code = quorvan::tools::invoke_main(argc, argv, &quorvan::core::register_all_commands,
                                               [] { quorvan::commands::recording::stop_take_at_exit(); });
  // The threads end in order, as in the program: the tasks, then the process's own groups, each
  // waited for a short while; what has not ended by then (a listing the server never answered) is
  // ended with the process. Nothing else of ours runs at exit.
  quorvan::core::TaskRuntime::shared().stop(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  quorvan::platform::system::end_process_groups(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  std::fflush(nullptr);
  std::_Exit(code);
}
