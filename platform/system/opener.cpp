#include "platform/system/opener.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/system/os_error.hpp"

extern char** environ;

namespace quorvan::platform::system {

namespace {

// Starts the program with the target as its one argument, its standard streams on /dev/null.
Result<pid_t> start_opener(const std::string& program, const std::string& target) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string prog = program;
  std::string arg = target;
  std::vector<char*> argv{prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error(rc));
  return pid;
}

// What an ended opener says about itself; xdg-open's statuses named.
std::string ended_text(const std::string& program, int status) {
  if (WIFSIGNALED(status)) return fmt::format("{} was ended by signal {}", program, WTERMSIG(status));
  const int code = WEXITSTATUS(status);
  if (code == 3) return fmt::format("{} found no program to open it (exit status 3)", program);
  if (code == 4) return fmt::format("{} could not start the program to open it (exit status 4)", program);
  return fmt::format("{} ended with exit status {}", program, code);
}

}  // namespace

Result<void> open_with_program(const std::string& program, const std::string& target) {
  auto pid = start_opener(program, target);
  if (!pid) return fail(pid.error());
  // Started and left to run; only its exit status is collected.
  std::thread([pid = *pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

Result<OpenerWatch> open_watched(const std::string& program, const std::string& target) {
  auto pid = start_opener(program, target);
  if (!pid) return fail(pid.error());
  struct Outcome {
    std::mutex lock;
    std::optional<std::string> failed;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([pid = *pid, program, outcome] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    std::lock_guard<std::mutex> g(outcome->lock);
    outcome->failed = ended_text(program, status);
  }).detach();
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
