// The renderer's backend-independent parts: cursor configurations, colours and gradients, image
// decoding, the drawn cursor, the video layout and the records handed to the kernels.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include <turbojpeg.h>

#include "native-media/renderer/renderer_core.hpp"
#include "native-media/renderer/resources.hpp"
#include "native-media/renderer/scene.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::native_media::renderer::testing {
namespace {

namespace fs = std::filesystem;

class Resources : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = quorvan::testing::make_temp_dir("renderer-resources"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir_;
};

TEST_F(Resources, CursorConfigFromAnEntry) {
  MrCursorConfigs configs;
  const fs::path path = write("cursors.json", R"([
    {"id": "arrow", "hotSpot": {"x": 4, "y": 4}, "standardSize": {"width": 17, "height": 23}},
    {"id": "ownKind", "hotSpot": {"x": 1, "y": 2}, "standardSize": {"width": 10.7, "height": 30.9}},
    {"id": "flat", "hotSpot": {"x": 1, "y": 2}, "standardSize": {"width": 0, "height": 30}},
    {"id": "noHotSpot", "standardSize": {"width": 10, "height": 30}},
    {"id": "arrow", "hotSpot": {"x": 4, "y": 4}, "standardSize": {"width": 17, "height": 23}}
  ])");
  EXPECT_EQ(mr_load_cursor_configs_from_json(configs, path), 2);
  const MrCursorConfig arrow = mr_get_cursor_config(configs, "arrow");
  EXPECT_NEAR(arrow.hotSpotX, 0.235f, 0.001f);
  EXPECT_NEAR(arrow.hotSpotY, 0.174f, 0.001f);
  EXPECT_EQ(arrow.width, 17);
  EXPECT_EQ(arrow.height, 23);
  EXPECT_EQ(arrow.assetHeight, 958);
  const MrCursorConfig own = mr_get_cursor_config(configs, "ownKind");
  EXPECT_EQ(own.width, 10);
  EXPECT_EQ(own.height, 30);
  EXPECT_EQ(own.assetHeight, 30) << "an id outside the table keeps its own height";
  auto types = mr_get_cursor_types(configs);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"arrow", "ownKind"}));
  for (std::optional<std::string_view> id : {std::optional<std::string_view>("flat"),
                                             std::optional<std::string_view>("noHotSpot"),
                                             std::optional<std::string_view>()}) {
    const MrCursorConfig d = mr_get_cursor_config(configs, id);
    EXPECT_FLOAT_EQ(d.hotSpotX, 0.14f);
    EXPECT_FLOAT_EQ(d.hotSpotY, 0.06f);
    EXPECT_EQ(d.width, 17);
    EXPECT_EQ(d.height, 23);
    EXPECT_EQ(d.assetHeight, 958);
  }
}

TEST_F(Resources, AFailedLoadKeepsTheEarlierConfigurations) {
  MrCursorConfigs configs;
  ASSERT_EQ(mr_load_cursor_configs_from_json(
                configs, write("good.json", R"([{"id":"iBeam","hotSpot":{"x":4,"y":9},"standardSize":{"width":9,"height":18}}])")),
            1);
  ::mkfifo((dir_ / "fifo.json").c_str(), 0600);
  struct Bad {
    const char* what;
    std::optional<fs::path> path;
    const char* log;
  };
  const Bad bad[] = {
      {"no path", std::nullopt, "[MRCursorConfig] No JSON path provided"},
      {"missing file", dir_ / "missing.json", "[MRCursorConfig] Failed to read cursors.json: "},
      {"a directory", dir_, "[MRCursorConfig] Failed to read cursors.json: "},
      {"a pipe", dir_ / "fifo.json", "[MRCursorConfig] Failed to read cursors.json: "},
      {"not JSON", write("bad.json", "[{"), "[MRCursorConfig] Failed to parse cursors.json: "},
      {"an object", write("object.json", R"({"id":"arrow"})"), "[MRCursorConfig] Failed to parse cursors.json: "},
  };
  for (const Bad& b : bad) {
    quorvan::testing::LogCapture log("native_media.renderer");
    EXPECT_EQ(mr_load_cursor_configs_from_json(configs, b.path ? &*b.path : nullptr), 0) << b.what;
    EXPECT_NE(log.all().find(b.log), std::string::npos) << b.what << ": " << log.all();
    EXPECT_EQ(mr_get_cursor_config(configs, "iBeam").height, 18) << b.what;
  }
}

