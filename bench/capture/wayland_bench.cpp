// capture_wayland_bench: what a display recording costs on a Wayland session, in one run, against
// wf-recorder (wlr-screencopy into libx264) at the same x264 settings as the screen track's encoder:
// preset superfast, profile high, 30 Mbit/s, no B-frames, a key frame every 60, sliced threads, no
// look-ahead, 4:2:0.
//
// A headless sway with one 1280x720 output and the desktop portal (wayland_session.hpp) is kept busy
// by quorvan-wayland-busy-painter: moving (every frame differs everywhere) or still (the same picture
// committed again at every frame, as a client does that redraws without change). Takes, per round,
// in an order that turns every round:
//   quorvan moving    the recording coordinator in a child process (screen track and cursor), as the
//                     app records a display;
//   wf-recorder moving
//   quorvan still
// Figures per recorded second: the recorder's CPU (user + system of its process, reaped), and the CPU
// the desktop side (sway, the portal backend, PipeWire, WirePlumber) spends above what it spends on
// the same painting while nothing records; frames written per second, and of those the new pictures
// (not repeats of the last one) per second. wf-recorder writes a frame per picture it got, so its
// frames per second say how many pictures the compositor handed it.
//
// Goals: quorvan moving ≤ 1.0× wf-recorder moving (recorder CPU), quorvan still ≤ 0.5× quorvan moving.
//
//   capture_wayland_bench [seconds [rounds]]    (default 10 s, 2 rounds)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/capture/bench_child.hpp"
#include "bench/capture/bench_recording.hpp"
#include "native-media/coordinator/coordinator.hpp"
#include "native-media/screen_capture/internal.hpp"
#include "platform/display/display.hpp"
#include "support/wayland_session.hpp"

namespace fs = std::filesystem;
using quorvan::bench::Child;
using quorvan::bench::cpu_seconds;
using quorvan::bench::read_line;
using quorvan::testing::WaylandSession;

namespace {

using quorvan::bench::TakeFigures;
using Figures = TakeFigures;

// Frames and seconds of a video's picture (from its packets).
std::optional<std::pair<long long, double>> probe(const fs::path& video, const std::vector<std::string>& env) {
  Child c = quorvan::bench::spawn({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "packet=pts_time", "-of", "csv=p=0", video.string()},
                                  {.out = true}, env);
  if (c.pid < 0) return std::nullopt;
  const std::string out = quorvan::bench::drain(c.out, std::chrono::seconds(60));
  quorvan::bench::stop_child(c, std::chrono::seconds(5));
  std::vector<double> pts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) pts.push_back(std::strtod(line.c_str(), nullptr));
  }
  if (pts.size() < 2) return std::nullopt;
  std::sort(pts.begin(), pts.end());
  return std::make_pair(static_cast<long long>(pts.size()), pts.back() - pts.front());
}

class Bench {
 public:
  Bench(std::string self, int seconds, WaylandSession& session, std::vector<std::string> env, fs::path work)
      : self_(std::move(self)), seconds_(seconds), session_(session), env_(std::move(env)), work_(std::move(work)) {}

  std::optional<Figures> quorvan(const std::string& name) {
    return quorvan::bench::child_take(self_, seconds_, env_, session_.child_pids(), work_ / name);
  }

  std::optional<Figures> wf_recorder(const std::string& name) {
    const double idle = quorvan::bench::idle_cost(session_.child_pids(), seconds_);
    const fs::path out = work_ / (name + ".mp4");
    const double busy0 = quorvan::bench::process_cpu(session_.child_pids());
    Child rec = quorvan::bench::spawn(
        {"wf-recorder", "-o", session_.output_name(), "-c", "libx264", "-x", "yuv420p", "-F", "format=yuv420p", "-b", "0", "-p",
         "preset=superfast", "-p", "profile=high", "-p", "b=30000000", "-p", "g=60", "-p", "forced-idr=1", "-p",
         "x264-params=sliced-threads=1:sync-lookahead=0:rc-lookahead=0", "-f", out.string()},
        {.err = true}, env_);
    if (rec.pid < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::seconds(seconds_));
    kill(rec.pid, SIGINT);  // wf-recorder ends its file and exits
    const auto cpu = quorvan::bench::reap_cpu(rec.pid, std::chrono::seconds(30));
    const double busy = quorvan::bench::process_cpu(session_.child_pids()) - busy0;
    const std::string said = quorvan::bench::drain(rec.err, std::chrono::seconds(2));
    close(rec.err);
    const auto video = probe(out, env_);
    if (!cpu || !video) {
      std::fprintf(stderr, "capture_wayland_bench: wf-recorder did not record %s:\n%s\n", out.c_str(), said.c_str());
      return std::nullopt;
    }
    Figures f;
    f.recorder_cpu = *cpu;
    f.frames = video->first;
    f.recorded = video->second;
    f.server_cpu = quorvan::bench::server_share(busy, idle, f.recorded, seconds_);
    return f;
  }

 private:
  std::string self_;
  int seconds_;
  WaylandSession& session_;
  std::vector<std::string> env_;
  fs::path work_;
};

