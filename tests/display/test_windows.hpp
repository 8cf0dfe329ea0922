#pragma once
// Test side of quorvan-test-windows: starts the helper with window descriptions, waits for its
// windows, sends it commands, and ends it. Every wait has a time limit.
//
//   TestWindows wins({"title=Editor,x=100,y=100,w=400,h=300,color=ff0000"});
//   ASSERT_TRUE(wins.ok()) << wins.error();
//   wins.command("raise 0");
//
// QUORVAN_TEST_WINDOWS (a compile definition of the test target) is the helper's path.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvan::testing {

// True when an X server answers on $DISPLAY.
inline bool have_x_display() {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return false;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool ok = c && !xcb_connection_has_error(c);
  if (c) xcb_disconnect(c);
  return ok;
}

class TestWindows {
 public:
  explicit TestWindows(const std::vector<std::string>& specs, int timeout_ms = 10000) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    std::vector<std::string> args{QUORVAN_TEST_WINDOWS};
    for (const auto& s : specs) {
      args.push_back("--window");
      args.push_back(s);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    if (rc != 0) {
      pid_ = -1;
      error_ = "cannot start " + args[0];
      return;
    }
    std::string line = read_line(timeout_ms);
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word != "ready") {
      error_ = "helper did not get ready: '" + line + "'";
      return;
    }
    std::uint32_t id;
    while (in >> id) ids_.push_back(id);
  }

  TestWindows(const TestWindows&) = delete;
  TestWindows& operator=(const TestWindows&) = delete;

  ~TestWindows() {
    if (to_child_ >= 0) close(to_child_);
    if (pid_ > 0) {
      // Closing its input ends the helper; give it a moment, then make sure.
      for (int i = 0; i < 100; ++i) {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
      }
    }
    if (from_child_ >= 0) close(from_child_);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::vector<std::uint32_t>& ids() const { return ids_; }
  std::uint32_t id(std::size_t i) const { return ids_.at(i); }

  // Sends one command and waits for the helper's "ok". False (with error()) otherwise.
  bool command(const std::string& cmd, int timeout_ms = 5000) {
    std::string text = cmd + "\n";
    if (write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      error_ = "cannot write to helper";
      return false;
    }
    std::string line = read_line(timeout_ms);
    if (line != "ok") {
      error_ = "helper answered '" + line + "' to '" + cmd + "'";
      return false;
    }
    return true;
  }

 private:
  std::string read_line(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{from_child_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1024];
      ssize_t n = read(from_child_, buf, sizeof buf);
      if (n <= 0) return "<closed>";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::string error_;
  std::vector<std::uint32_t> ids_;
};

}  // namespace quorvan::testing