TEST_F(Resources, WithoutAnyLoadTheDefaultsComeWithAWarning) {
  MrCursorConfigs configs;
  quorvan::testing::LogCapture log("native_media.renderer");
  EXPECT_EQ(mr_get_cursor_config(configs, "arrow").assetHeight, 958);
  EXPECT_TRUE(log.has("warning [MRCursorConfig] WARNING: No cursor configs loaded from JSON, using defaults")) << log.all();
  EXPECT_TRUE(mr_get_cursor_types(configs).empty());
}

TEST_F(Resources, TheShippedCursorsLoadWithTheirPictures) {
  const fs::path shipped = fs::path(QUORVAN_SOURCE_DIR) / "resources" / "cursors";
  MrCursorConfigs configs;
  const int count = mr_load_cursor_configs_from_json(configs, shipped / "catalog.json");
  EXPECT_GE(count, 30);
  for (const std::string& id : mr_get_cursor_types(configs)) {
    const auto image = mr_decode_image_file(shipped / (id + ".png"));
    ASSERT_TRUE(image.has_value()) << id;
    EXPECT_GT(image->width(), 0u);
    EXPECT_EQ(mr_get_cursor_config(configs, id).assetHeight,
              mr_cursor_asset_height(id).value_or(mr_get_cursor_config(configs, id).height));
  }
}

TEST(RendererColours, HexColours) {
  struct Case {
    const char* text;
    MrColor want;
  };
  const Case cases[] = {
      {"#ff8000", {1, 128.0f / 255, 0, 1}},
      {"#00FF00 trailing", {0, 1, 0, 1}},
      {"#0000ff", {0, 0, 1, 1}},
      {"ff8000", kMrDefaultColor},
      {"#fff", kMrDefaultColor},
      {"", kMrDefaultColor},
      {"#gg0000", kMrDefaultColor},
  };
  for (const Case& c : cases) {
    const MrColor got = mr_parse_hex_color(c.text);
    EXPECT_NEAR(got.r, c.want.r, 1e-4) << c.text;
    EXPECT_NEAR(got.g, c.want.g, 1e-4) << c.text;
    EXPECT_NEAR(got.b, c.want.b, 1e-4) << c.text;
    EXPECT_NEAR(got.a, c.want.a, 1e-4) << c.text;
  }
}

TEST(RendererColours, Gradients) {
  const MrColor red{1, 0, 0, 1}, blue{0, 0, 1, 1}, black{0, 0, 0, 1}, white{1, 1, 1, 1};
  struct Case {
    const char* text;
    std::optional<MrGradient> want;
  };
  const Case cases[] = {
      {"linear-gradient(90deg, #ff0000, #0000ff)", MrGradient{red, blue, 90}},
      {"linear-gradient(45, #000000, #ffffff)", MrGradient{black, white, 45}},
      {"linear-gradient(#000000, #ffffff)", MrGradient{black, white, 135}},
      {"linear-gradient(to right, #ff0000, #0000ff)", MrGradient{kMrDefaultColor, red, 135}},
      {"linear-gradient(90deg, #ff0000, #0000ff, #00ff00)", MrGradient{red, blue, 90}},
      {"linear-gradient(22.5deg, #ff0000, #0000ff)", MrGradient{kMrDefaultColor, red, 135}},
      {"linear-gradient(180deg , #ffffff, #000000)", MrGradient{kMrDefaultColor, white, 135}},
      {"radial-gradient(#000000, #ffffff)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<MrGradient> got = mr_parse_gradient(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->color1, c.want->color1) << c.text;
    EXPECT_EQ(got->color2, c.want->color2) << c.text;
    EXPECT_FLOAT_EQ(got->angle, c.want->angle) << c.text;
  }
  // Blanks around the colours are removed.
  const auto spaced = mr_parse_gradient("linear-gradient(180deg,   #ffffff  ,  #000000  )");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->color1, white);
  EXPECT_EQ(spaced->color2, black);
}

