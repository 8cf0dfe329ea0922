// The CPU backend against the GL one (on llvmpipe here): random scenes with every feature mixed
// (background kinds, padding, corners, shadow, zoom, device frame, webcam, cursor pictures with
// rotation and click effects, masks, the keystroke pill, each motion-blur channel) rendered by both
// must agree within 2 per channel at every pixel and 0.5 on average.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "native-media/renderer/scene.hpp"

namespace quorvan::native_media::renderer::testing {
namespace {

namespace fs = std::filesystem;

struct Difference {
  int largest = 0;
  double mean = 0;
  std::uint32_t x = 0, y = 0;
  int channel = 0;
};

Difference compare(const MrFrameBuffer& a, const MrFrameBuffer& b) {
  Difference d;
  double sum = 0;
  for (std::uint32_t y = 0; y < a.height(); ++y)
    for (std::uint32_t x = 0; x < a.width(); ++x)
      for (int c = 0; c < 4; ++c) {
        const int diff = std::abs(int(a.pixel(x, y)[c]) - int(b.pixel(x, y)[c]));
        sum += diff;
        if (diff > d.largest) d = {diff, 0, x, y, c};
      }
  d.mean = sum / (double(a.width()) * a.height() * 4);
  return d;
}

// A desktop-like picture: flat panels, sharp-edged "text" strokes, a photo-like noisy patch.
MrFrameBuffer screen_picture(std::mt19937& rng, std::uint32_t w, std::uint32_t h) {
  std::uniform_int_distribution<int> byte(0, 255);
  MrFrameBuffer f = solid(w, h, {byte(rng), byte(rng), byte(rng), 255});
  auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, bool noise) {
    const Rgba c{byte(rng), byte(rng), byte(rng), 255};
    for (std::uint32_t y = y0; y < std::min(y1, h); ++y)
      for (std::uint32_t x = x0; x < std::min(x1, w); ++x) {
        std::uint8_t* p = f.pixel(x, y);
        p[0] = std::uint8_t(noise ? byte(rng) : c.r);
        p[1] = std::uint8_t(noise ? byte(rng) : c.g);
        p[2] = std::uint8_t(noise ? byte(rng) : c.b);
      }
  };
  std::uniform_int_distribution<std::uint32_t> px(0, w - 1), py(0, h - 1);
  for (int i = 0; i < 12; ++i) {
    const std::uint32_t x = px(rng), y = py(rng);
    fill(x, y, x + px(rng) / 3 + 1, y + py(rng) / 3 + 1, false);
  }
  for (int i = 0; i < 40; ++i) {
    const std::uint32_t x = px(rng), y = py(rng);
    fill(x, y, x + 1 + px(rng) % 30, y + 1 + py(rng) % 3, false);
  }
  const std::uint32_t x = px(rng), y = py(rng);
  fill(x, y, x + w / 4, y + h / 4, true);
  return f;
}

MrFrameBuffer random_picture(std::mt19937& rng, std::uint32_t w, std::uint32_t h, bool alpha) {
  std::uniform_int_distribution<int> byte(0, 255);
  MrFrameBuffer f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.pixel(x, y);
      p[0] = std::uint8_t(byte(rng));
      p[1] = std::uint8_t(byte(rng));
      p[2] = std::uint8_t(byte(rng));
      p[3] = std::uint8_t(alpha ? byte(rng) : 255);
    }
  return f;
}

