#pragma once
// Shared pieces of the input tests: a private X server per test program (display/x_server.hpp), so
// that clicks and keys of other tests never reach our tap; xdotool run as a child with a time limit;
// waiting for a condition with a deadline; environment changes put back at the end of a test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "display/x_server.hpp"
#include "support/env.hpp"

extern char** environ;

namespace quorvan::testing {

// Runs a program to its end (at most `limit`); true when it exited with 0.
inline bool run_program(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// xdotool with these arguments, on $DISPLAY (the private server once X_TEST_SETUP ran).
inline bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return run_program(args);
}

// True once `done` holds; false after `limit`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using testing::ScopedEnv;

// A display name on which no server listens.
inline std::string dead_display() {
  for (int n = 4873;; ++n) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (::access(socket.c_str(), F_OK) != 0 && ::access(lock.c_str(), F_OK) != 0) return ":" + std::to_string(n);
  }
}

}  // namespace quorvan::testing
