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

#include "native-media/renderer/renderer.hpp"
#include "platform/gpu/gpu.hpp"

namespace r = quorvan::native_media::renderer;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;
int kFrames = 300;  // the first argument overrides it; a second one picks scenarios by name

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
  bool cursor = false, webcam = false, masks = false, pill = false, motion = false;
  bool everywhere = false;
};

struct Figures {
  r::MrPassTimings t;
  double wall_ms = 0;
};

std::optional<Figures> run(const Scenario& sc, const r::MrFrameBuffer* screens, const r::MrFrameBuffer& cam,
                           const r::MrCursorConfigs& configs, const fs::path& cursor_dir) {
  r::MrRendererSettings s;
  s.outputWidth = kW;
  s.outputHeight = kH;
  s.backgroundType = "color";
  s.backgroundValue = "#202830";
  if (sc.settings) sc.settings(s);
  auto renderer = r::mr_create(s, cursor_dir, configs);
  if (!renderer) return std::nullopt;
  renderer->set_dispatch_everywhere(sc.everywhere);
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
                              sc.cursor ? &c : nullptr, sc.webcam ? &w : nullptr, nullptr,
                              sc.masks ? masks.data() : nullptr, sc.masks ? masks.size() : 0, sc.pill ? &keys : nullptr,
                              sc.motion ? &m : nullptr, out.output());
  };
  for (int i = 0; i < 5; ++i) frame(i);  // compile and warm up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i)
    if (!frame(i)) return std::nullopt;
  Figures f;
  f.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kFrames;
  renderer->set_profiling(true);
  for (int i = 0; i < kFrames; ++i) frame(i);
  f.t = renderer->pass_timings();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1) kFrames = std::max(1, std::atoi(argv[1]));
  const std::string only = argc > 2 ? argv[2] : "";
  setenv("EGL_PLATFORM", "surfaceless", 0);
  {
    auto ctx = quorvan::platform::gpu::GpuContext::create();
    if (!ctx) {
      std::printf("renderer_bench: no GPU context: %s\n", ctx.error().c_str());
      return 1;
    }
    std::printf("renderer_bench: %s, %s; %dx%d output from a %dx%d source, %d frames per scenario\n",
                (*ctx)->renderer_name().c_str(), (*ctx)->version().c_str(), kW, kH, kW, kH, kFrames);
  }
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
      {"baseline: plain frame", nullptr},
      {"background: gradient", [](r::MrRendererSettings& s) {
         s.backgroundType = "gradient";
         s.backgroundValue = "linear-gradient(90deg, #ff0000, #0000ff)";
         s.padding = 0.08f;
       }},
      {"composite: styled + cursor + webcam", styled, true, true},
      {"masks: two masks + pill", styled, false, false, true, true},
      {"masks: two masks + pill, whole frame", styled, false, false, true, true, false, true},
      {"motion blur: all three channels", styled, false, false, false, false, true},
      {"everything", styled, true, true, true, true, true},
  };
  std::optional<double> baseline;
  std::printf("\n%-40s %8s %8s %8s %8s %8s %8s %8s %9s %6s\n", "scenario (ms/frame)", "upload", "backgr", "compos",
              "masks", "mblur", "readbk", "sum", "unprofd", "ratio");
  for (const Scenario& sc : scenarios) {
    if (!only.empty() && sc.name.find(only) == std::string::npos && !sc.name.starts_with("baseline")) continue;
    const std::optional<Figures> f = run(sc, screens, cam, configs, cursor_dir);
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
  return 0;
}
