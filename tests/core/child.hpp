#pragma once
// Runs a program as a child with an argument vector: given text on stdin, both output pipes drained,
// a time limit (then it is killed), always reaped.
#include <chrono>
#include <string>
#include <vector>

namespace quorvan::testing {

struct ChildRun {
  int exit_code = -1;  // -1 when it did not exit normally
  bool timed_out = false;
  std::string out;
  std::string err;
};

ChildRun run_child(const std::vector<std::string>& argv, const std::string& input = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quorvan::testing