void random_scene(Scene& s, unsigned seed) {
  std::mt19937 rng(seed);
  auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };

  const std::pair<std::uint32_t, std::uint32_t> outputs[] = {{480, 270}, {400, 400}, {357, 201}, {640, 360}};
  const auto [ow, oh] = outputs[pick(4)];
  s.settings.outputWidth = ow;
  s.settings.outputHeight = oh;
  const std::pair<std::uint32_t, std::uint32_t> screens[] = {{640, 400}, {320, 240}, {500, 281}, {1280, 720}};
  const auto [sw, sh] = screens[pick(4)];
  s.screen = screen_picture(rng, sw, sh);

  MrRendererSettings& st = s.settings;
  switch (pick(4)) {
    case 0: st.backgroundType = "color"; st.backgroundValue = "#3a7bd5"; break;
    case 1:
      st.backgroundType = "gradient";
      st.backgroundValue = "linear-gradient(" + std::to_string(pick(360)) + "deg, #ff8800, #0044cc)";
      break;
    case 2:
      st.backgroundType = "image";
      st.backgroundValue = (s.dir / "background.png").string();
      EXPECT_TRUE(write_png(s.dir / "background.png", random_picture(rng, 160 + pick(200), 90 + pick(200), false)));
      break;
    default: break;  // the default colour
  }
  st.padding = chance(0.8) ? uni(0, 0.15f) : 0;
  st.cornerRadius = chance(0.7) ? uni(0, 40) : 0;
  if (chance(0.7)) {
    st.shadowIntensity = uni(0.1f, 1);
    st.shadowBlur = uni(0, 30);
    st.shadowDistance = uni(0, 20);
    st.shadowAngle = uni(0, 360);
    st.directionalShadow = chance(0.5);
  }
  st.clickEffectType = pick(4);
  st.clickColorR = uni(0, 1);
  st.clickColorG = uni(0, 1);
  st.clickColorB = uni(0, 1);
  st.clickSize = uni(0.5f, 2);
  if (chance(0.15)) {
    st.deviceFrameImagePath = (s.dir / "frame.png").string();
    st.deviceScreenMaskPath = (s.dir / "mask.png").string();
    EXPECT_TRUE(write_png(s.dir / "frame.png", random_picture(rng, 120, 80, true)));
    MrFrameBuffer mask = solid(120, 80, {0, 0, 0, 255});
    for (std::uint32_t y = 8; y < 72; ++y)
      for (std::uint32_t x = 10; x < 110; ++x) mask.pixel(x, y)[0] = 255;
    EXPECT_TRUE(write_png(s.dir / "mask.png", mask));
    st.deviceScreenX = 10.0f / 120;
    st.deviceScreenY = 8.0f / 80;
    st.deviceScreenWidth = 100.0f / 120;
    st.deviceScreenHeight = 64.0f / 80;
    st.deviceScreenCorner = uni(0, 0.05f);
  }

  if (chance(0.5)) s.zoom = VexZoomState{uni(1, 2.5f), uni(0, 1), uni(0, 1)};

  if (chance(0.85)) {
    s.cursor_dir = s.dir;
    const bool picture = chance(0.7);
    if (picture) {
      EXPECT_TRUE(write_png(s.dir / "arrow.png", random_picture(rng, 12 + pick(20), 16 + pick(20), true)));
    }
    s.configs.replace({{"arrow", MrCursorConfig{uni(0, 0.5f), uni(0, 0.5f), 17, 23, 958}}});
    VexCursorState c;
    c.x = uni(0, 1);
    c.y = uni(0, 1);
    c.size = uni(0.2f, 1.2f);
    c.clickScale = uni(0.8f, 1);
    c.clicking = chance(0.6);
    c.clickProgress = uni(0, 1);
    c.opacity = uni(0.3f, 1);
    c.motion = chance(0.5) ? uni(-20, 20) : 0;
    s.cursor = c;
  }

  if (chance(0.6)) {
    MrWebcamOverlay w;
    w.enabled = true;
    w.size = uni(40, 120);
    w.x = uni(0, float(ow) - w.size);
    w.y = uni(0, float(oh) - w.size);
    w.cornerRadius = uni(0, w.size / 2);
    w.borderWidth = chance(0.5) ? uni(0, 6) : 0;
    w.borderColor = {std::uint8_t(pick(256)), std::uint8_t(pick(256)), std::uint8_t(pick(256)), 255};
    w.mirror = chance(0.5);
    s.webcam_overlay = w;
    if (chance(0.9)) s.webcam = random_picture(rng, 160, 120, false);
  }

  const int masks = chance(0.6) ? 1 + pick(9) : 0;
  for (int i = 0; i < masks; ++i) {
    const float x = uni(0, 0.8f), y = uni(0, 0.8f);
    s.masks.push_back(MrMaskRegion{chance(0.5) ? "blur" : "highlight", x, y, uni(0.05f, 1 - x), uni(0.05f, 1 - y),
                                   uni(0, 30), uni(0.2f, 1)});
  }
  if (chance(0.5)) {
    MrShortcutOverlay k;
    k.hasCommand = chance(0.5);
    k.hasControl = chance(0.5);
    k.hasOption = chance(0.5);
    k.hasShift = chance(0.5);
    k.opacity = uni(0.2f, 1);
    k.position = pick(5);
    s.shortcut = k;
  }
  if (chance(0.6)) {
    MrMotionBlurParams m;
    m.enabled = true;
    m.cursorEnabled = chance(0.7);
    m.cursorIntensity = uni(0.2f, 1);
    m.cursorVelocityX = uni(-2, 2);
    m.cursorVelocityY = uni(-2, 2);
    m.cursorPositionX = uni(0, float(ow));
    m.cursorPositionY = uni(0, float(oh));
    m.cursorRadius = uni(10, 120);
    m.screenMoveEnabled = chance(0.4);
    m.screenMoveIntensity = uni(0.2f, 1);
    m.screenMoveVelocityX = uni(-1, 1);
    m.screenMoveVelocityY = uni(-1, 1);
    m.screenZoomEnabled = chance(0.4);
    m.screenZoomIntensity = uni(0.2f, 1);
    m.zoomVelocity = uni(-1, 1);
    m.zoomCenterX = uni(0, float(ow));
    m.zoomCenterY = uni(0, float(oh));
    s.motion_blur = m;
  }
}

