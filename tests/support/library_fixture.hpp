#pragma once
// Shared pieces of the project-library tests: a private HOME (and temporary directory), files, env.
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include <chrono>
#include <functional>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::testing {

namespace fs = std::filesystem;

using EnvGuard = testing::ScopedEnv;
using testing::make_temp_dir;

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

// A private HOME with its own temporary directory; XDG variables cleared so that only HOME counts.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("lib");
    home_ = root_ / "home";
    tmp_ = root_ / "tmp";
    fs::create_directories(home_);
    fs::create_directories(tmp_);
    env_.set("HOME", home_.string());
    env_.set("TMPDIR", tmp_.string());
    env_.unset("XDG_CONFIG_HOME");
    env_.unset("XDG_VIDEOS_DIR");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_, home_, tmp_;
  EnvGuard env_;
};

using LogCapture = testing::LogCapture;

// A clock that always answers the same instant: `secs` after the epoch plus `nanos`.
inline std::chrono::system_clock::time_point instant(std::int64_t secs, std::int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(nanos)));
}
inline std::function<std::chrono::system_clock::time_point()> fixed_clock(std::chrono::system_clock::time_point t) {
  return [t] { return t; };
}

// 2025-03-07T08:05:30Z
inline constexpr std::int64_t kMarch7th0805Utc = 1741334730;

// The entries of a folder, by name, sorted.
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorvan::testing
