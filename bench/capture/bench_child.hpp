#pragma once
// Child processes of the capture benches: started from an argument vector with chosen pipes, read
// with time limits, and always reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvan::bench {

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin (write end), or -1
  int out = -1;  // its stdout (read end), or -1
  int err = -1;  // its stderr (read end), or -1
};

struct Pipes {
  bool in = false, out = false, err = false;
};

// Starts `args` (searched on PATH) with the pipes asked for (the other standard streams on
// /dev/null) and this environment, or ours; pid -1 when it could not be started.
inline Child spawn(const std::vector<std::string>& args, Pipes pipes,
                   const std::optional<std::vector<std::string>>& env = std::nullopt) {
  Child c;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  if ((pipes.in && pipe2(in, O_CLOEXEC) != 0) || (pipes.out && pipe2(out, O_CLOEXEC) != 0) ||
      (pipes.err && pipe2(err, O_CLOEXEC) != 0)) {
    close_all();
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes.in) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (pipes.out) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (pipes.err) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> a = args, e = env.value_or(std::vector<std::string>{});
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  for (int fd : {in[0], out[1], err[1]}) {
    if (fd >= 0) close(fd);
  }
  if (rc != 0) {
    for (int fd : {in[1], out[0], err[0]}) {
      if (fd >= 0) close(fd);
    }
    return Child{};
  }
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  return c;
}

// This process's environment with `set` put in and the variables named in `drop` left out.
inline std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                                 const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v(*e);
    const std::string key = v.substr(0, v.find('='));
    bool skip = false;
    for (const auto& d : drop) skip = skip || key == d;
    for (const auto& s : set) skip = skip || key == s.substr(0, s.find('='));
    if (!skip) env.push_back(v);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// Reads one line from fd, waiting at most `limit`.
inline std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char ch;
    if (read(fd, &ch, 1) != 1) break;
    if (ch == '\n') return line;
    line.push_back(ch);
  }
  return line;
}

// Everything a child writes to fd until it closes (at most `limit`).
inline std::string drain(int fd, std::chrono::milliseconds limit) {
  std::string all;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// Closes its stdin (the benches' children end at that), waits up to `grace` for it to end, then
// terminates it (killed 2 s later if it is still there) and reaps it; closes its pipes.
inline void stop_child(Child& c, std::chrono::milliseconds grace = std::chrono::milliseconds(1000)) {
  if (c.in >= 0) close(c.in);
  if (c.pid > 0) {
    auto ended_within = [&](std::chrono::milliseconds limit) {
      const auto end = std::chrono::steady_clock::now() + limit;
      int st = 0;
      do {
        if (waitpid(c.pid, &st, WNOHANG) == c.pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } while (std::chrono::steady_clock::now() < end);
      return false;
    };
    if (!ended_within(grace)) {
      kill(c.pid, SIGTERM);
      if (!ended_within(std::chrono::milliseconds(2000))) {
        kill(c.pid, SIGKILL);
        int st = 0;
        waitpid(c.pid, &st, 0);
      }
    }
  }
  if (c.out >= 0) close(c.out);
  if (c.err >= 0) close(c.err);
  c = Child{};
}

// "1.23 1.50 1.61": the machine's load averages over 1, 5 and 15 minutes.
inline std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The peak resident memory (VmHWM) of a process so far, MiB; -1 when it cannot be read. A child's
// wait4 figure is no use for this when the parent is large: the child's peak starts at the
// parent's size when it is spawned.
inline double peak_mib_of(pid_t pid) {
  std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// Starts this process's peak resident memory anew from its present size.
inline void reset_own_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// User and system CPU seconds of a usage record.
inline double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A private 1920x1080 Xvfb: its pid and its display number ("" with pid -1 when it did not start;
// what did start is ended and reaped).
struct PrivateX {
  pid_t pid = -1;
  std::string number;
};

inline PrivateX start_xvfb() {
  PrivateX x;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return x;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> a{"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                             "+extension", "RANDR", "-noreset"};
  std::vector<char*> av;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  if (posix_spawnp(&x.pid, "Xvfb", &fa, nullptr, av.data(), environ) != 0) x.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (x.pid > 0) x.number = read_line(fds[0], std::chrono::seconds(20));
  close(fds[0]);
  if (x.number.empty() && x.pid > 0) {
    kill(x.pid, SIGTERM);
    waitpid(x.pid, nullptr, 0);
    x.pid = -1;
  }
  return x;
}

}  // namespace quorvan::bench
