// quorvan-invoke's session over a table of test commands, so that the integration test can drive a
// real process through answers, failures, events and main-thread work that the real commands do not
// all offer in every build.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "base/json/value.hpp"
#include "tools/invoke_session.hpp"

namespace {

using namespace quorvan;
using core::arg;
using core::Runs;
using core::state;

void register_test_commands(core::CommandTable& t) {
  t.add("echo_text", Runs::Main, [](std::string s) -> Result<std::string> { return s; }, arg<std::string>("text"));
  t.add("fail_always", Runs::Main,
        []() -> Result<void> { return fail("Failed to read /nowhere: No such file\nsecond line"); });
  t.add("count_calls", Runs::Task, []() -> Result<std::uint64_t> {
    static std::atomic<std::uint64_t> calls{0};
    return ++calls;
  });
  // A task that emits from its worker and from the main thread, which it waits for.
  t.add("emit_events", Runs::Task,
        [](core::AppHandle& a) -> Result<bool> {
          a.events->emit("export-progress", R"({"progress":0.5,"phase":"encoding"})");
          return core::run_on_main<bool>(*a.main, [&a] {
            a.events->emit_to("countdown", "countdown:start", "null");
            return a.main->on_main_thread();
          });
        },
        state<core::AppHandle>());
  // Answers at once; a moment later a closure posted from another thread emits on the main thread.
  t.add("emit_later", Runs::Main,
        [](core::AppHandle& a) -> Result<void> {
          std::thread([main = a.main, events = a.events] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            main->post([events] { events->emit("menu-stop-recording", "null"); });
          }).detach();
          return ok();
        },
        state<core::AppHandle>());
  t.add("resource_folder", Runs::Main,
        [](core::AppHandle& a) -> Result<std::string> { return a.resource_dir.string(); }, state<core::AppHandle>());
}

}  // namespace

int main(int argc, char** argv) {
  const int code = quorvan::tools::invoke_main(argc, argv, &register_test_commands);
  std::fflush(nullptr);
  std::_Exit(code);
}
