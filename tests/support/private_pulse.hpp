#pragma once
// A PulseAudio daemon of a test's own, for a sound server that a test may kill mid-take.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvan::testing {

// A PulseAudio daemon of the test's own, with the test run's sine chain as its microphone
// "private_sine": killed (SIGKILL) and reaped by kill() or at the end.
class PrivatePulse {
 public:
  PrivatePulse() {
    char dir[] = "/tmp/qv-pulse-XXXXXX";  // short: the socket's path must fit a socket address
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "home");
    ::chmod((dir_ / "run").c_str(), 0700);
    std::vector<std::string> args = {
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--disallow-exit",
        "--use-pid-file=no",
        "--disable-shm=yes",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string(),
        "--load=module-null-sink sink_name=feed format=float32le rate=48000 channels=1",
        "--load=module-null-sink sink_name=drain format=float32le rate=48000 channels=1",
        "--load=module-loopback source=feed.monitor sink=drain latency_msec=20",
        "--load=module-remap-source master=feed.monitor source_name=private_sine channels=1",
        "--load=module-sine sink=feed frequency=440"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      // Off the session bus: the test run's daemon holds the server's bus name already.
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_RUNTIME_DIR=") && !v.starts_with("PULSE_") &&
          !v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        env.emplace_back(v);
      }
    }
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "pulse.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ > 0) {
      for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "native"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PrivatePulse() {
    kill();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool up() const { return pid_ > 0 && std::filesystem::exists(dir_ / "native"); }
  std::string server() const { return "unix:" + (dir_ / "native").string(); }
  std::string log() const {
    std::ifstream f(dir_ / "pulse.log");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace quorvan::testing