struct Painter {
  Child child;
  bool start(bool still, const std::vector<std::string>& env) {
    std::vector<std::string> args{QUORVAN_WAYLAND_BUSY_PAINTER};
    if (still) args.push_back("--still");
    child = quorvan::bench::spawn(args, {.in = true, .out = true}, env);
    const std::string ready = child.pid > 0 ? read_line(child.out, std::chrono::seconds(20)) : "";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return ready.rfind("ready", 0) == 0;
  }
  void stop() { quorvan::bench::stop_child(child, std::chrono::seconds(5)); }
};

Figures total(const std::vector<Figures>& takes) {
  Figures t;
  for (const auto& f : takes) {
    t.recorder_cpu += f.recorder_cpu;
    t.server_cpu += f.server_cpu;
    t.recorded += f.recorded;
    t.frames += f.frames;
    if (f.new_pictures >= 0) t.new_pictures = std::max(0LL, t.new_pictures) + f.new_pictures;
  }
  return t;
}

void print_one(const std::string& name, const Figures& f, const char* note) {
  const std::string fresh =
      f.new_pictures >= 0 ? fmt::format("{:.1f}", static_cast<double>(f.new_pictures) / f.recorded) : "-";
  std::printf("%-18s %12.3f %16.3f %12.3f %10.3f %9.1f %9s%s\n", name.c_str(), f.recorder_cpu / f.recorded,
              f.server_cpu / f.recorded, (f.recorder_cpu + f.server_cpu) / f.recorded, f.recorded,
              static_cast<double>(f.frames) / f.recorded, fresh.c_str(), note);
}

void print(const std::string& name, const std::vector<Figures>& takes) {
  for (const auto& f : takes) print_one(name, f, "");
  const Figures t = total(takes);
  if (t.recorded > 0) print_one(name, t, "  (all takes)");
}

double per_second(const std::vector<Figures>& takes) {
  const Figures t = total(takes);
  return t.recorded > 0 ? t.recorder_cpu / t.recorded : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--record") {
    return quorvan::bench::record_main_display(std::max(1, std::atoi(argv[2])), argv[3]);
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  if (quorvan::testing::wayland_detail::find_program("wf-recorder").empty()) {
    std::fprintf(stderr, "capture_wayland_bench: needs wf-recorder (the baseline)\n");
    return 2;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  char tmpl[] = "/tmp/quorvan-wayland-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const fs::path work = tmpl;

  WaylandSession session;
  WaylandSession::Options o;
  o.width = 1280;
  o.height = 720;
  if (!session.start(o)) {
    std::fprintf(stderr, "capture_wayland_bench: the Wayland session did not start: %s%s\n",
                 session.skip_reason().c_str(), session.error().c_str());
    return 2;
  }
  const std::vector<std::string> env = quorvan::bench::wayland_child_env(session);

  Bench bench(self, seconds, session, env, work);
  std::map<std::string, std::vector<Figures>> takes;
  int status = 0;
  for (int r = 0; r < rounds && status == 0; ++r) {
    // Moving takes first in even rounds, the still one first in odd rounds; the two moving takes swap.
    const bool still_first = r % 2 == 1;
    for (int phase = 0; phase < 2 && status == 0; ++phase) {
      const bool still = (phase == 0) == still_first;
      Painter painter;
      if (!painter.start(still, env)) {
        std::fprintf(stderr, "capture_wayland_bench: the painter did not start\n");
        status = 2;
        break;
      }
      std::vector<std::string> names = still ? std::vector<std::string>{"quorvan still"}
                                             : std::vector<std::string>{"quorvan moving", "wf-recorder moving"};
      if (!still && r % 2 == 1) std::reverse(names.begin(), names.end());
      for (const auto& name : names) {
        std::string dir = fmt::format("{}-{}", name, r);
        std::replace(dir.begin(), dir.end(), ' ', '-');
        auto f = name.rfind("wf-recorder", 0) == 0 ? bench.wf_recorder(dir) : bench.quorvan(dir);
        if (!f) {
          status = 2;
          break;
        }
        takes[name].push_back(*f);
      }
      painter.stop();
    }
  }
  session.stop();
  std::error_code ec;
  fs::remove_all(work, ec);
  if (status != 0) return status;

  std::printf("capture_wayland_bench: %d rounds of %d s takes, 1280x720 output of a headless sway, display "
              "recording, same x264 settings\n",
              rounds, seconds);
  std::printf("%-18s %12s %16s %12s %10s %9s %9s\n", "take", "recorder s/s", "desktop side s/s", "total s/s",
              "recorded s", "frames/s", "new/s");
  for (const char* name : {"quorvan moving", "wf-recorder moving", "quorvan still"}) print(name, takes[name]);
  const double moving = per_second(takes["quorvan moving"]);
  const double baseline = per_second(takes["wf-recorder moving"]);
  const double still = per_second(takes["quorvan still"]);
  std::printf("moving: quorvan / wf-recorder = %.3f (goal <= 1.0)\n", baseline > 0 ? moving / baseline : 0);
  std::printf("still / moving (quorvan)      = %.3f (goal <= 0.5)\n", moving > 0 ? still / moving : 0);
  return 0;
}