TEST_F(Resources, ImagesDecodeToStraightAlpha) {
  MrFrameBuffer picture = coded(5, 3);
  picture.pixel(1, 1)[3] = 128;  // half transparent (1, 1, 255)
  ASSERT_TRUE(write_png(dir_ / "p.png", picture));
  const auto png = mr_decode_image_file(dir_ / "p.png");
  ASSERT_TRUE(png.has_value());
  ASSERT_EQ(png->width(), 5u);
  ASSERT_EQ(png->height(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(png->pixel(1, 1), png->pixel(1, 1) + 4), (std::vector<std::uint8_t>{1, 1, 255, 128}))
      << "colour is kept as it is, not multiplied by alpha";
  EXPECT_EQ(png->pixel(4, 2)[0], 4);
  EXPECT_EQ(png->pixel(4, 2)[1], 2);

  // A JPEG of a flat colour.
  const MrFrameBuffer flat = solid(16, 8, {200, 100, 50, 255});
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  ASSERT_EQ(tjCompress2(tj, flat.data(), 16, int(flat.stride()), 8, TJPF_RGBA, &jpeg, &jpeg_size, TJSAMP_444, 95, 0), 0);
  std::ofstream(dir_ / "p.jpg", std::ios::binary).write(reinterpret_cast<const char*>(jpeg), std::streamsize(jpeg_size));
  tjFree(jpeg);
  tjDestroy(tj);
  const auto jpg = mr_decode_image_file(dir_ / "p.jpg");
  ASSERT_TRUE(jpg.has_value());
  EXPECT_EQ(jpg->width(), 16u);
  EXPECT_NEAR(jpg->pixel(8, 4)[0], 200, 3);
  EXPECT_NEAR(jpg->pixel(8, 4)[1], 100, 3);
  EXPECT_EQ(jpg->pixel(8, 4)[3], 255);
}

TEST_F(Resources, UnreadableImagesGiveNone) {
  std::ifstream in(dir_ / "p.png");
  ASSERT_TRUE(write_png(dir_ / "whole.png", coded(64, 64)));
  std::string bytes;
  {
    std::ifstream whole(dir_ / "whole.png", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(whole), {});
  }
  ::mkfifo((dir_ / "pipe.png").c_str(), 0600);
  fs::create_directory(dir_ / "folder.png");
  const std::pair<const char*, fs::path> cases[] = {
      {"missing", dir_ / "missing.png"},
      {"truncated PNG", write("cut.png", bytes.substr(0, bytes.size() / 2))},
      {"not a picture", write("text.png", "hello, this is text")},
      {"empty", write("empty.png", "")},
      {"truncated JPEG header", write("cut.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10))},
      {"a pipe", dir_ / "pipe.png"},
      {"a folder", dir_ / "folder.png"},
  };
  for (const auto& [what, path] : cases) {
    quorvan::testing::LogCapture log("native_media.renderer");
    EXPECT_FALSE(mr_decode_image_file(path).has_value()) << what;
  }
  quorvan::testing::LogCapture log("native_media.renderer");
  mr_decode_image_file(dir_ / "missing.png");
  EXPECT_NE(log.all().find("[MRTextureUtils] Failed to load image: "), std::string::npos);
}

TEST(RendererResources, DrawnCursorIsAWhiteDiscFadingFrom12To14Pixels) {
  const MrFrameBuffer disc = mr_create_default_cursor_image(32);
  ASSERT_EQ(disc.width(), 32u);
  struct Case {
    std::uint32_t x, y;
    int alpha_min, alpha_max;
  };
  for (const Case& c : {Case{16, 16, 255, 255}, Case{16 + 11, 16, 255, 255}, Case{16 + 13, 16, 1, 254},
                        Case{16 + 14, 16, 0, 0}, Case{0, 0, 0, 0}}) {
    const std::uint8_t* p = disc.pixel(c.x, c.y);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 255);
    EXPECT_EQ(p[2], 255);
    EXPECT_GE(p[3], c.alpha_min) << c.x << "," << c.y;
    EXPECT_LE(p[3], c.alpha_max) << c.x << "," << c.y;
  }
}

TEST(RendererLayout, VideoRectangle) {
  struct Case {
    const char* what;
    float padding, cw, ch;
    std::optional<VexZoomState> zoom;
    float x, y, w, h;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {"padding 0.1, 16:10 source", 0.1f, 1680, 1050, std::nullopt, 268.8f, 108, 1382.4f, 864},
      {"no padding, same aspect", 0, 1920, 1080, std::nullopt, 0, 0, 1920, 1080},
      {"tall source", 0, 1080, 1920, std::nullopt, 960 - 303.75f, 0, 607.5f, 1080},
      {"zoom 2 at the centre", 0.1f, 1920, 1080, VexZoomState{2, 0.5f, 0.5f}, 960 - 1536, 540 - 864, 3072, 1728},
      {"zoom 2 at (0, 0) stops at the padded edge", 0.1f, 1920, 1080, VexZoomState{2, 0, 0}, 192, 108, 3072, 1728},
      {"zoom 2 at (1, 1) stops at the far padded edge", 0.1f, 1920, 1080, VexZoomState{2, 1, 1}, 1728 - 3072,
       972 - 1728, 3072, 1728},
      {"a NaN centre keeps the padded edge", 0.1f, 1920, 1080, VexZoomState{2, nan, nan}, 192, 108, 3072, 1728},
  };
  for (const Case& c : cases) {
    const MrVideoLayout l = mr_compute_video_layout(1920, 1080, c.padding, c.cw, c.ch, c.zoom ? &*c.zoom : nullptr);
    EXPECT_NEAR(l.originX, c.x, 0.01) << c.what;
    EXPECT_NEAR(l.originY, c.y, 0.01) << c.what;
    EXPECT_NEAR(l.width, c.w, 0.01) << c.what;
    EXPECT_NEAR(l.height, c.h, 0.01) << c.what;
  }
}

MrRendererSettings hd() {
  MrRendererSettings s;
  s.outputWidth = 1920;
  s.outputHeight = 1080;
  return s;
}

TEST(RendererRecords, CursorSizeHotSpotAndClick) {
  MrRendererSettings s = hd();
  s.padding = 0.1f;
  s.clickSize = 2;
  s.clickEffectType = 1;
  MrCursorConfigs configs;
  configs.replace({{"arrow", MrCursorConfig{0.25f, 0.5f, 17, 23, 958}}});
  const MrRendererCore core(s, std::nullopt, configs);
  VexCursorState c;
  c.x = 0.5f;
  c.y = 0.25f;
  c.size = 1.5f;
  c.clickScale = 0.85f;
  c.clicking = true;
  c.clickProgress = 0.25f;
  c.motion = 10;
  c.opacity = 0.6f;
  const MrFrameRecords r = core.fill_records(1920, 1080, {.cursor = c});
  const float scale = 864.0f / 1080.0f;  // video height over screen height
  EXPECT_NEAR(r.cursor.position[0], 0.5f * 1536 + 192, 0.01);
  EXPECT_NEAR(r.cursor.position[1], 0.25f * 864 + 108, 0.01);
  EXPECT_NEAR(r.cursor.size[1], 1.5f * 80 * 0.85f * scale, 0.01);
  EXPECT_NEAR(r.cursor.size[0], r.cursor.size[1], 0.01) << "the drawn disc is square";
  EXPECT_NEAR(r.cursor.hotspot[0], 0.25f * r.cursor.size[0], 0.01);
  EXPECT_NEAR(r.cursor.hotspot[1], 0.5f * r.cursor.size[1], 0.01);
  EXPECT_NEAR(r.cursor.click_radius, scale * 2 * 30 * 0.25f, 0.01);
  EXPECT_NEAR(r.cursor.click_opacity, 0.5f * 0.75f, 0.001);
  EXPECT_NEAR(r.cursor.rotation, 10 * 3.14159265f / 180, 1e-5);
  EXPECT_EQ(r.cursor.click_effect_type, 1);
  EXPECT_FLOAT_EQ(r.cursor.opacity, 0.6f);
  const MrFrameRecords none = core.fill_records(1920, 1080, {});
  EXPECT_EQ(none.cursor.size[0], 0) << "no cursor record, no cursor";
}

TEST(RendererRecords, FrameRadiusShadowAndMasksFollowTheZoom) {
  MrRendererSettings s = hd();
  s.cornerRadius = 10;
  s.shadowBlur = 5;
  s.shadowDistance = 10;
  s.shadowAngle = 90;
  s.shadowIntensity = 0.4f;
  s.directionalShadow = true;
  const MrRendererCore core(s, std::nullopt, MrCursorConfigs{});
  const VexZoomState zoom{2, 0.5f, 0.5f};
  std::vector<MrMaskRegion> masks;
  const char* types[] = {"highlight", "blur", "other"};
  for (int i = 0; i < 9; ++i) masks.push_back({types[i % 3], 0.1f, 0.2f, 0.3f, 0.4f, 6, 0.5f});
  const MrFrameRecords r = core.fill_records(1920, 1080, {.zoom = zoom, .masks = masks});
  EXPECT_FLOAT_EQ(r.frame.border_radius, 20);
  EXPECT_FLOAT_EQ(r.frame.shadow_blur, 10);
  EXPECT_NEAR(r.frame.shadow_offset[0], 0, 1e-4);
  EXPECT_NEAR(r.frame.shadow_offset[1], 20, 1e-4);
  EXPECT_EQ(r.frame.use_gradient, 0);
  EXPECT_EQ(r.masks.mask_count, 8);
  EXPECT_EQ(r.masks.masks[0].mask_type, 1);
  EXPECT_EQ(r.masks.masks[1].mask_type, 2);
  EXPECT_EQ(r.masks.masks[2].mask_type, 0);
  EXPECT_FLOAT_EQ(r.masks.masks[1].blur_radius, 12);
  EXPECT_NEAR(r.masks.masks[0].position[0], 0.1f * 3840 - 960, 0.01);
  EXPECT_NEAR(r.masks.masks[0].size[1], 0.4f * 2160, 0.01);
  EXPECT_TRUE(r.mask_regions.full) << "a highlight darkens everything outside it";

  s.directionalShadow = false;
  const MrRendererCore flat(s, std::nullopt, MrCursorConfigs{});
  const MrFrameRecords f = flat.fill_records(1920, 1080, {});
  EXPECT_EQ(f.frame.shadow_offset[0], 0);
  EXPECT_EQ(f.frame.shadow_offset[1], 0);
  EXPECT_FALSE(f.run_masks);
}

TEST(RendererRecords, PassesAreLimitedToWhatTheyCanChange) {
  const MrRendererCore core(hd(), std::nullopt, MrCursorConfigs{});
  std::vector<MrMaskRegion> masks{{"blur", 0.1f, 0.1f, 0.1f, 0.1f, 0.5f, 1}, {"blur", 0.5f, 0.5f, 0.1f, 0.1f, 6, 1}};
  MrShortcutOverlay keys;
  keys.hasCommand = keys.hasShift = true;
  keys.opacity = 1;
  const MrFrameRecords r = core.fill_records(1920, 1080, {.masks = masks, .shortcut = keys});
  EXPECT_TRUE(r.run_masks);
  EXPECT_FALSE(r.mask_regions.full);
  ASSERT_EQ(r.mask_regions.count, 2) << "a blur of half a pixel changes nothing";
  EXPECT_EQ(r.mask_regions.rects[0], (MrRect{960, 540, 1152, 648}));
  EXPECT_EQ(r.mask_regions.rects[1], (MrRect{922, 1004, 998, 1040})) << "the 76-pixel pill";

  struct Case {
    const char* what;
    MrMotionBlurParams p;
    bool full;
    int rects;
  };
  MrMotionBlurParams still;
  still.enabled = true;
  still.cursorEnabled = still.screenMoveEnabled = still.screenZoomEnabled = true;
  still.cursorIntensity = still.screenMoveIntensity = still.screenZoomIntensity = 1;
  still.cursorRadius = 100;
  still.zoomVelocity = 0.05f;
  still.cursorVelocityX = 0.01f;
  MrMotionBlurParams cursor = still;
  cursor.cursorVelocityX = 0.5f;
  cursor.cursorPositionX = 50;
  cursor.cursorPositionY = 500;
  MrMotionBlurParams moving = still;
  moving.screenMoveVelocityY = 0.2f;
  MrMotionBlurParams zooming = still;
  zooming.zoomVelocity = -0.3f;
  for (const Case& c : {Case{"nothing moves", still, false, 0}, Case{"only the cursor", cursor, false, 1},
                        Case{"the screen moves", moving, true, 0}, Case{"the zoom changes", zooming, true, 0}}) {
    const MrFrameRecords m = core.fill_records(1920, 1080, {.motion_blur = c.p});
    EXPECT_EQ(m.motion_regions.full, c.full) << c.what;
    EXPECT_EQ(m.motion_regions.count, c.rects) << c.what;
  }
  const MrFrameRecords m = core.fill_records(1920, 1080, {.motion_blur = cursor});
  EXPECT_EQ(m.motion_regions.rects[0], (MrRect{0, 400, 150, 600})) << "the cursor's box, clipped to the output";
}

TEST(RendererPlan, CellsCoverEachPixelOnceWithTheFeaturesOfItsRectangles) {
  struct Case {
    const char* what;
    MrRegions regions;
  };
  auto regions = [](bool full, std::uint32_t base, std::vector<std::pair<MrRect, std::uint32_t>> rects) {
    MrRegions r;
    r.full = full;
    r.base = base;
    for (auto& [rect, bits] : rects) r.add(rect, 97, 61, bits);
    return r;
  };
  const Case cases[] = {
      {"whole output, no rectangles", regions(true, 1, {})},
      {"whole output with two overlapping rectangles", regions(true, 1, {{{10, 10, 40, 30}, 2}, {{30, 20, 97, 61}, 4}})},
      {"rectangles only", regions(false, 0, {{{0, 0, 20, 20}, 2}, {{5, 5, 15, 50}, 4}, {{60, 0, 80, 10}, 2}})},
      {"a rectangle past the edges", regions(false, 0, {{{-10, -10, 200, 5}, 2}})},
      {"nine rectangles", regions(true, 1, {{{0, 0, 9, 9}, 2}, {{10, 0, 19, 9}, 2}, {{20, 0, 29, 9}, 2},
                                            {{30, 0, 39, 9}, 2}, {{40, 0, 49, 9}, 2}, {{50, 0, 59, 9}, 2},
                                            {{60, 0, 69, 9}, 2}, {{70, 0, 79, 9}, 2}, {{80, 40, 90, 61}, 4}})},
  };
  for (const Case& c : cases) {
    const MrPassPlan plan = mr_plan_pass(c.regions, 97, 61);
    for (int y = 0; y < 61; ++y)
      for (int x = 0; x < 97; ++x) {
        int hits = 0;
        std::uint32_t got = 0;
        for (int i = 0; i < plan.count; ++i) {
          const MrRect& r = plan.cells[std::size_t(i)].rect;
          if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) {
            ++hits;
            got = plan.cells[std::size_t(i)].features;
          }
        }
        std::uint32_t want = c.regions.full ? c.regions.base : 0;
        bool covered = c.regions.full;
        for (int i = 0; i < c.regions.count; ++i) {
          const MrRect& r = c.regions.rects[std::size_t(i)];
          if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) {
            want |= c.regions.features[std::size_t(i)];
            covered = true;
          }
        }
        ASSERT_EQ(hits, covered ? 1 : 0) << c.what << " at " << x << "," << y;
        if (covered) {
          ASSERT_EQ(got, want) << c.what << " at " << x << "," << y;
        }
      }
  }
}

