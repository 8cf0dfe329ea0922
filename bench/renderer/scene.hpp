#pragma once
// The scene both renderer benches draw: two busy 1080p screen pictures, a camera picture, the
// cursor images, the styled settings, and one measuring loop over a scenario.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-media/renderer/renderer.hpp"

namespace quorvan::bench::renderer {

namespace r = quorvan::native_media::renderer;
namespace fs = std::filesystem;

constexpr std::uint32_t kW = 1920, kH = 1080;

inline r::MrFrameBuffer screen_picture(int seed) {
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

inline r::MrFrameBuffer camera_picture() {
  r::MrFrameBuffer cam(1280, 720);
  for (std::uint32_t y = 0; y < 720; ++y)
    for (std::uint32_t x = 0; x < 1280; ++x) {
      std::uint8_t* p = cam.pixel(x, y);
      p[0] = std::uint8_t(x);
      p[1] = std::uint8_t(y);
      p[2] = 128;
      p[3] = 255;
    }
  return cam;
}

// The pictures and cursor images every scenario draws from.
struct Scene {
  r::MrFrameBuffer screens[2] = {screen_picture(0), screen_picture(7)};
  r::MrFrameBuffer cam = camera_picture();
  fs::path cursor_dir = fs::path(QUORVAN_SOURCE_DIR) / "resources" / "cursors";
  r::MrCursorConfigs configs;

  Scene() { r::mr_load_cursor_configs_from_json(configs, cursor_dir / "catalog.json"); }
};

// A gradient background with padding, corners, a directional shadow and click rings.
inline void styled(r::MrRendererSettings& s) {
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
}

// A plain two-colour gradient with padding and nothing else.
inline void gradient(r::MrRendererSettings& s) {
  s.backgroundType = "gradient";
  s.backgroundValue = "linear-gradient(90deg, #ff0000, #0000ff)";
  s.padding = 0.08f;
}

struct Scenario {
  std::string name;
  std::function<void(r::MrRendererSettings&)> settings;
  bool cursor = false, webcam = false, masks = false, pill = false, motion = false, zoom = false;
  bool everywhere = false;  // every pass over the whole frame instead of the regions it can change
};

struct Figures {
  r::MrPassTimings t;
  double wall_ms = 0;
};

using Factory = std::function<std::unique_ptr<r::MrRenderer>(const r::MrRendererSettings&, const fs::path&,
                                                             const r::MrCursorConfigs&)>;

struct Loop {
  int frames = 300;
  int warm_up = 5;          // frames drawn before the clock starts (kernel compiles, caches)
  float cursor_motion = 0;  // the cursor's own motion, pixels per frame
};

// Draws the scenario `loop.frames` times unprofiled (wall time per frame), then again profiled
// (time per pass); none when the renderer cannot be made or a frame fails.
inline std::optional<Figures> measure(const Factory& make, const Loop& loop, const Scenario& sc, const Scene& scene) {
  r::MrRendererSettings s;
  s.outputWidth = kW;
  s.outputHeight = kH;
  s.backgroundType = "color";
  s.backgroundValue = "#202830";
  if (sc.settings) sc.settings(s);
  auto renderer = make(s, scene.cursor_dir, scene.configs);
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
    c.motion = loop.cursor_motion;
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
    r::MrFrameInputs in;
    in.screen = scene.screens[i % 2].view();
    if (sc.webcam) in.webcam = scene.cam.view(), in.webcam_overlay = w;
    if (sc.cursor) in.cursor = c;
    if (sc.zoom) in.zoom = z;
    if (sc.masks) in.masks = masks;
    if (sc.pill) in.shortcut = keys;
    if (sc.motion) in.motion_blur = m;
    return r::mr_render_frame(renderer.get(), in, out.output());
  };
  for (int i = 0; i < loop.warm_up; ++i) frame(i);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < loop.frames; ++i)
    if (!frame(i)) return std::nullopt;
  Figures f;
  f.wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / loop.frames;
  renderer->set_profiling(true);
  for (int i = 0; i < loop.frames; ++i) frame(i);
  f.t = renderer->pass_timings();
  return f;
}

}  // namespace quorvan::bench::renderer
