#pragma once
// Child processes of the shell: an argument vector (never a shell string), standard input from the
// null device, both outputs drained, a time limit, always reaped.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform::shell {

struct ChildResult {
  int exit_status = -1;  // -1 when killed by a signal or at the time limit
  bool timed_out = false;
  std::string out, err;
};

// Runs the program (looked up on PATH when it has no '/') and waits for it, at most `limit`.
Result<ChildResult> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Starts the program and leaves it (its own process group; reaped by a watcher thread).
Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace quorvan::platform::shell
