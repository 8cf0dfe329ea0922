// The renderer's cost per pass: 1080p output from a 1920×1080 source, 300 frames per scenario, on
// whatever GL driver EGL gives (llvmpipe here). Baseline: the plainest frame (colour background, the
// recording edge to edge, nothing on top), measured in the same run. Each pass is timed by waiting for
// the GPU after it; the unprofiled wall time per frame is given too.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/process_figures.hpp"
#include "bench/renderer/scene.hpp"
#include "native-media/renderer/renderer.hpp"
#include "platform/gpu/gpu.hpp"

using namespace quorvan::bench::renderer;

int main(int argc, char** argv) {
  const quorvan::bench::ProcessFigures process;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // 300 frames per scenario unless the first argument says; a second one picks scenarios by name.
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const std::string only = argc > 2 ? argv[2] : "";
  setenv("EGL_PLATFORM", "surfaceless", 0);
  {
    auto ctx = quorvan::platform::gpu::GpuContext::create();
    if (!ctx) {
      std::printf("renderer_bench: no GPU context: %s\n", ctx.error().c_str());
      return 1;
    }
    std::printf("renderer_bench: %s, %s; %dx%d output from a %dx%d source, %d frames per scenario\n",
                (*ctx)->renderer_name().c_str(), (*ctx)->version().c_str(), kW, kH, kW, kH, frames);
  }
  const Scene scene;
  const std::vector<Scenario> scenarios = {
      {"baseline: plain frame", nullptr},
      {"background: gradient", gradient},
      {"composite: styled + cursor + webcam", styled, true, true},
      {"masks: two masks + pill", styled, false, false, true, true},
      {"masks: two masks + pill, whole frame", styled, false, false, true, true, false, false, true},
      {"motion blur: all three channels", styled, false, false, false, false, true},
      {"everything", styled, true, true, true, true, true},
  };
  std::optional<double> baseline;
  std::printf("\n%-40s %8s %8s %8s %8s %8s %8s %8s %9s %6s\n", "scenario (ms/frame)", "upload", "backgr", "compos",
              "masks", "mblur", "readbk", "sum", "unprofd", "ratio");
  for (const Scenario& sc : scenarios) {
    if (!only.empty() && sc.name.find(only) == std::string::npos && !sc.name.starts_with("baseline")) continue;
    const Factory create = [](const r::MrRendererSettings& s, const fs::path& d, const r::MrCursorConfigs& c) {
      return r::mr_create(s, d, c);
    };
    const std::optional<Figures> f = measure(create, {.frames = frames, .warm_up = 5}, sc, scene);
    if (!f) {
      std::printf("%-40s failed\n", sc.name.c_str());
      return 1;
    }
    const double n = double(f->t.frames);
    const double sum = (f->t.upload_ms + f->t.background_ms + f->t.composite_ms + f->t.masks_ms +
                        f->t.motion_blur_ms + f->t.readback_ms) / n;
    if (!baseline) baseline = f->wall_ms;
    std::printf("%-40s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %9.2f %5.2fx\n", sc.name.c_str(), f->t.upload_ms / n,
                f->t.background_ms / n, f->t.composite_ms / n, f->t.masks_ms / n, f->t.motion_blur_ms / n,
                f->t.readback_ms / n, sum, f->wall_ms, f->wall_ms / *baseline);
  }
  std::printf("\nratio: unprofiled wall time per frame against the baseline scenario\n");
  process.print();
  return 0;
}
