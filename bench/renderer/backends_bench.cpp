// The renderer's two backends side by side: 1080p output from a 1920×1080 source, per scenario and
// per pass. Baseline: the GL backend on whatever driver EGL gives (llvmpipe here), in the same run;
// the ratio is the CPU backend's unprofiled wall time per frame against the GL one's. The CPU backend
// uses every processor of the affinity mask (run under taskset to see it on fewer).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/process_figures.hpp"
#include "bench/renderer/scene.hpp"
#include "native-media/renderer/cpu_backend.hpp"
#include "native-media/renderer/cpu_threads.hpp"
#include "native-media/renderer/gl_backend.hpp"
#include "platform/gpu/gpu.hpp"

namespace {

using namespace quorvan::bench::renderer;

void print(const char* backend, const Scenario& sc, const Figures& f, double ratio) {
  const double n = double(f.t.frames);
  std::printf("%-4s %-38s %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %8.2f %6.2fx\n", backend, sc.name.c_str(),
              f.t.upload_ms / n, f.t.background_ms / n, f.t.composite_ms / n, f.t.masks_ms / n,
              f.t.motion_blur_ms / n, f.t.readback_ms / n, f.wall_ms, ratio);
}

}  // namespace

int main(int argc, char** argv) {
  const quorvan::bench::ProcessFigures process;
  setenv("EGL_PLATFORM", "surfaceless", 0);
  const int gl_frames = argc > 1 ? std::atoi(argv[1]) : 40;
  const int cpu_frames = argc > 2 ? std::atoi(argv[2]) : 300;
  std::string gl_name;
  {
    auto ctx = quorvan::platform::gpu::GpuContext::create();
    gl_name = ctx ? (*ctx)->renderer_name() : "none: " + ctx.error();
  }
  std::printf("backends_bench: GL on %s (%d frames per scenario); CPU on %u threads (%d frames); %ux%u from %ux%u\n",
              gl_name.c_str(), gl_frames, r::mr_usable_cpus(), cpu_frames, kW, kH, kW, kH);
  const Scene scene;
  const std::vector<Scenario> scenarios = {
      {"plain frame", nullptr},
      {"background: gradient", gradient},
      {"composite: styled + cursor + webcam", styled, true, true},
      {"composite: styled, zooming", styled, true, false, false, false, false, true},
      {"masks: two masks + pill", styled, false, false, true, true},
      {"motion blur: all three channels", styled, false, false, false, false, true},
      {"everything", styled, true, true, true, true, true, true},
  };
  const Factory gl = [](const r::MrRendererSettings& s, const fs::path& d, const r::MrCursorConfigs& c) {
    return r::create_gl_renderer(s, d, c);
  };
  const Factory cpu = [](const r::MrRendererSettings& s, const fs::path& d, const r::MrCursorConfigs& c) {
    return r::create_cpu_renderer(s, d, c);
  };
  std::printf("\n%-4s %-38s %7s %7s %7s %7s %7s %7s %8s %7s\n", "", "scenario (ms/frame)", "upload", "backgr", "compos",
              "masks", "mblur", "readbk", "unprofd", "vs GL");
  for (const Scenario& sc : scenarios) {
    const std::optional<Figures> g = measure(gl, {.frames = gl_frames, .warm_up = 3, .cursor_motion = 8}, sc, scene);
    const std::optional<Figures> c = measure(cpu, {.frames = cpu_frames, .warm_up = 3, .cursor_motion = 8}, sc, scene);
    if (!c) {
      std::printf("%-38s failed\n", sc.name.c_str());
      return 1;
    }
    if (g) print("gl", sc, *g, 1.0);
    print("cpu", sc, *c, g ? c->wall_ms / g->wall_ms : 0.0);
  }
  std::printf("\nvs GL: the CPU backend's unprofiled wall time per frame against the GL backend's\n");
  process.print();
  return 0;
}
