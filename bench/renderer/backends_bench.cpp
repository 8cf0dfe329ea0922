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

#include "native-media/renderer/cpu_backend.hpp"
#include "native-media/renderer/cpu_threads.hpp"
#include "native-media/renderer/gl_backend.hpp"
#include "platform/gpu/gpu.hpp"

namespace r = quorvan::native_media::renderer;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;

r::MrFrameBuffer screen_picture(int seed) {
  r::MrFrameBuffer f(kW, kH);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = f.pixel(x, y);
      p[0] = std::uint8_t((x + seed) * 3);
      p[1] = std::uint8_t(y * 2 + seed);
      p[2] = std::uint8_t((x ^ y) + seed);
      p[3] = 255;
    }
  return f;
}

struct Scenario {
  std::string name;
  std::function<void(r::MrRendererSettings&)> settings;
  bool cursor = false, webcam = false, masks = false, pill = false, motion = false, zoom = false;
};

struct Figures {
  r::MrPassTimings t;
  double wall_ms = 0;
};

using Factory = std::function<std::unique_ptr<r::MrRenderer>(const r::MrRendererSettings&, const fs::path&,
                                                             const r::MrCursorConfigs&)>;

std::optional<Figures> run(const Factory& make, int frames, const Scenario& sc, const r::MrFrameBuffer* screens,
                           const r::MrFrameBuffer& cam, const r::MrCursorConfigs& configs, const fs::path& cursor_dir) {
  r::MrRendererSettings s;
  s.outputWidth = kW;
  s.outputHeight = kH;
  s.backgroundType = "color";
  s.backgroundValue = "#202830";
  if (sc.settings) sc.settings(s);
  auto renderer = make(s, cursor_dir, configs);
  if (!renderer) return std::nullopt;
  r::MrFrameBuffer out(kW, kH);
  std::vector<r::MrMaskRegion> masks{{"blur", 0.1f, 0.1f, 0.25f, 0.2f, 20, 1}, {"highlight", 0.5f, 0.4f, 0.3f, 0.3f, 0, 0.5f}};
  r::MrShortcutOverlay keys;
  keys.hasCommand = keys.hasShift = true;
  keys.opacity = 0.9f;
  r::MrWebcamOverlay w;
  w.enabled = true;
  w.x = kW - 380;
  w.y = kH - 380;
  w.size = 340;
  w.cornerRadius = 170;
  w.borderWidth = 4;
  w.borderColor = {255, 255, 255, 255};
  w.mirror = true;

  auto frame = [&](int i) {
    r::VexCursorState c;
    c.x = 0.3f + 0.4f * float(i % 100) / 100.0f;
    c.y = 0.5f;
    c.size = 1.2f;
    c.clicking = true;
    c.clickProgress = float(i % 30) / 30.0f;
    c.motion = 8;
    r::VexZoomState z{1.0f + 0.5f * float(i % 60) / 60.0f, 0.4f, 0.6f};
    r::MrMotionBlurParams m;
    m.enabled = true;
    m.cursorEnabled = m.screenMoveEnabled = m.screenZoomEnabled = true;
    m.cursorIntensity = m.screenMoveIntensity = m.screenZoomIntensity = 1;
    m.cursorVelocityX = 0.6f;
    m.cursorPositionX = c.x * kW;
    m.cursorPositionY = c.y * kH;
    m.cursorRadius = 100;
    m.screenMoveVelocityX = 0.3f;
    m.zoomVelocity = 0.4f;
    m.zoomCenterX = kW / 2.0f;
    m.zoomCenterY = kH / 2.0f;
    const r::MrFrame cam_view = cam.view();
    return r::mr_render_frame(renderer.get(), screens[i % 2].view(), sc.webcam ? &cam_view : nullptr,
                              sc.cursor ? &c : nullptr, sc.webcam ? &w : nullptr, sc.zoom ? &z : nullptr,
                              sc.masks ? masks.data() : nullptr, sc.masks ? masks.size() : 0, sc.pill ? &keys : nullptr,
                              sc.motion ? &m : nullptr, out.output());
  };
  for (int i = 0; i < 3; ++i) frame(i);  // compile and warm up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i)
    if (!frame(i)) return std::nullopt;
  Figures f;
  f.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / frames;
  renderer->set_profiling(true);
  for (int i = 0; i < frames; ++i) frame(i);
  f.t = renderer->pass_timings();
  return f;
}

void print(const char* backend, const Scenario& sc, const Figures& f, double ratio) {
  const double n = double(f.t.frames);
  std::printf("%-4s %-38s %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %8.2f %6.2fx\n", backend, sc.name.c_str(),
              f.t.upload_ms / n, f.t.background_ms / n, f.t.composite_ms / n, f.t.masks_ms / n,
              f.t.motion_blur_ms / n, f.t.readback_ms / n, f.wall_ms, ratio);
}

}  // namespace

int main(int argc, char** argv) {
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
  const r::MrFrameBuffer screens[2] = {screen_picture(0), screen_picture(7)};
  r::MrFrameBuffer cam(1280, 720);
  for (std::uint32_t y = 0; y < 720; ++y)
    for (std::uint32_t x = 0; x < 1280; ++x) {
      std::uint8_t* p = cam.pixel(x, y);
      p[0] = std::uint8_t(x);
      p[1] = std::uint8_t(y);
      p[2] = 128;
      p[3] = 255;
    }
  const fs::path cursor_dir = fs::path(QUORVAN_SOURCE_DIR) / "resources" / "cursors";
  r::MrCursorConfigs configs;
  r::mr_load_cursor_configs_from_json(configs, cursor_dir / "catalog.json");

  auto styled = [](r::MrRendererSettings& s) {
    s.backgroundType = "gradient";
    s.backgroundValue = "linear-gradient(135deg, #1e3c72, #2a5298)";
    s.padding = 0.08f;
    s.cornerRadius = 16;
    s.shadowIntensity = 0.6f;
    s.shadowBlur = 30;
    s.shadowDistance = 12;
    s.shadowAngle = 90;
    s.directionalShadow = true;
    s.clickEffectType = 0;
    s.clickSize = 1.5f;
  };
  const std::vector<Scenario> scenarios = {
      {"plain frame", nullptr},
      {"background: gradient", [](r::MrRendererSettings& s) {
         s.backgroundType = "gradient";
         s.backgroundValue = "linear-gradient(90deg, #ff0000, #0000ff)";
         s.padding = 0.08f;
       }},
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
    const std::optional<Figures> g = run(gl, gl_frames, sc, screens, cam, configs, cursor_dir);
    const std::optional<Figures> c = run(cpu, cpu_frames, sc, screens, cam, configs, cursor_dir);
    if (!c) {
      std::printf("%-38s failed\n", sc.name.c_str());
      return 1;
    }
    if (g) print("gl", sc, *g, 1.0);
    print("cpu", sc, *c, g ? c->wall_ms / g->wall_ms : 0.0);
  }
  std::printf("\nvs GL: the CPU backend's unprofiled wall time per frame against the GL backend's\n");
  return 0;
}
