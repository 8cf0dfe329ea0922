#pragma once
// What the capture benches that record in a child process share: the child's side (a display
// recording through the coordinator, its figures printed on one line), the CPU of the desktop's
// processes, one measured take, and the environment of a child on the headless Wayland session.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/capture/bench_child.hpp"
#include "native-media/coordinator/coordinator.hpp"
#include "native-media/screen_capture/internal.hpp"
#include "platform/display/display.hpp"
#include "support/wayland_session.hpp"

namespace quorvan::bench {

// The child side: records the main display for `seconds` into `dir` (screen track and cursor, as the
// app records a display) and prints "cpu recorded frames new_pictures": CPU seconds of the take, its
// recorded seconds, the frames written, those of them that were not repeats, and its peak resident
// memory in MiB.
inline int record_main_display(int seconds, const std::string& dir) {
  auto displays = platform::display::list_displays();
  if (!displays || displays->empty()) {
    std::fprintf(stderr, "record: no display: %s\n", displays ? "none" : displays.error().c_str());
    return 2;
  }
  namespace rc = native_media::coordinator;
  rc::StartConfig cfg;
  cfg.source_type = "screen";
  cfg.source_id = displays->front().id;
  cfg.screen_segments_dir = dir + "/media/screen/segments";
  cfg.cursor_enabled = true;
  cfg.cursor_dir = dir + "/cursor";
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  if (auto start = rc::rc_start_all(cfg); !start) {
    std::fprintf(stderr, "record: did not start: %s\n", start.error().c_str());
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto stopped = rc::rc_stop_all();
  if (!stopped) {
    std::fprintf(stderr, "record: did not stop: %s\n", stopped.error().c_str());
    return 2;
  }
  getrusage(RUSAGE_SELF, &r1);
  const auto counters = native_media::screen_capture::track_counters();
  std::printf("%.6f %.6f %lld %lld %.1f\n", cpu_seconds(r1) - cpu_seconds(r0),
              static_cast<double>(stopped->session_end_ns - stopped->main_first_ns) / 1e9,
              static_cast<long long>(stopped->main_frame_count),
              static_cast<long long>(counters.frames - counters.repeated), static_cast<double>(r1.ru_maxrss) / 1024.0);
  std::fflush(stdout);
  return 0;
}

// CPU seconds (user + system, with reaped children) of these processes so far.
inline double process_cpu(const std::vector<pid_t>& pids) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t p : pids) {
    std::ifstream in(fmt::format("/proc/{}/stat", p));
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // After the name: state(0) ... utime(11) stime(12) cutime(13) cstime(14).
    if (fields.size() > 14) {
      total += (std::stod(fields[11]) + std::stod(fields[12]) + std::stod(fields[13]) + std::stod(fields[14])) / tick;
    }
  }
  return total;
}

// Waits (at most `limit`) for the child to end and gives its CPU seconds (and its peak resident
// memory in MiB in `peak_mib`); killed and reaped after it.
inline std::optional<double> reap_cpu(pid_t pid, std::chrono::milliseconds limit, double* peak_mib = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  rusage ru{};
  while (std::chrono::steady_clock::now() < end) {
    if (wait4(pid, &st, WNOHANG, &ru) == pid) {
      if (peak_mib) *peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
      return cpu_seconds(ru);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  wait4(pid, &st, 0, &ru);
  return std::nullopt;
}

// One take, per recorded second: the recorder's CPU, and the CPU the desktop side spends above what
// it spends on the same painting while nothing records.
struct TakeFigures {
  double recorder_cpu = 0, server_cpu = 0, recorded = 0;
  long long frames = 0;
  long long new_pictures = -1;  // frames that were not repeats; -1 when the recorder does not say
  double painted_per_second = -1;  // pictures the painter committed a second while it ran; -1 unknown
  double peak_mib = -1;            // the recorder's peak resident memory; -1 unknown
};

// What a painter says it has committed so far: pictures and its own seconds; none when it does not say.
using PainterCount = std::function<std::optional<std::pair<long long, double>>()>;

// The painter's pictures a second between two of its counts, or -1.
inline double painted_rate(const std::optional<std::pair<long long, double>>& before,
                           const std::optional<std::pair<long long, double>>& after) {
  if (!before || !after || after->second <= before->second) return -1;
  return static_cast<double>(after->first - before->first) / (after->second - before->second);
}

// The desktop's CPU over `seconds` of painting with nothing recording.
inline double idle_cost(const std::vector<pid_t>& server, int seconds) {
  const double idle0 = process_cpu(server);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return process_cpu(server) - idle0;
}

// The desktop's CPU of a take above its idle cost (measured over `seconds`, scaled to the take).
inline double server_share(double busy, double idle, double recorded, int seconds) {
  return std::max(0.0, busy - idle * (recorded / seconds));
}

// One recording by this program's child side (`self --record seconds dir`) in `env`, with the desktop
// side's processes `server` measured; the idle cost is measured just before. With `painter`, the
// painter's pictures a second while the child runs are counted too.
inline std::optional<TakeFigures> child_take(const std::string& self, int seconds, const std::vector<std::string>& env,
                                             const std::vector<pid_t>& server, const std::filesystem::path& dir,
                                             const PainterCount& painter = nullptr) {
  const double idle = idle_cost(server, seconds);
  const auto painted0 = painter ? painter() : std::nullopt;
  const double busy0 = process_cpu(server);
  Child rec = spawn({self, "--record", std::to_string(seconds), dir.string()}, {.in = true, .out = true}, env);
  if (rec.pid < 0) return std::nullopt;
  const std::string line = read_line(rec.out, std::chrono::seconds(seconds + 60));
  const double busy = process_cpu(server) - busy0;
  const auto painted1 = painter ? painter() : std::nullopt;
  stop_child(rec, std::chrono::seconds(5));
  TakeFigures f;
  if (std::sscanf(line.c_str(), "%lf %lf %lld %lld %lf", &f.recorder_cpu, &f.recorded, &f.frames, &f.new_pictures,
                  &f.peak_mib) != 5) {
    std::fprintf(stderr, "the recording failed (%s)\n", line.c_str());
    return std::nullopt;
  }
  f.server_cpu = server_share(busy, idle, f.recorded, seconds);
  f.painted_per_second = painted_rate(painted0, painted1);
  return f;
}

// The environment of a child on the headless Wayland session: its variables (its own configuration
// folder among them), the Wayland capture backend, and no X display.
inline std::vector<std::string> wayland_child_env(const testing::WaylandSession& session) {
  std::vector<std::string> env = session.child_env();
  env.push_back("QUORVAN_CAPTURE_BACKEND=wayland");
  std::erase_if(env, [](const std::string& v) { return v.rfind("DISPLAY=", 0) == 0; });
  return env;
}

}  // namespace quorvan::bench