TEST(RendererEquivalence, CpuMatchesGlOnRandomFrames) {
  const std::vector<Backend> all = backends();
  const Backend& gl = all[0];
  const Backend& cpu = all[1];
  ASSERT_EQ(gl.name, "gl");
  ASSERT_EQ(cpu.name, "cpu");
  if (const std::string why = gl.unavailable(); !why.empty()) GTEST_SKIP() << "gl: " << why;

  int largest = 0;
  double largest_mean = 0, mean_sum = 0;
  const unsigned frames = 60;
  for (unsigned seed = 1; seed <= frames; ++seed) {
    Scene scene;
    scene.dir = fs::path(::testing::TempDir()) / ("equivalence-" + std::to_string(seed));
    fs::remove_all(scene.dir);
    fs::create_directories(scene.dir);
    random_scene(scene, seed);
    const std::optional<MrFrameBuffer> a = render(gl, scene);
    const std::optional<MrFrameBuffer> b = render(cpu, scene);
    ASSERT_TRUE(a && b) << "seed " << seed << ": a frame was not rendered";
    const Difference d = compare(*a, *b);
    EXPECT_LE(d.largest, 2) << "seed " << seed << ": pixel (" << d.x << ", " << d.y << ") channel " << "rgba"[d.channel];
    EXPECT_LE(d.mean, 0.5) << "seed " << seed;
    if (d.largest > 2 || d.mean > 0.5) {
      write_png(scene.dir / "gl.png", *a);
      write_png(scene.dir / "cpu.png", *b);
      ADD_FAILURE() << "seed " << seed << " pictures kept in " << scene.dir;
    } else {
      fs::remove_all(scene.dir);
    }
    largest = std::max(largest, d.largest);
    largest_mean = std::max(largest_mean, d.mean);
    mean_sum += d.mean;
  }
  std::printf("CPU against GL over %u random frames: largest difference %d, mean %.4f (worst frame %.4f)\n", frames,
              largest, mean_sum / frames, largest_mean);
  RecordProperty("largest_difference", largest);
  RecordProperty("mean_difference", std::to_string(mean_sum / frames));
}

// A CPU renderer keeps what its frames share (the band beside the video while the layout stays);
// kept across a sequence of zooms in and out, each frame must come out byte for byte as from a
// renderer made for it alone.
TEST(RendererEquivalence, ACpuRendererKeptAcrossFramesDrawsEachAsAFreshOneWould) {
  const Backend cpu = backends()[1];
  ASSERT_EQ(cpu.name, "cpu");
  const std::vector<std::optional<VexZoomState>> sequence = {
      std::nullopt, std::nullopt, VexZoomState{1.6f, 0.3f, 0.4f}, std::nullopt, VexZoomState{2.0f, 0.5f, 0.5f},
      VexZoomState{2.0f, 0.5f, 0.5f}, std::nullopt};
  for (unsigned seed : {3u, 7u, 11u, 19u, 23u}) {
    Scene scene;
    scene.dir = fs::path(::testing::TempDir()) / ("kept-" + std::to_string(seed));
    fs::remove_all(scene.dir);
    fs::create_directories(scene.dir);
    random_scene(scene, seed);
    scene.motion_blur.reset();  // each frame on its own: no velocities carried between them
    std::unique_ptr<MrRenderer> kept = cpu.create(scene.settings, scene.cursor_dir, scene.configs);
    ASSERT_TRUE(kept) << "seed " << seed;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      scene.zoom = sequence[i];
      MrFrameBuffer drawn(scene.settings.outputWidth, scene.settings.outputHeight);
      ASSERT_TRUE(mr_render_frame(kept.get(), scene.inputs(), drawn.output())) << "seed " << seed << " frame " << i;
      const std::optional<MrFrameBuffer> fresh = render(cpu, scene);
      ASSERT_TRUE(fresh) << "seed " << seed << " frame " << i;
      const Difference d = compare(drawn, *fresh);
      EXPECT_EQ(d.largest, 0) << "seed " << seed << " frame " << i << ": pixel (" << d.x << ", " << d.y << ")";
    }
    fs::remove_all(scene.dir);
  }
}

}  // namespace
}  // namespace quorvan::native_media::renderer::testing
