#include "platform/system/opener.hpp"

#include <memory>
#include <mutex>

#include <sys/wait.h>

#include <fmt/format.h>

#include "platform/system/process.hpp"

namespace quorvan::platform::system {

namespace {

// What an ended opener says about itself; xdg-open's statuses named.
std::string ended_text(const std::string& program, int status) {
  if (WIFSIGNALED(status)) return fmt::format("{} was ended by signal {}", program, WTERMSIG(status));
  const int code = WEXITSTATUS(status);
  if (code == 3) return fmt::format("{} found no program to open it (exit status 3)", program);
  if (code == 4) return fmt::format("{} could not start the program to open it (exit status 4)", program);
  return fmt::format("{} ended with exit status {}", program, code);
}

}  // namespace

// Started and left to run; only its exit status is collected.
Result<void> open_with_program(const std::string& program, const std::string& target) {
  return spawn_detached({program, target});
}

Result<OpenerWatch> open_watched(const std::string& program, const std::string& target) {
  struct Outcome {
    std::mutex lock;
    std::optional<std::string> failed;
  };
  auto outcome = std::make_shared<Outcome>();
  auto started = spawn_detached({program, target}, [program, outcome](int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    std::lock_guard<std::mutex> g(outcome->lock);
    outcome->failed = ended_text(program, status);
  });
  if (!started) return fail(started.error());
  return OpenerWatch{[outcome]() -> std::optional<std::string> {
    std::lock_guard<std::mutex> g(outcome->lock);
    return outcome->failed;
  }};
}

WatchedOpener default_watched_opener() {
  return [](const std::string& target) { return open_watched("xdg-open", target); };
}

Result<void> open_with_default_app(const std::string& target) { return open_with_program("xdg-open", target); }

Opener default_opener() { return [](const std::string& target) { return open_with_default_app(target); }; }

}  // namespace quorvan::platform::system
