// capture_backends_bench: what a screen recording costs on each capture backend, in one run: a busy
// 1920x1080 Xvfb display recorded by the X11 backend, and a busy 1920x1080 output of a headless sway
// recorded by the portal backend (the desktop portal's screen cast and its PipeWire stream). Both
// outputs change everywhere at every frame (quorvan-busy-painter, quorvan-wayland-busy-painter).
//
// Each recording runs in a child process of its own (a process picks its backend once, from its
// session), through the recording coordinator as a display recording does (screen track encoded as
// the app encodes it, and the cursor). Figures per backend, per recorded second: the recorder's CPU
// (user + system of the recording process), the CPU the desktop side spends serving the capture (the
// X server; sway, the portal backend, PipeWire and WirePlumber) above what it spends on the same
// painting while nothing records, measured over a window of the same length just before, and the
// frames written.
//
//   capture_backends_bench [seconds [rounds]]    (default 10 s, 2 rounds of X11, portal, portal, X11)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/capture/bench_child.hpp"
#include "bench/capture/bench_recording.hpp"
#include "native-media/coordinator/coordinator.hpp"
#include "platform/display/display.hpp"
#include "support/wayland_session.hpp"

extern char** environ;

namespace fs = std::filesystem;
using quorvan::testing::WaylandSession;

namespace {

using quorvan::bench::Child;
using quorvan::bench::cpu_seconds;
using quorvan::bench::read_line;

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return quorvan::bench::spawn(args, {.in = true, .out = true}, env);
}

void end_child(Child& c) { quorvan::bench::stop_child(c, std::chrono::milliseconds(5000)); }

using quorvan::bench::environment_with;

using Figures = quorvan::bench::TakeFigures;

void print(const char* name, const std::vector<Figures>& takes) {
  Figures t;
  for (const auto& f : takes) {
    std::printf("%-8s %12.3f %14.3f %12.3f %10.3f %9.1f\n", name, f.recorder_cpu / f.recorded, f.server_cpu / f.recorded,
                (f.recorder_cpu + f.server_cpu) / f.recorded, f.recorded, static_cast<double>(f.frames) / f.recorded);
    t.recorder_cpu += f.recorder_cpu;
    t.server_cpu += f.server_cpu;
    t.recorded += f.recorded;
    t.frames += f.frames;
  }
  if (t.recorded > 0) {
    std::printf("%-8s %12.3f %14.3f %12.3f %10.3f %9.1f  (all takes)\n", name, t.recorder_cpu / t.recorded,
                t.server_cpu / t.recorded, (t.recorder_cpu + t.server_cpu) / t.recorded, t.recorded,
                static_cast<double>(t.frames) / t.recorded);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--record") {
    return quorvan::bench::record_main_display(std::max(1, std::atoi(argv[2])), argv[3]);
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const std::string self = fs::canonical("/proc/self/exe").string();
  char tmpl[] = "/tmp/quorvan-backends-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const fs::path work = tmpl;
  int status = 0;

  // The X side: a private Xvfb and its painter.
  const auto x = quorvan::bench::start_xvfb();
  const pid_t xvfb = x.pid;
  const std::string& number = x.number;
  if (xvfb < 0) {
    std::fprintf(stderr, "capture_backends_bench: Xvfb did not start\n");
    return 2;
  }
  const auto x_env = environment_with({"DISPLAY=:" + number, "QUORVAN_CAPTURE_BACKEND=x11"}, {"WAYLAND_DISPLAY"});
  Child x_paint = spawn({QUORVAN_BUSY_PAINTER}, x_env);
  if (x_paint.pid < 0 || read_line(x_paint.out, std::chrono::seconds(20)) != "ready") {
    std::fprintf(stderr, "capture_backends_bench: the X painter did not start\n");
    status = 2;
  }

  // The Wayland side: a headless sway with the portal, and its painter.
  WaylandSession session;
  std::vector<std::string> wl_env;
  Child wl_paint;
  if (status == 0) {
    WaylandSession::Options o;
    o.width = 1920;
    o.height = 1080;
    if (!session.start(o)) {
      std::fprintf(stderr, "capture_backends_bench: the Wayland session did not start: %s%s\n",
                   session.skip_reason().c_str(), session.error().c_str());
      status = 2;
    } else {
      wl_env = quorvan::bench::wayland_child_env(session);
      wl_paint = spawn({QUORVAN_WAYLAND_BUSY_PAINTER}, wl_env);
      const std::string ready = wl_paint.pid > 0 ? read_line(wl_paint.out, std::chrono::seconds(20)) : "";
      if (ready.rfind("ready", 0) != 0) {
        std::fprintf(stderr, "capture_backends_bench: the Wayland painter did not start\n");
        status = 2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  std::vector<Figures> xs, ws;
  for (int r = 0; r < rounds && status == 0; ++r) {
    for (int k = 0; k < 2 && status == 0; ++k) {
      const bool x_now = (k == 0) == (r % 2 == 0);  // X11, portal, portal, X11, ...
      const fs::path dir = work / fmt::format("{}-{}", x_now ? "x11" : "portal", r);
      auto f = x_now ? quorvan::bench::child_take(self, seconds, x_env, {xvfb}, dir)
                     : quorvan::bench::child_take(self, seconds, wl_env, session.child_pids(), dir);
      if (!f) status = 2;
      else (x_now ? xs : ws).push_back(*f);
    }
  }
  end_child(wl_paint);
  session.stop();
  end_child(x_paint);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::error_code ec;
  fs::remove_all(work, ec);
  if (status != 0) return status;

  std::printf("capture_backends_bench: %d recordings of %d s per backend, busy 1920x1080 output, display recording "
              "(screen track encoded as the app does, cursor sampled)\n",
              rounds, seconds);
  std::printf("%-8s %12s %14s %12s %10s %9s\n", "backend", "recorder s/s", "desktop side s/s", "total s/s",
              "recorded s", "frames/s");
  print("x11", xs);
  print("portal", ws);
  return 0;
}
