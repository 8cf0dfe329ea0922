#pragma once
// How the export benchmarks measure one run: a child process started from an argument vector (in
// this environment or a given one), reaped with wait4, which gives its CPU (user + system, its own
// waited-for children's included) and the peak resident memory of the largest process of its tree;
// its wall time; and the machine's load averages beside the figures.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/capture/bench_child.hpp"

namespace quorvan::bench {

struct Measured {
  bool ok = false;
  double wall = 0;      // seconds
  double cpu = 0;       // seconds, user + system, with the children it waited for
  double peak_mib = 0;  // the largest process of the tree, MiB
};

// Runs `argv` (searched on PATH) in `env` (or this environment), standard output to /dev/null and
// standard error to the file `err_to` (or to ours), waits at most `limit` seconds (then kills it)
// and reaps it.
inline Measured run_measured(const std::vector<std::string>& argv,
                             const std::optional<std::vector<std::string>>& env = std::nullopt,
                             const std::string& err_to = "", double limit = 1200) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!err_to.empty()) posix_spawn_file_actions_addopen(&fa, 2, err_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  Measured m;
  if (err != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(err));
    return m;
  }
  int status = 0;
  rusage ru{};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &ru);
    if (done == pid) break;
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > limit) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &ru);
      std::fprintf(stderr, "%s took longer than %.0f s\n", args[0], limit);
      return m;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  m.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!m.ok) std::fprintf(stderr, "%s failed (status %d)\n", args[0], status);
  return m;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One pipeline's runs against a baseline's, round by round: medians of the runs and of the
// per-round ratios (CPU and wall) and of the peak memory's difference.
struct Versus {
  std::vector<double> cpu, wall, peak, base_cpu, base_wall, base_peak;

  void add(const Measured& ours, const Measured& base) {
    cpu.push_back(ours.cpu), wall.push_back(ours.wall), peak.push_back(ours.peak_mib);
    base_cpu.push_back(base.cpu), base_wall.push_back(base.wall), base_peak.push_back(base.peak_mib);
  }
  double cpu_ratio() const { return ratio(cpu, base_cpu); }
  double wall_ratio() const { return ratio(wall, base_wall); }
  double peak_difference() const {
    std::vector<double> d;
    for (std::size_t i = 0; i < peak.size(); ++i) d.push_back(peak[i] - base_peak[i]);
    return median(d);
  }
  // "ours: CPU 12.3 s, wall 4.5 s, peak 600 MiB; <base name>: ...; CPU 1.10x, wall 1.05x, peak +40 MiB"
  void print(const char* ours_name, const char* base_name) const {
    std::printf("  %-12s CPU %7.2f s  wall %6.2f s  peak %5.0f MiB\n", ours_name, median(cpu), median(wall),
                median(peak));
    std::printf("  %-12s CPU %7.2f s  wall %6.2f s  peak %5.0f MiB\n", base_name, median(base_cpu), median(base_wall),
                median(base_peak));
    std::printf("  %-12s CPU %6.2fx     wall %5.2fx     peak %+5.0f MiB\n", "ratio", cpu_ratio(), wall_ratio(),
                peak_difference());
  }

 private:
  static double ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return median(r);
  }
};

}  // namespace quorvan::bench
