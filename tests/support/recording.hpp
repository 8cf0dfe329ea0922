#pragma once
// Shared by the input recorder, coordinator and recording command tests, beside the temp folders and
// file reading of support/media.hpp: reading JSON files, running helper programs (xdotool, ffprobe)
// with a time limit, bounded waits.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "support/media.hpp"

namespace quorvan::testing {

namespace fs = std::filesystem;

inline std::optional<json::Value> read_json(const fs::path& p) {
  auto v = json::parse(read_text(p));
  if (!v) return std::nullopt;
  return *v;
}

inline unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using RunResult = ProcessResult;

// run_process with its limit as a duration.
inline RunResult run_program(const std::vector<std::string>& args,
                             std::chrono::milliseconds limit = std::chrono::seconds(60),
                             const std::string& stdin_path = {}) {
  return run_process(args, std::chrono::duration<double>(limit).count(), stdin_path);
}

// Moves the pointer of $DISPLAY to (x, y) in root-window pixels.
inline bool move_pointer(int x, int y) {
  return run_program({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)},
                     std::chrono::seconds(10))
             .exit_code == 0;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The number member of an object, or NaN.
inline double num(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v && v->is_number() ? v->as_number() : std::nan("");
}
inline std::string str(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v && v->is_string() ? v->as_string() : std::string("<missing>");
}

}  // namespace quorvan::testing
