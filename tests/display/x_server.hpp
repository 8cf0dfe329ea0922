#pragma once
// A private Xvfb for one test program, for tests that move the pointer, change the monitors or read
// pixels: other programs on a shared display would disturb them. Started once per process (before the
// facilities open their connections) and stopped by its pid at exit.
//
// The X tests run only where an X display is offered ($DISPLAY set, as scripts/test does); they are
// skipped elsewhere. X_TEST_SETUP() at the start of a test does both checks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace quorvan::testing {

class PrivateXServer {
 public:
  static PrivateXServer& instance() {
    static PrivateXServer server;
    return server;
  }

  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }

  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  ~PrivateXServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }

 private:
  PrivateXServer() {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) {
      error_ = "no X display offered (DISPLAY is not set)";
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    std::string fd_text = "3";
    std::vector<std::string> args{"Xvfb", "-displayfd", fd_text, "-screen", "0", "1920x1080x24",
                                  "-nolisten", "tcp", "+extension", "RANDR", "+extension", "Composite",
                                  "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // fork rather than posix_spawn: the server must end with this process even when a test crashes.
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(fds[1], 3);
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      error_ = "cannot start Xvfb";
      return;
    }
    std::string number;
    while (true) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      char ch;
      if (read(fds[0], &ch, 1) != 1) break;
      if (ch == '\n') break;
      number.push_back(ch);
    }
    close(fds[0]);
    if (number.empty()) {
      error_ = "Xvfb did not tell its display number";
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
      return;
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
  }

  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace quorvan::testing

#define X_TEST_SETUP()                                                              \
  do {                                                                              \
    auto& x_server_ = ::quorvan::testing::PrivateXServer::instance();              \
    if (!x_server_.running()) GTEST_SKIP() << x_server_.error();                    \
  } while (0)
