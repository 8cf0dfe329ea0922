// The renderer's kernels, case by case, on pixels read back from the backend: each case is a small
// synthetic scene and a few probes at chosen points. The table runs on every backend in backends().
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "native-media/renderer/scene.hpp"

namespace quorvan::native_media::renderer::testing {
namespace {

namespace fs = std::filesystem;

struct Probe {
  std::uint32_t x, y;
  Rgba want;  // a component of -1 is not checked
  int tolerance = 2;
};

struct KernelCase {
  std::string name;
  std::function<void(Scene&)> setup;
  std::vector<Probe> probes;
  // Further checks beyond fixed probes (relations between pixels).
  std::function<void(const MrFrameBuffer&)> extra = nullptr;
};

// Shapes of the composite pass are tested at pixel centres: the pixel at x lies x + 0.5 from 0.
float ref_smoothstep(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}
int to8(float v) { return int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// A 200 × 200 output filled edge to edge by a 200 × 200 screen of one colour.
void plain(Scene& s, Rgba screen_colour, std::uint32_t size = 200) {
  s.settings.outputWidth = size;
  s.settings.outputHeight = size;
  s.screen = solid(size, size, screen_colour);
}

// A cursor whose picture is wholly transparent, so only its click effect shows: radius 30 at (100, 100).
void click_scene(Scene& s, int effect) {
  plain(s, {0, 0, 0, 255});
  s.cursor_dir = s.dir;
  ASSERT_TRUE(write_png(s.dir / "arrow.png", solid(4, 4, {0, 0, 0, 0})));
  s.configs.replace({{"arrow", MrCursorConfig{0, 0, 4, 4, 958}}});
  s.settings.clickEffectType = effect;
  s.settings.clickColorR = 1;
  s.settings.clickColorG = 0;
  s.settings.clickColorB = 0;
  s.settings.clickSize = 2;  // radius = 1 × 2 × 30 × 0.5
  VexCursorState c;
  c.x = 0.5f;
  c.y = 0.5f;
  c.size = 0.05f;
  c.clicking = true;
  c.clickProgress = 0.5f;
  s.cursor = c;
}

void highlight_or_blur(Scene& s, std::string_view type, float x, float y, float w, float h, float blur, float opacity) {
  s.masks.push_back(MrMaskRegion{type, x, y, w, h, blur, opacity});
}

std::vector<KernelCase> cases() {
  std::vector<KernelCase> t;

  t.push_back({"ScreenSampledNearestIntoVideoRectangle",
               [](Scene& s) {
                 s.settings.outputWidth = 200;
                 s.settings.outputHeight = 100;
                 s.screen = coded(100, 50);
               },
               {{0, 0, {0, 0, 255, 255}}, {199, 99, {99, 49, 255, 255}, 0}, {51, 21, {25, 10, 255, 255}, 0}}});

  t.push_back({"PaddingAndRoundedCornersShowTheBackgroundColour",
               [](Scene& s) {
                 plain(s, {255, 0, 0, 255});
                 s.screen = solid(100, 100, {255, 0, 0, 255});
                 s.settings.padding = 0.1f;
                 s.settings.cornerRadius = 20;
                 s.settings.backgroundType = "color";
                 s.settings.backgroundValue = "#00ff00";
               },
               {{10, 10, {0, 255, 0, 255}}, {21, 21, {0, 255, 0, 255}}, {40, 40, {255, 0, 0, 255}},
                {100, 100, {255, 0, 0, 255}}, {185, 100, {0, 255, 0, 255}}}});

  t.push_back({"DirectionalShadowFallsAlongItsAngle",
               [](Scene& s) {
                 plain(s, {255, 0, 0, 255});
                 s.settings.padding = 0.2f;  // video 120 × 120 at (40, 40)
                 s.settings.backgroundType = "color";
                 s.settings.backgroundValue = "#ffffff";
                 s.settings.shadowIntensity = 1;
                 s.settings.shadowDistance = 10;
                 s.settings.shadowAngle = 0;
                 s.settings.directionalShadow = true;
               },
               {{165, 100, {128, 128, 128, -1}}, {35, 100, {255, 255, 255, -1}}, {100, 100, {255, 0, 0, 255}}}});

  t.push_back({"RingClickDrawsBetween21And30Pixels",
               [](Scene& s) { click_scene(s, 0); },
               {{110, 100, {0, 0, 0, -1}},
                {118, 100, {0, 0, 0, -1}},
                {125, 100, {64, 0, 0, -1}},
                {100, 75, {64, 0, 0, -1}},
                {130, 100, {0, 0, 0, -1}},
                {140, 100, {0, 0, 0, -1}}}});

  t.push_back({"RippleDrawsTwoRingsTheInnerAtHalfRadiusAndOpacity",
               [](Scene& s) { click_scene(s, 1); },
               {{127, 100,
                 {to8((1 - ref_smoothstep(27.5f, 30, 27.5f)) * ref_smoothstep(25, 27.5f, 27.5f) * 0.25f), 0, 0, -1}},
                {113, 100,
                 {to8((1 - ref_smoothstep(12.5f, 15, 13.5f)) * ref_smoothstep(10, 12.5f, 13.5f) * 0.125f), 0, 0, -1}},
                {120, 100, {0, 0, 0, -1}},
                {135, 100, {0, 0, 0, -1}}},
               [](const MrFrameBuffer& out) {
                 // The inner ring's peak is weaker than the outer one's.
                 int outer = 0, inner = 0;
                 for (std::uint32_t x = 100; x < 135; ++x) {
                   const int r = out.pixel(x, 100)[0];
                   if (x >= 122) outer = std::max(outer, r);
                   else inner = std::max(inner, r);
                 }
                 EXPECT_GT(inner, 0);
                 EXPECT_GT(outer, inner);
               }});

  t.push_back({"DotShrinksWithProgress",
               [](Scene& s) { click_scene(s, 2); },
               {{110, 100, {64, 0, 0, -1}}, {124, 100, {0, 0, 0, -1}}}});

  t.push_back({"SpotlightFadesWithDistance",
               [](Scene& s) { click_scene(s, 3); },
               {{100, 100, {to8(0.25f * 0.6f), 0, 0, -1}},
                {120, 100, {to8(std::exp(-400.0f / (900.0f * 0.15f)) * 0.25f * 0.6f), 0, 0, -1}}}});

  t.push_back({"HalfTransparentCursorPixelOverWhiteIsBlendedOnce",
               [](Scene& s) {
                 plain(s, {255, 255, 255, 255});
                 s.cursor_dir = s.dir;
                 ASSERT_TRUE(write_png(s.dir / "arrow.png", solid(8, 8, {255, 0, 0, 128})));
                 s.configs.replace({{"arrow", MrCursorConfig{0, 0, 8, 8, 958}}});
                 VexCursorState c;
                 c.x = 0.5f;
                 c.y = 0.5f;
                 c.size = 0.1f;  // 8 pixels high
                 s.cursor = c;
               },
               {{103, 103, {255, 127, 127, -1}}, {99, 99, {255, 255, 255, -1}}, {109, 103, {255, 255, 255, -1}}}});

  t.push_back({"CursorKindPicksItsOwnPicture",
               [](Scene& s) {
                 plain(s, {0, 0, 0, 255});
                 s.cursor_dir = s.dir;
                 ASSERT_TRUE(write_png(s.dir / "arrow.png", solid(8, 8, {255, 0, 0, 255})));
                 ASSERT_TRUE(write_png(s.dir / "iBeam.png", solid(8, 8, {0, 255, 0, 255})));
                 s.configs.replace({{"arrow", MrCursorConfig{0, 0, 8, 8, 958}}, {"iBeam", MrCursorConfig{0, 0, 8, 8, 1350}}});
                 VexCursorState c;
                 c.x = 0.5f;
                 c.y = 0.5f;
                 c.size = 0.1f;
                 c.cursorType = "iBeam";
                 s.cursor = c;
               },
               {{103, 103, {0, 255, 0, -1}}}});

  t.push_back({"WithoutCursorImagesTheCursorIsTheDrawnDisc",
               [](Scene& s) {
                 plain(s, {0, 0, 0, 255});
                 VexCursorState c;
                 c.x = 0.5f;
                 c.y = 0.5f;
                 c.size = 0.4f;  // 32 pixels; default hot spot (0.14, 0.06)
                 s.cursor = c;
               },
               // Disc centre: 100 - 0.14 × 32 + 16, 100 - 0.06 × 32 + 16.
               {{111, 114, {255, 255, 255, -1}}, {111, 125, {255, 255, 255, -1}}, {90, 90, {0, 0, 0, -1}},
                {127, 130, {0, 0, 0, -1}}}});

  t.push_back({"WebcamEnabledWithoutFrameDrawsTransparentBlack",
               [](Scene& s) {
                 plain(s, {255, 255, 255, 255});
                 MrWebcamOverlay w;
                 w.enabled = true;
                 w.x = 20;
                 w.y = 20;
                 w.size = 50;
                 s.webcam_overlay = w;
               },
               {{30, 30, {0, 0, 0, 0}, 0}, {10, 10, {255, 255, 255, 255}, 0}, {75, 75, {255, 255, 255, 255}, 0}}});

  t.push_back({"WebcamBorderInsideAndMirroredPicture",
               [](Scene& s) {
                 plain(s, {255, 255, 255, 255});
                 MrFrameBuffer cam = solid(40, 40, {255, 0, 0, 255});
                 for (std::uint32_t y = 0; y < 40; ++y)
                   for (std::uint32_t x = 20; x < 40; ++x) cam.pixel(x, y)[0] = 0, cam.pixel(x, y)[1] = 255;
                 s.webcam = std::move(cam);
                 MrWebcamOverlay w;
                 w.enabled = true;
                 w.x = 20;
                 w.y = 20;
                 w.size = 60;
                 w.borderWidth = 4;
                 w.borderColor = {0, 0, 255, 255};
                 w.mirror = true;
                 s.webcam_overlay = w;
               },
               {{21, 50, {0, 0, 255, 255}}, {78, 50, {0, 0, 255, 255}}, {30, 50, {0, 255, 0, 255}},
                {70, 50, {255, 0, 0, 255}}, {19, 50, {255, 255, 255, 255}}, {81, 50, {255, 255, 255, 255}}}});

  t.push_back({"TwoHighlightMasksDarkenToTheSmallerOpacity",
               [](Scene& s) {
                 plain(s, {255, 255, 255, 255});
                 highlight_or_blur(s, "highlight", 0, 0, 0.5f, 0.5f, 0, 0.5f);
                 highlight_or_blur(s, "highlight", 0.5f, 0.5f, 0.5f, 0.5f, 0, 0.3f);
               },
               {{50, 50, {77, 77, 77, -1}}, {150, 150, {128, 128, 128, -1}}, {150, 50, {77, 77, 77, -1}}}});

  t.push_back({"BlurMaskOfRadiusHalfAPixelChangesNothing",
               [](Scene& s) {
                 plain(s, {0, 0, 0, 255});
                 s.screen = checkerboard(200, 200, 2);
                 highlight_or_blur(s, "blur", 0, 0, 1, 1, 0.5f, 1);
               },
               {{0, 0, {0, 0, 0, 255}, 0}, {2, 0, {255, 255, 255, 255}, 0}, {101, 57, {0, 0, 0, 255}, 0},
                {103, 57, {255, 255, 255, 255}, 0}}});

  t.push_back({"BlurMaskAveragesInsideItsRectangleOnly",
               [](Scene& s) {
                 plain(s, {0, 0, 0, 255});
                 s.screen = checkerboard(200, 200, 3);
                 highlight_or_blur(s, "blur", 0.25f, 0.25f, 0.5f, 0.5f, 6, 1);
               },
               {{10, 10, {0, 0, 0, 255}, 0}, {13, 10, {255, 255, 255, 255}, 0}},
               [](const MrFrameBuffer& out) {
                 const int v = out.pixel(100, 100)[0];
                 EXPECT_GT(v, 60);
                 EXPECT_LT(v, 200);
               }});

  t.push_back({"NineMasksDrawOnlyTheFirstEight",
               [](Scene& s) {
                 plain(s, {0, 0, 0, 255});
                 s.screen = checkerboard(200, 200, 3);
                 for (int i = 0; i < 9; ++i) highlight_or_blur(s, "blur", float(i) * 0.11f, 0.4f, 0.1f, 0.2f, 6, 1);
               },
               {},
               [](const MrFrameBuffer& out) {
                 const MrFrameBuffer board = checkerboard(200, 200, 3);
                 auto centre_x = [](int i) { return std::uint32_t((float(i) * 0.11f + 0.05f) * 200); };
                 const std::uint8_t eighth = out.pixel(centre_x(7), 100)[0];
                 EXPECT_NE(eighth, board.pixel(centre_x(7), 100)[0]) << "the eighth mask blurs";
                 for (std::uint32_t dx = 0; dx < 6; ++dx)
                   EXPECT_EQ(out.pixel(centre_x(8) + dx, 100)[0], board.pixel(centre_x(8) + dx, 100)[0])
                       << "the ninth mask is not drawn";
               }});

  t.push_back({"CommandShiftPillIs76PixelsWideCentred40AboveTheBottom",
               [](Scene& s) {
                 s.settings.outputWidth = 400;
                 s.settings.outputHeight = 200;
                 s.screen = solid(400, 200, {255, 255, 255, 255});
                 MrShortcutOverlay k;
                 k.hasCommand = true;
                 k.hasShift = true;
                 k.opacity = 1;
                 s.shortcut = k;
               },
               // Pill (162, 124) 76 × 36; squares at x 174 and 200, y 132, 20 × 20.
               {{161, 142, {255, 255, 255, -1}},
                {170, 142, {60, 60, 60, -1}},
                {237, 142, {60, 60, 60, -1}},
                {238, 142, {255, 255, 255, -1}},
                {200, 123, {255, 255, 255, -1}},
                {200, 124, {60, 60, 60, -1}},
                {200, 159, {60, 60, 60, -1}},
                {200, 160, {255, 255, 255, -1}},
                {180, 140, {235, 235, 235, -1}},
                {205, 140, {235, 235, 235, -1}},
                {197, 140, {60, 60, 60, -1}},
                {225, 140, {60, 60, 60, -1}}}});

  auto gradient = [](float angle) {
    return [angle](Scene& s) {
      plain(s, {0, 255, 0, 255}, 100);
      s.screen = solid(16, 16, {0, 255, 0, 255});
      s.settings.padding = 0.4f;
      s.settings.backgroundType = "gradient";
      s.settings.backgroundValue = "linear-gradient(" + std::to_string(int(angle)) + "deg, #ff0000, #0000ff)";
    };
  };
  t.push_back({"GradientAt90RunsLeftToRight", gradient(90),
               {{0, 10, {255, 0, 0, 255}}, {99, 10, {3, 0, 252, 255}}, {50, 10, {128, 0, 128, 255}},
                {0, 90, {255, 0, 0, 255}}}});
  t.push_back({"GradientAt180RunsTopToBottom", gradient(180),
               {{10, 0, {255, 0, 0, 255}}, {10, 99, {3, 0, 252, 255}}, {90, 0, {255, 0, 0, 255}}}});

  t.push_back({"FillImage4by3On16by9ShowsFullWidthAndCropsTopAndBottomEqually",
               [](Scene& s) {
                 s.settings.outputWidth = 160;
                 s.settings.outputHeight = 90;
                 s.screen = solid(16, 9, {0, 0, 0, 255});
                 s.settings.padding = 0.45f;
                 ASSERT_TRUE(write_png(s.dir / "wall.png", coded(40, 30)));
                 s.settings.backgroundType = "image";
                 s.settings.backgroundValue = (s.dir / "wall.png").string();
               },
               {{0, 0, {0, 3, 255, 255}, 0}, {159, 0, {39, 3, 255, 255}, 0}, {0, 88, {0, 25, 255, 255}, 0},
                {80, 45, {0, 0, 0, 255}, 0}}});

  auto device_frame = [](bool with_mask) {
    return [with_mask](Scene& s) {
      plain(s, {255, 0, 0, 255});
      s.settings.backgroundType = "color";
      s.settings.backgroundValue = "#00ff00";
      MrFrameBuffer frame = solid(100, 100, {0, 0, 0, 0});
      MrFrameBuffer mask = solid(100, 100, {0, 0, 0, 255});
      for (std::uint32_t y = 0; y < 100; ++y)
        for (std::uint32_t x = 0; x < 100; ++x) {
          const bool border = x < 10 || y < 10 || x >= 90 || y >= 90;
          if (border) std::copy_n(std::array<std::uint8_t, 4>{128, 128, 128, 255}.data(), 4, frame.pixel(x, y));
          else std::fill_n(mask.pixel(x, y), 3, std::uint8_t(255));
        }
      ASSERT_TRUE(write_png(s.dir / "frame.png", frame));
      s.settings.deviceFrameImagePath = (s.dir / "frame.png").string();
      s.settings.deviceScreenMaskPath = (s.dir / (with_mask ? "mask.png" : "missing-mask.png")).string();
      if (with_mask) {
        ASSERT_TRUE(write_png(s.dir / "mask.png", mask));
      }
      s.settings.deviceScreenX = s.settings.deviceScreenY = 0.1f;
      s.settings.deviceScreenWidth = s.settings.deviceScreenHeight = 0.8f;
    };
  };
  t.push_back({"DeviceFrameWhoseMaskFailsShowsNoRecordingInside", device_frame(false),
               {{100, 100, {0, 255, 0, 255}}, {5, 100, {128, 128, 128, 255}}}});
  t.push_back({"DeviceFrameWithMaskShowsTheRecordingInside", device_frame(true),
               {{100, 100, {255, 0, 0, 255}}, {5, 100, {128, 128, 128, 255}}}});

  auto edge_scene = [](Scene& s) {
    plain(s, {0, 0, 0, 255});
    for (std::uint32_t y = 0; y < 200; ++y)
      for (std::uint32_t x = 100; x < 200; ++x) std::fill_n(s.screen.pixel(x, y), 3, std::uint8_t(255));
    MrMotionBlurParams m;
    m.enabled = true;
    s.motion_blur = m;
  };
  t.push_back({"ScreenMoveBlurSmearsAVerticalEdge",
               [edge_scene](Scene& s) {
                 edge_scene(s);
                 s.motion_blur->screenMoveEnabled = true;
                 s.motion_blur->screenMoveIntensity = 1;
                 s.motion_blur->screenMoveVelocityX = 1;
               },
               {{20, 100, {0, 0, 0, 255}, 0}, {180, 100, {255, 255, 255, 255}, 0}},
               [](const MrFrameBuffer& out) {
                 EXPECT_GT(out.pixel(99, 100)[0], 20);
                 EXPECT_LT(out.pixel(100, 100)[0], 235);
               }});
  t.push_back({"ZoomVelocityOfAtMostPoint05GivesNoZoomBlur",
               [edge_scene](Scene& s) {
                 edge_scene(s);
                 s.motion_blur->screenZoomEnabled = true;
                 s.motion_blur->screenZoomIntensity = 1;
                 s.motion_blur->zoomVelocity = 0.05f;
                 s.motion_blur->zoomCenterX = 50;
                 s.motion_blur->zoomCenterY = 100;
               },
               {{99, 100, {0, 0, 0, 255}, 0}, {100, 100, {255, 255, 255, 255}, 0}}});
  t.push_back({"ZoomBlurAboveThresholdSmearsAwayFromTheCentre",
               [edge_scene](Scene& s) {
                 edge_scene(s);
                 s.motion_blur->screenZoomEnabled = true;
                 s.motion_blur->screenZoomIntensity = 1;
                 s.motion_blur->zoomVelocity = 1;
                 s.motion_blur->zoomCenterX = 0;
                 s.motion_blur->zoomCenterY = 100;
               },
               {{20, 100, {0, 0, 0, 255}, 0}},
               [](const MrFrameBuffer& out) { EXPECT_GT(out.pixel(99, 100)[0], 10); }});
  t.push_back({"CursorBlurOnlyWithinItsRadius",
               [edge_scene](Scene& s) {
                 edge_scene(s);
                 s.motion_blur->cursorEnabled = true;
                 s.motion_blur->cursorIntensity = 1;
                 s.motion_blur->cursorVelocityX = 1;
                 s.motion_blur->cursorPositionX = 100;
                 s.motion_blur->cursorPositionY = 100;
                 s.motion_blur->cursorRadius = 50;
               },
               {{99, 10, {0, 0, 0, 255}, 0}, {100, 10, {255, 255, 255, 255}, 0}, {99, 160, {0, 0, 0, 255}, 0}},
               [](const MrFrameBuffer& out) {
                 EXPECT_GT(out.pixel(99, 100)[0], 10);
                 EXPECT_LT(out.pixel(100, 100)[0], 245);
               }});

  t.push_back({"OddOutputSizeIsRenderedWhole",
               [](Scene& s) {
                 s.settings.outputWidth = 201;
                 s.settings.outputHeight = 113;
                 s.screen = coded(201, 113);
               },
               {{200, 112, {200, 112, 255, 255}, 0}, {0, 112, {0, 112, 255, 255}, 0}, {200, 0, {200, 0, 255, 255}, 0}}});

  t.push_back({"ZoomTwoAtTheCentreKeepsTheMiddleAtTheOutputCentre",
               [](Scene& s) {
                 s.settings.outputWidth = 200;
                 s.settings.outputHeight = 200;
                 s.screen = coded(200, 200);
                 s.zoom = VexZoomState{2, 0.5f, 0.5f};
               },
               {{100, 100, {100, 100, 255, 255}, 0}, {0, 0, {50, 50, 255, 255}, 0}, {198, 198, {149, 149, 255, 255}, 0}}});
  t.push_back({"ZoomTwoAtTheOriginStopsAtTheClamp",
               [](Scene& s) {
                 s.settings.outputWidth = 200;
                 s.settings.outputHeight = 200;
                 s.screen = coded(200, 200);
                 s.zoom = VexZoomState{2, 0, 0};
               },
               {{0, 0, {0, 0, 255, 255}, 0}, {198, 198, {99, 99, 255, 255}, 0}}});
  return t;
}

void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

}  // namespace
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }
namespace {

class KernelCases : public ::testing::TestWithParam<std::tuple<Backend, KernelCase>> {};

TEST_P(KernelCases, PixelsAtProbes) {
  const auto& [backend, kc] = GetParam();
  if (const std::string why = backend.unavailable(); !why.empty()) GTEST_SKIP() << backend.name << ": " << why;
  Scene scene;
  scene.dir = fs::path(::testing::TempDir()) / ("kernel-" + backend.name + "-" + kc.name);
  fs::remove_all(scene.dir);
  fs::create_directories(scene.dir);
  kc.setup(scene);
  if (HasFatalFailure()) return;
  const std::optional<MrFrameBuffer> out = render(backend, scene);
  ASSERT_TRUE(out.has_value()) << "the frame was not rendered";
  for (const Probe& p : kc.probes) {
    const std::uint8_t* px = out->pixel(p.x, p.y);
    const int want[4] = {p.want.r, p.want.g, p.want.b, p.want.a};
    for (int c = 0; c < 4; ++c) {
      if (want[c] < 0) continue;
      EXPECT_NEAR(int(px[c]), want[c], p.tolerance)
          << "pixel (" << p.x << ", " << p.y << ") channel " << "rgba"[c];
    }
  }
  if (kc.extra) kc.extra(*out);
  fs::remove_all(scene.dir);
}

// A pass dispatched only where it can change pixels gives the very frame a whole-frame pass gives.
class RestrictedDispatch : public ::testing::TestWithParam<Backend> {};

TEST_P(RestrictedDispatch, MatchesTheWholeFramePass) {
  const Backend& backend = GetParam();
  if (const std::string why = backend.unavailable(); !why.empty()) GTEST_SKIP() << backend.name << ": " << why;
  struct Variant {
    const char* name;
    std::function<void(Scene&)> setup;
  };
  auto base = [](Scene& s) {
    s.settings.outputWidth = 321;
    s.settings.outputHeight = 187;
    s.settings.padding = 0.05f;
    s.screen = checkerboard(300, 170, 5);
  };
  const Variant variants[] = {
      {"blur masks and pill",
       [&](Scene& s) {
         base(s);
         s.masks = {{"blur", 0.1f, 0.1f, 0.33f, 0.27f, 9, 1}, {"blur", 0.3f, 0.2f, 0.4f, 0.5f, 4, 1},
                    {"blur", 0.9f, 0.9f, 0.3f, 0.3f, 7, 1}, {"blur", 0.5f, 0.5f, 0.1f, 0.1f, 0.4f, 1}};
         MrShortcutOverlay k;
         k.hasControl = k.hasOption = k.hasShift = true;
         k.opacity = 0.7f;
         k.position = 2;
         s.shortcut = k;
       }},
      {"gradient, shadow, rotated cursor with a spotlight, webcam",
       [&](Scene& s) {
         base(s);
         s.settings.backgroundType = "gradient";
         s.settings.backgroundValue = "linear-gradient(45deg, #203040, #a0c0e0)";
         s.settings.padding = 0.1f;
         s.settings.cornerRadius = 12;
         s.settings.shadowIntensity = 0.8f;
         s.settings.shadowBlur = 9;
         s.settings.shadowDistance = 6;
         s.settings.shadowAngle = 30;
         s.settings.directionalShadow = true;
         s.settings.clickEffectType = 3;
         s.settings.clickSize = 1.2f;
         VexCursorState c;
         c.x = 0.97f;
         c.y = 0.05f;
         c.size = 0.4f;
         c.motion = 17;
         c.clicking = true;
         c.clickProgress = 0.4f;
         c.opacity = 0.8f;
         s.cursor = c;
         MrWebcamOverlay w;
         w.enabled = true;
         w.x = 20.5f;
         w.y = 100.25f;
         w.size = 70;
         w.cornerRadius = 35;
         w.borderWidth = 3;
         w.borderColor = {250, 200, 10, 255};
         s.webcam = coded(64, 48);
         s.webcam_overlay = w;
       }},
      {"ring and ripple clicks",
       [&](Scene& s) {
         base(s);
         s.settings.clickEffectType = 1;
         s.settings.clickSize = 2;
         VexCursorState c;
         c.x = 0.3f;
         c.y = 0.6f;
         c.clicking = true;
         c.clickProgress = 0.7f;
         s.cursor = c;
       }},
      {"pill alone, top centre",
       [&](Scene& s) {
         base(s);
         MrShortcutOverlay k;
         k.hasCommand = true;
         k.opacity = 1;
         k.position = 3;
         s.shortcut = k;
       }},
      {"cursor motion blur near the edge",
       [&](Scene& s) {
         base(s);
         MrMotionBlurParams m;
         m.enabled = m.cursorEnabled = true;
         m.cursorIntensity = 1;
         m.cursorVelocityX = 0.8f;
         m.cursorVelocityY = -0.5f;
         m.cursorPositionX = 300;
         m.cursorPositionY = 20;
         m.cursorRadius = 40;
         s.motion_blur = m;
       }},
      // The screen channels over whole rows (eight pixels at a time on the CPU) against the per-pixel
      // kernel: zooming about a centre between pixels with the screen and the cursor moving too,
      // moving alone with the cursor, a zoom of one sample (only the centre's pixels change), and a
      // flat picture (samples that all equal their pixel).
      {"zoom, move and cursor blur",
       [&](Scene& s) {
         base(s);
         MrMotionBlurParams m;
         m.enabled = m.cursorEnabled = m.screenMoveEnabled = m.screenZoomEnabled = true;
         m.cursorIntensity = m.screenMoveIntensity = m.screenZoomIntensity = 1;
         m.cursorVelocityX = 0.7f;
         m.cursorVelocityY = 0.2f;
         m.cursorPositionX = 90.5f;
         m.cursorPositionY = 60;
         m.cursorRadius = 30;
         m.screenMoveVelocityX = 0.4f;
         m.screenMoveVelocityY = -0.3f;
         m.zoomVelocity = 0.9f;
         m.zoomCenterX = 160.4f;
         m.zoomCenterY = 93.6f;
         s.motion_blur = m;
       }},
      // A slow cursor: neighbouring pixels take different sample counts (1 to 3) with the proximity.
      {"slow cursor blur with the screen moving",
       [&](Scene& s) {
         base(s);
         MrMotionBlurParams m;
         m.enabled = m.cursorEnabled = m.screenMoveEnabled = true;
         m.cursorIntensity = 0.5f;
         m.screenMoveIntensity = 0.5f;
         m.cursorVelocityX = 0.1f;
         m.cursorVelocityY = 0.17f;
         m.cursorPositionX = 151.3f;
         m.cursorPositionY = 88.8f;
         m.cursorRadius = 45;
         m.screenMoveVelocityX = 0.12f;
         s.motion_blur = m;
       }},
      {"move and cursor blur",
       [&](Scene& s) {
         base(s);
         MrMotionBlurParams m;
         m.enabled = m.cursorEnabled = m.screenMoveEnabled = true;
         m.cursorIntensity = m.screenMoveIntensity = 1;
         m.cursorVelocityX = -0.5f;
         m.cursorPositionX = 317;
         m.cursorPositionY = 3;
         m.cursorRadius = 25;
         m.screenMoveVelocityX = -0.2f;
         m.screenMoveVelocityY = 0.6f;
         s.motion_blur = m;
       }},
      {"a zoom of one sample with the screen moving",
       [&](Scene& s) {
         base(s);
         MrMotionBlurParams m;
         m.enabled = m.screenMoveEnabled = m.screenZoomEnabled = true;
         m.screenMoveIntensity = 1;
         m.screenZoomIntensity = 0.5f;
         m.screenMoveVelocityX = 0.5f;
         m.zoomVelocity = 0.06f;
         m.zoomCenterX = 100;
         m.zoomCenterY = 50.5f;
         s.motion_blur = m;
       }},
      {"zoom blur over a flat picture",
       [&](Scene& s) {
         base(s);
         s.screen = checkerboard(300, 170, 60);
         MrMotionBlurParams m;
         m.enabled = m.screenZoomEnabled = true;
         m.screenZoomIntensity = 0.5f;
         m.zoomVelocity = 2;
         m.zoomCenterX = 40;
         m.zoomCenterY = 150;
         s.motion_blur = m;
       }},
      {"motion blur with nothing moving",
       [&](Scene& s) {
         base(s);
         MrMotionBlurParams m;
         m.enabled = m.cursorEnabled = m.screenMoveEnabled = m.screenZoomEnabled = true;
         m.cursorIntensity = m.screenMoveIntensity = m.screenZoomIntensity = 1;
         m.cursorRadius = 40;
         m.zoomVelocity = 0.04f;
         s.motion_blur = m;
       }},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    Scene scene;
    v.setup(scene);
    std::unique_ptr<MrRenderer> restricted = backend.create(scene.settings, std::nullopt, scene.configs);
    std::unique_ptr<MrRenderer> whole = backend.create(scene.settings, std::nullopt, scene.configs);
    ASSERT_TRUE(restricted && whole);
    whole->set_dispatch_everywhere(true);
    MrFrameBuffer a(321, 187), b(321, 187);
    MrFrameInputs in = scene.inputs();
    in.zoom.reset();
    for (auto [renderer, out] : {std::pair{restricted.get(), &a}, std::pair{whole.get(), &b}}) {
      ASSERT_TRUE(mr_render_frame(renderer, in, out->output()));
    }
    int differing = 0;
    for (std::uint32_t y = 0; y < 187; ++y)
      for (std::uint32_t x = 0; x < 321; ++x)
        if (std::memcmp(a.pixel(x, y), b.pixel(x, y), 4) != 0) ++differing;
    EXPECT_EQ(differing, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Renderer, RestrictedDispatch, ::testing::ValuesIn(backends()),
                         [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });

std::string case_name(const ::testing::TestParamInfo<std::tuple<Backend, KernelCase>>& info) {
  return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Renderer, KernelCases, ::testing::Combine(::testing::ValuesIn(backends()), ::testing::ValuesIn(cases())),
                         case_name);

}  // namespace
}  // namespace quorvan::native_media::renderer::testing
