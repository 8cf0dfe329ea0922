#pragma once
// Shared by the input recorder, coordinator and recording command tests: temp folders, reading JSON
// files, running helper programs (xdotool, ffprobe) with a time limit, bounded waits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "json/value.hpp"

extern char** environ;

namespace quorvan::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorvan-rec-XXXXXX").string();
    if (char* p = ::mkdtemp(tmpl.data())) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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

struct RunResult {
  int exit_code = -1;  // -1: did not start or was killed at the limit
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with stdin from `stdin_path` (/dev/null when empty), both pipes
// drained, killed at the limit.
inline RunResult run_program(const std::vector<std::string>& args,
                             std::chrono::milliseconds limit = std::chrono::seconds(60),
                             const std::string& stdin_path = {}) {
  RunResult res;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return res;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return res;
  }
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return res;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true, killed = false;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(std::min<long>(left.count(), 200))) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(i == 0 ? out_pipe[0] : err_pipe[0], buf, sizeof buf);
      if (n <= 0) (i == 0 ? out_open : err_open) = false;
      else (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  res.exit_code = (!killed && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return res;
}

inline bool have_program(const std::string& name) {
  return run_program({"sh", "-c", "command -v " + name}, std::chrono::seconds(10)).exit_code == 0;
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
