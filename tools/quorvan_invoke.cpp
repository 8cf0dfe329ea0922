// quorvan-invoke: runs commands through the real command table and dispatcher, without windows.
// See invoke_session.hpp for the command line.
#include <cstdio>
#include <cstdlib>

#include "commands/recording.hpp"
#include "core/command_table.hpp"
#include "tools/invoke_session.hpp"

int main(int argc, char** argv) {
  // A signal to end (a logout, Ctrl+C) stops the take that runs before the process ends.
  const int code = quorvan::tools::invoke_main(argc, argv, &quorvan::core::register_all_commands,
                                               [] { quorvan::commands::recording::stop_take_at_exit(); });
  // Nothing of ours runs at exit: tasks and native components may still hold threads.
  std::fflush(nullptr);
  std::_Exit(code);
}
