#pragma once
// The closing line of the benchmarks that measure their legs inside one process: the process's CPU
// (user + system, every thread) over its wall time since it started, and its peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace quorvan::bench {

class ProcessFigures {
 public:
  ProcessFigures() : start_(std::chrono::steady_clock::now()) {}
  void print() const {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    const double cpu = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                       static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::printf("process: CPU %.2f s over %.2f s of wall time (%.2fx), peak memory %.0f MiB\n", cpu, wall,
                wall > 0 ? cpu / wall : 0.0, static_cast<double>(r.ru_maxrss) / 1024.0);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quorvan::bench