TEST(RendererRecords, WebcamAndDeviceFrame) {
  MrRendererSettings s = hd();
  const MrRendererCore core(s, std::nullopt, MrCursorConfigs{});
  MrWebcamOverlay w;
  w.enabled = true;
  w.x = 10;
  w.y = 20;
  w.size = 300;
  w.cornerRadius = 150;
  w.borderWidth = 4;
  w.borderColor = {255, 51, 0, 255};
  w.mirror = true;
  const MrFrameRecords r = core.fill_records(1920, 1080, {.webcam_overlay = w});
  EXPECT_EQ(r.webcam.enabled, 1);
  EXPECT_EQ(r.webcam.mirror, 1);
  EXPECT_FLOAT_EQ(r.webcam.size[1], 300);
  EXPECT_FLOAT_EQ(r.webcam.border_color[0], 1);
  EXPECT_FLOAT_EQ(r.webcam.border_color[1], 0.2f);
  w.enabled = false;
  EXPECT_EQ(core.fill_records(1920, 1080, {.webcam_overlay = w}).webcam.enabled, 0);

  // A device frame: the layout fits the frame image, the recording is cover-fitted into its screen,
  // and the cursor lands on the recording, not on the frame.
  const fs::path dir = quorvan::testing::make_temp_dir("renderer-device");
  ASSERT_TRUE(write_png(dir / "frame.png", solid(200, 100, {0, 0, 0, 255})));
  s.deviceFrameImagePath = (dir / "frame.png").string();
  s.deviceScreenX = 0.1f;
  s.deviceScreenY = 0.1f;
  s.deviceScreenWidth = 0.8f;
  s.deviceScreenHeight = 0.8f;
  s.deviceScreenCorner = 0.01f;
  const MrRendererCore framed(s, std::nullopt, MrCursorConfigs{});
  VexCursorState c;
  c.x = 0;
  c.y = 0;
  const MrFrameRecords d = framed.fill_records(1920, 1080, {.cursor = c});
  fs::remove_all(dir);
  EXPECT_FLOAT_EQ(d.layout.width, 1920);
  EXPECT_FLOAT_EQ(d.layout.height, 960);
  EXPECT_EQ(d.device.enabled, 1);
  EXPECT_NEAR(d.device.screen_origin[0], 192, 0.01);
  EXPECT_NEAR(d.device.screen_size[1], 768, 0.01);
  EXPECT_NEAR(d.frame.border_radius, 19.2f, 0.01);
  // The 2:1 screen (1536 × 768 at (192, 156)) shows the 16:9 recording full width, 864 high, cropped
  // equally at top and bottom.
  EXPECT_NEAR(d.recording.width, 1536, 0.01);
  EXPECT_NEAR(d.recording.height, 864, 0.05);
  EXPECT_NEAR(d.cursor.position[0], 192, 0.01);
  EXPECT_NEAR(d.cursor.position[1], 156 - 48, 0.05);
}

}  // namespace
}  // namespace quorvan::native_media::renderer::testing
