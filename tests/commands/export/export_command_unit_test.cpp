// The export command's own rules: effective options, output sizes, track offsets, the click-group
// zoom keyframes, the exporter's five JSON texts, colours and the configuration's defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "commands/export.hpp"
#include "base/json/value.hpp"
#include "native-media/export/parse.hpp"

namespace ex = quorvan::commands::export_;
namespace models = quorvan::models;
namespace json = quorvan::json;
namespace vex = quorvan::native_media::export_;

namespace {

TEST(ExportOptions, EffectiveValues) {
  auto none = ex::effective_options(std::nullopt);
  EXPECT_EQ(none.resolution, "1080p");
  EXPECT_EQ(none.fps, 60);
  EXPECT_EQ(none.bitrate, 10'000'000);
  auto empty = ex::effective_options(ex::ProjectExportOptions{});
  EXPECT_EQ(empty.resolution, std::nullopt);
  EXPECT_EQ(empty.fps, 60);
  EXPECT_EQ(empty.bitrate, 10'000'000);
  struct Case {
    std::uint32_t fps;
    std::int32_t effective;
  };
  for (const auto& c : {Case{0, 1}, Case{1, 1}, Case{30, 30}, Case{2147483647u, 2147483647},
                        Case{2147483648u, 1}, Case{4294967295u, 1}}) {
    ex::ProjectExportOptions o;
    o.fps = c.fps;
    o.bitrate = 5;
    auto e = ex::effective_options(o);
    EXPECT_EQ(e.fps, c.effective) << c.fps;
    EXPECT_EQ(e.bitrate, 5);
  }
  // The record reads every key as optional.
  auto parsed = json::from_text<ex::ProjectExportOptions>(R"({"resolution":"720p"})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->resolution, "720p");
  EXPECT_FALSE(parsed->fps);
}

// The numbers of the list `name` in the export dialog's choices (the first of each pair).
std::vector<std::uint64_t> dialog_choices(const std::string& name) {
  std::ifstream in(std::string(QUORVAN_SOURCE_DIR) + "/frontend/src/views/export/choices.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const auto at = all.find("export const " + name);
  if (at == std::string::npos) return {};
  const auto end = all.find(";", at);
  std::string list = all.substr(at, end - at);
  list.erase(std::remove(list.begin(), list.end(), '_'), list.end());
  std::vector<std::uint64_t> out;
  const std::regex number(R"([\[,=]\s*(\d+))");
  for (auto m = std::sregex_iterator(list.begin(), list.end(), number); m != std::sregex_iterator(); ++m) {
    out.push_back(std::stoull((*m)[1]));
  }
  return out;
}

// The export makes what its dialog offers and what it uses by default; outside that range a request
// is refused with what the range is.
TEST(ExportOptions, TheRangeHoldsWhatTheDialogOffers) {
  const auto fps = dialog_choices("FPS_CHOICES");
  const auto gif_fps = dialog_choices("GIF_FPS_CHOICES");
  const auto bitrates = dialog_choices("BITRATE_CHOICES");
  ASSERT_FALSE(fps.empty());
  ASSERT_FALSE(gif_fps.empty());
  ASSERT_FALSE(bitrates.empty());
  const auto with = [](std::optional<std::uint32_t> f, std::optional<std::uint64_t> b) {
    ex::ProjectExportOptions o;
    o.fps = f;
    o.bitrate = b;
    return o;
  };
  for (const auto f : fps) EXPECT_TRUE(ex::check_request("/o.mp4", with(static_cast<std::uint32_t>(f), {}))) << f;
  for (const auto f : gif_fps) EXPECT_TRUE(ex::check_request("/o.gif", with(static_cast<std::uint32_t>(f), {}))) << f;
  for (const auto b : bitrates) EXPECT_TRUE(ex::check_request("/o.mp4", with({}, b))) << b;
  EXPECT_EQ(dialog_choices("DEFAULT_FPS"), std::vector<std::uint64_t>{60});
  EXPECT_EQ(dialog_choices("DEFAULT_BITRATE"), std::vector<std::uint64_t>{10'000'000});

  struct Case {
    std::optional<std::uint32_t> fps;
    std::optional<std::uint64_t> bitrate;
    bool accepted;
  };
  for (const auto& c :
       {Case{1u, {}, true}, Case{60u, {}, true}, Case{0u, {}, false}, Case{61u, {}, false},
        Case{4294967295u, {}, false}, Case{{}, 4'000'000u, true}, Case{{}, 40'000'000u, true},
        Case{{}, 3'999'999u, false}, Case{{}, 40'000'001u, false}, Case{{}, 0u, false}, Case{{}, {}, true}}) {
    SCOPED_TRACE(testing::Message() << c.fps.value_or(0) << " fps, " << c.bitrate.value_or(0) << " bit/s");
    EXPECT_EQ(ex::check_request("/o.mp4", with(c.fps, c.bitrate)).has_value(), c.accepted);
  }
  EXPECT_TRUE(ex::check_request("/o.mp4", std::nullopt));
  EXPECT_EQ(ex::check_request("", std::nullopt).error(), "No output path given: the export needs a file to write");

  struct SizeCase {
    ex::Size size;
    bool accepted;
  };
  for (const auto& c :
       {SizeCase{{2, 2}, true}, SizeCase{{3840, 2160}, true}, SizeCase{{2160, 3840}, true},
        SizeCase{{7680, 4320}, true}, SizeCase{{8192, 4320}, true}, SizeCase{{1, 2}, false}, SizeCase{{0, 0}, false},
        SizeCase{{8193, 2}, false}, SizeCase{{8192, 4321}, false}, SizeCase{{4294967295u, 4294967295u}, false}}) {
    EXPECT_EQ(ex::check_render_size(c.size).has_value(), c.accepted) << c.size.width << "x" << c.size.height;
  }
}

TEST(ExportOptions, BaseAndOutputSizes) {
  using models::AspectRatio;
  struct Case {
    std::optional<std::string> resolution;
    std::uint32_t ow, oh;
    std::optional<ex::Size> frame;
    AspectRatio aspect;
    ex::Size out;
  };
  const Case cases[] = {
      {"480p", 1920, 1080, std::nullopt, AspectRatio::R16x9, {852, 480}},
      {"1080p", 1920, 1080, std::nullopt, AspectRatio::R9x16, {1080, 1920}},
      {"4k", 1920, 1080, std::nullopt, AspectRatio::R1x1, {2160, 2160}},
      {"720p", 1920, 1080, std::nullopt, AspectRatio::Auto, {1280, 720}},
      {"4K", 1001, 701, std::nullopt, AspectRatio::Auto, {1001, 701}},
      {"1080P", 1001, 701, std::nullopt, AspectRatio::Auto, {1001, 701}},
      {"1440p", 1001, 701, std::nullopt, AspectRatio::Auto, {1001, 701}},
      {std::nullopt, 1001, 701, std::nullopt, AspectRatio::Auto, {1001, 701}},
      {std::nullopt, 1001, 701, std::nullopt, AspectRatio::R1x1, {700, 700}},
      {"1080p", 1920, 1080, ex::Size{1000, 2000}, AspectRatio::R16x9, {1080, 2160}},
      {"1080p", 1920, 1080, ex::Size{1600, 1000}, AspectRatio::R9x16, {1728, 1080}},
      {"1080p", 1920, 1080, ex::Size{1600, 0}, AspectRatio::Auto, {1728000 & ~1u, 1080}},
      {"1080p", 1920, 1080, std::nullopt, AspectRatio::R4x3, {1440, 1080}},
      {"1080p", 1920, 1080, std::nullopt, AspectRatio::R3x4, {1080, 1440}},
      {"1080p", 1920, 1080, std::nullopt, AspectRatio::R4x5, {1080, 1350}},
      {std::nullopt, 1, 1, std::nullopt, AspectRatio::R1x1, {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution.value_or("none"));
    auto base = ex::base_size(c.resolution, c.ow, c.oh);
    auto out = ex::output_size(base, c.frame, c.aspect);
    EXPECT_EQ(out.width, c.out.width);
    EXPECT_EQ(out.height, c.out.height);
  }
}

TEST(ExportOffsets, FromFirstTimestamps) {
  models::TrackTimestamps t{5'000'000'000, 4'990'000'000, 0, 5'030'000'000};
  auto o = ex::track_offsets(t);
  EXPECT_NEAR(o.screen, 0.010, 1e-12);
  EXPECT_EQ(o.webcam, 0);
  EXPECT_EQ(o.audio, 0);
  EXPECT_NEAR(o.cursor_ms, 40, 1e-9);
  EXPECT_NEAR(o.cursor_relative_ms, 30, 1e-9);
  auto zero = ex::track_offsets({});
  EXPECT_EQ(zero.screen, 0);
  EXPECT_EQ(zero.cursor_relative_ms, 0);
  auto mic_first = ex::track_offsets({2'000'000'000, 0, 1'500'000'000, -3});
  EXPECT_NEAR(mic_first.screen, 0.5, 1e-12);
  EXPECT_EQ(mic_first.audio, 0);
  EXPECT_EQ(mic_first.cursor_ms, 0);
  EXPECT_NEAR(mic_first.cursor_relative_ms, -500, 1e-9);
}

models::InputEvent click(models::InputEventType type, std::uint64_t t, double x = 0.5, double y = 0.5) {
  models::InputEvent e;
  e.type = type;
  e.timestamp = t;
  e.x = x;
  e.y = y;
  return e;
}

constexpr auto Down = models::InputEventType::MouseDown;
constexpr auto Up = models::InputEventType::MouseUp;

struct Zoom {
  double timestamp, duration;
};

TEST(ZoomKeyframes, ClickGroups) {
  using models::InputEvent;
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    double duration;
    std::uint32_t fps;
    double width, height;
    std::vector<Zoom> zooms;
  };
  const Case cases[] = {
      {"one click", {click(Down, 1000), click(Up, 1080)}, 10, 60, 1920, 1080, {{0.7, 2.88}}},
      {"0.8 s recording", {click(Down, 10)}, 0.8, 60, 1920, 1080, {}},
      {"0.9 s recording", {click(Down, 50), click(Down, 150)}, 0.9, 60, 1920, 1080, {{0.0, 0.1}}},
      {"two within the gap", {click(Down, 1000), click(Down, 3842)}, 10, 60, 1920, 1080, {{0.7, 5.642}}},
      {"two past the gap", {click(Down, 1000), click(Down, 3843)}, 10, 60, 1920, 1080, {{0.7, 2.8}, {3.543, 2.8}}},
      {"gap at 30 fps", {click(Down, 1000), click(Down, 3883)}, 10, 30, 1920, 1080, {{0.7, 5.683}}},
      {"fps 0 counts as 60", {click(Down, 1000), click(Down, 3843)}, 10, 0, 1920, 1080, {{0.7, 2.8}, {3.543, 2.8}}},
      {"past the tail", {click(Down, 2000)}, 2.5, 60, 1920, 1080, {}},
      {"just before the tail", {click(Down, 1699)}, 2.5, 60, 1920, 1080, {{1.399, 0.301}}},
      {"the shortest keyframe", {click(Down, 0)}, 0.801, 60, 1920, 1080, {{0.0, 0.1}}},
      {"keys never zoom",
       {click(models::InputEventType::Keypress, 1000), click(models::InputEventType::KeyDown, 1000),
        click(models::InputEventType::KeyUp, 1000)},
       10, 60, 1920, 1080, {}},
      // A drag far from both neighbours is left out, press and release; the ends never are.
      {"drag left out",
       {click(Down, 1000, 0.1, 0.1), click(Down, 10000, 0.9, 0.9), click(Up, 10100, 0.1, 0.9),
        click(Down, 20000, 0.12, 0.1)},
       30, 60, 1920, 1080, {{0.7, 2.8}, {19.7, 2.8}}},
      {"only two: kept whatever the distance",
       {click(Down, 1000, 0.0, 0.0), click(Down, 10000, 1.0, 1.0)}, 30, 60, 1920, 1080, {{0.7, 2.8}, {9.7, 2.8}}},
      // Positions in pixels: 400 px apart is near.
      {"pixels",
       {click(Down, 1000, 100, 100), click(Down, 10000, 500, 100), click(Down, 20000, 3000, 3000)},
       30, 60, 1920, 1080, {{0.7, 2.8}, {9.7, 2.8}, {19.7, 2.8}}},
      // A recording size of 0 uses 1920 × 1080: 0.3 of 1920 = 576 px is far.
      {"size 0",
       {click(Down, 1000, 0.1, 0.5), click(Down, 10000, 0.4, 0.5), click(Up, 10050, 0.7, 0.5),
        click(Down, 20000, 1.0, 0.5)},
       30, 60, 0, 0, {{0.7, 2.8}, {19.7, 2.8}}},
  };
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ex::resolve_zoom_keyframes(true, {}, c.events, c.fps, c.duration, c.width, c.height, "test");
    ASSERT_EQ(out.size(), c.zooms.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_NEAR(out[i].timestamp, c.zooms[i].timestamp, 1e-9) << i;
      EXPECT_NEAR(out[i].duration, c.zooms[i].duration, 1e-9) << i;
      EXPECT_EQ(out[i].zoom_level, 2);
      EXPECT_FALSE(out[i].center_x);
      EXPECT_FALSE(out[i].mode);
      EXPECT_TRUE(std::regex_match(out[i].id, uuid)) << out[i].id;
    }
  }
}

TEST(ZoomKeyframes, TheEditsOwnOrNone) {
  models::ZoomKeyframe k;
  k.id = "mine";
  k.timestamp = 3;
  k.duration = 1;
  k.zoom_level = 1.7;
  k.center_x = 0.2;
  k.center_y = 0.3;
  k.mode = "manual";
  std::vector<models::InputEvent> events{click(Down, 1000)};
  EXPECT_TRUE(ex::resolve_zoom_keyframes(false, {k}, events, 60, 10, 1920, 1080, "x").empty());
  auto kept = ex::resolve_zoom_keyframes(true, {k}, events, 60, 10, 1920, 1080, "x");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], k);
  EXPECT_TRUE(ex::resolve_zoom_keyframes(true, {}, {}, 60, 10, 1920, 1080, "x").empty());
  EXPECT_TRUE(ex::resolve_zoom_keyframes(true, {}, events, 60, 0, 1920, 1080, "x").empty());
}

TEST(ExporterInputs, TextsReadBackAsTheyWereMeant) {
  EXPECT_EQ(ex::segments_to_json({}), "[]");
  EXPECT_EQ(ex::masks_to_json({}), "[]");

  models::ZoomKeyframe free_zoom;
  free_zoom.timestamp = 1;
  free_zoom.duration = 2;
  free_zoom.zoom_level = 2;
  std::vector<vex::VexZoomKeyframe> zooms;
  ASSERT_TRUE(vex::vex_parse_zoom_keyframes(ex::zoom_keyframes_to_json(std::vector{free_zoom}), zooms));
  ASSERT_EQ(zooms.size(), 1u);
  EXPECT_EQ(zooms[0].centerX, -1);
  EXPECT_EQ(zooms[0].centerY, -1);
  EXPECT_EQ(zooms[0].zoomLevel, 2);

  models::InputEvent key;
  key.type = models::InputEventType::Keypress;
  key.timestamp = 1234;
  key.character = "a";
  key.has_command = true;
  models::InputEvent bare = key;
  bare.character.reset();
  auto text = ex::input_events_to_json(std::vector{key, bare});
  auto v = json::parse(text);
  ASSERT_TRUE(v && v->is_array());
  EXPECT_EQ(v->as_array()[0].find("key")->as_string(), "a");
  EXPECT_EQ(v->as_array()[1].find("key")->as_string(), "");
  EXPECT_EQ(v->as_array()[0].find("type")->as_string(), "keypress");
  EXPECT_EQ(v->as_array()[0].find("character"), nullptr);
  // The text the exporter has always been handed (members in byte order of their keys).
  EXPECT_EQ(text,
            R"([{"hasCommand":true,"hasControl":false,"hasOption":false,"hasShift":false,"isARepeat":false,"key":"a",)"
            R"("timestamp":1234,"type":"keypress","x":0.0,"y":0.0},{"hasCommand":true,"hasControl":false,)"
            R"("hasOption":false,"hasShift":false,"isARepeat":false,"key":"","timestamp":1234,"type":"keypress",)"
            R"("x":0.0,"y":0.0}])");
  std::vector<vex::VexInputEvent> events;
  ASSERT_TRUE(vex::vex_parse_input_events(text, events));
  EXPECT_EQ(events[0].key, "a");
  EXPECT_EQ(events[0].character, "");
  EXPECT_TRUE(events[0].hasCommand);
  EXPECT_EQ(events[0].timestamp, 1234);

  models::Mask on;
  on.type = models::MaskType::Highlight;
  on.bounds = {0.1, 0.2, 0.3, 0.4};
  on.blur = 7;
  on.opacity = 0.25;
  on.start_time = 1;
  on.end_time = 2;
  models::Mask off = on;
  off.is_disabled = true;
  std::vector<vex::VexMask> masks;
  ASSERT_TRUE(vex::vex_parse_masks(ex::masks_to_json(std::vector{off, on, off}), masks));
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_EQ(masks[0].type, "highlight");
  EXPECT_FLOAT_EQ(masks[0].height, 0.4f);
  EXPECT_EQ(masks[0].endTime, 2);

  models::Segment s;
  s.start = 1;
  s.end = 4;
  s.time_scale = 2;
  s.hide_cursor = true;
  s.volume = 0.5;
  std::vector<vex::VexSegment> segs;
  ASSERT_TRUE(vex::vex_parse_segments(ex::segments_to_json(std::vector{s}), segs));
  EXPECT_EQ(segs[0].timeScale, 2);
  EXPECT_TRUE(segs[0].hideCursor);
  EXPECT_EQ(segs[0].volume, 0.5);
  EXPECT_EQ(ex::segments_to_json(std::vector{s}).find("\"id\""), std::string::npos);

  models::CursorSample c;
  c.x = 0.25;
  c.y = 0.75;
  c.timestamp = 40;
  c.cursor_type = models::CursorType::PointingHand;
  std::vector<vex::VexCursorData> cursor;
  ASSERT_TRUE(vex::vex_parse_cursor_data(ex::cursor_samples_to_json(std::vector{c}), cursor));
  EXPECT_EQ(cursor[0].cursorType, "pointingHand");
  EXPECT_EQ(cursor[0].timestamp, 40);
  EXPECT_EQ(ex::cursor_samples_to_json(std::vector{c}),
            R"([{"cursorType":"pointingHand","timestamp":40,"x":0.25,"y":0.75}])");
  EXPECT_EQ(ex::cursor_samples_to_json({}), "[]");
  EXPECT_EQ(ex::input_events_to_json({}), "[]");
}

TEST(ExporterInputs, HexColours) {
  struct Case {
    const char* text;
    float r, g, b;
  };
  for (const auto& c : {Case{"#ff8000", 1, 128 / 255.0f, 0}, Case{"fff", 1, 1, 1}, Case{"##00ff00", 0, 1, 0},
                        Case{"#gg0000", 1, 0, 0}, Case{"#+f+f+f", 15 / 255.0f, 15 / 255.0f, 15 / 255.0f},
                        Case{"#102030ff", 16 / 255.0f, 32 / 255.0f, 48 / 255.0f}, Case{"", 1, 1, 1}}) {
    auto rgb = ex::parse_hex_color(c.text);
    EXPECT_NEAR(rgb.r, c.r, 1e-5) << c.text;
    EXPECT_NEAR(rgb.g, c.g, 1e-5) << c.text;
    EXPECT_NEAR(rgb.b, c.b, 1e-5) << c.text;
  }
}

TEST(ExporterInputs, ConfigurationDefaults) {
  ex::NativeExportRequest r;
  r.screen_path = "/s.mp4";
  r.output_path = "/o.mp4";
  r.cursor_settings.click_effect = models::ClickEffectSettings{models::ClickEffectType::Dot, "", 2, 500};
  r.video_style.padding = 8;
  auto c = ex::export_config(r);
  EXPECT_EQ(c.device_frame_image_path, "");
  EXPECT_EQ(c.device_screen_mask_path, "");
  EXPECT_EQ(c.device_screen_width, 0);
  EXPECT_EQ(c.device_screen_corner, 0);
  EXPECT_FALSE(c.webcam_path);
  EXPECT_TRUE(c.webcam_settings.enabled);
  EXPECT_EQ(c.webcam_settings.border_color, "#FFFFFF");
  EXPECT_EQ(c.webcam_settings.anchor, "bottom-right");
  EXPECT_FLOAT_EQ(c.webcam_settings.scale_on_zoom, 0.7f);
  EXPECT_FALSE(c.zoom_settings.spring_on);
  EXPECT_EQ(c.zoom_settings.spring_stiffness, 200);
  EXPECT_EQ(c.zoom_settings.spring_damping, 40);
  EXPECT_FLOAT_EQ(c.zoom_settings.spring_mass, 2.25f);
  EXPECT_TRUE(c.cursor_settings.spring_on);
  EXPECT_EQ(c.cursor_settings.spring_stiffness, 470);
  EXPECT_EQ(c.cursor_settings.click_effect_type, 2);
  EXPECT_EQ(c.cursor_settings.click_r, 1);  // no colour digits: white
  EXPECT_EQ(c.cursor_settings.click_duration_ms, 500);
  EXPECT_FALSE(c.shortcut.enabled);
  EXPECT_FLOAT_EQ(c.shortcut.display_duration, 1.5f);
  EXPECT_TRUE(c.motion_blur.enabled);
  EXPECT_TRUE(c.motion_blur.cursor_on);
  EXPECT_FLOAT_EQ(c.padding, 0.08f);
  EXPECT_EQ(c.background_type, "wallpaper");
}

// A GIF's video is rendered at the GIF's own size and rate; any other output as it was asked for.
TEST(ExportOptions, GifRenderTarget) {
  struct Case {
    const char* path;
    ex::Size out;
    std::int32_t fps;
    ex::RenderTarget want;
  };
  const Case cases[] = {
      {"/a/clip.gif", {1920, 1080}, 60, {{1024, 576}, 24}},
      {"/a/clip.GIF", {3840, 2160}, 30, {{1024, 576}, 24}},
      {"/a/clip.gif", {1080, 1920}, 15, {{1024, 1820}, 15}},
      {"/a/clip.gif", {640, 360}, 24, {{640, 360}, 24}},
      {"/a/clip.mp4", {1920, 1080}, 60, {{1920, 1080}, 60}},
      {"/a/clip.gif.mp4", {3840, 2160}, 30, {{3840, 2160}, 30}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ex::render_target(c.path, c.out, c.fps), c.want) << c.path << " " << c.out.width << "x" << c.out.height;
  }
}

// The editor shows, for a document without motion blur settings, the record in this file; the export
// must write exactly that for such a document, and what the document says once it has settings.
TEST(ExporterInputs, MotionBlurWithoutSettingsIsTheEditorsDefault) {
  std::ifstream file(std::string(QUORVAN_SOURCE_DIR) + "/frontend/src/views/editor/export-motion-blur.json");
  ASSERT_TRUE(file) << "the editor's default motion blur file";
  std::stringstream text;
  text << file.rdbuf();
  auto parsed = json::parse(text.str());
  ASSERT_TRUE(parsed) << parsed.error();
  const json::Value& shown = *parsed;
  auto channel = [&](const char* key) { return shown.find(key); };
  ASSERT_TRUE(shown.find("enabled") && channel("cursor") && channel("screenMove") && channel("screenZoom"));

  struct Case {
    std::string name;
    std::optional<models::MotionBlurSettings> document;
    bool enabled, cursor, move, zoom;
    float cursor_i, move_i, zoom_i;
  };
  auto from_file = [&](const char* key, const char* field) { return channel(key)->find(field); };
  const Case cases[] = {
      {"none: the editor's default", std::nullopt, shown.find("enabled")->as_bool(),
       from_file("cursor", "enabled")->as_bool(), from_file("screenMove", "enabled")->as_bool(),
       from_file("screenZoom", "enabled")->as_bool(), float(from_file("cursor", "intensity")->as_number()),
       float(from_file("screenMove", "intensity")->as_number()),
       float(from_file("screenZoom", "intensity")->as_number())},
      {"switched off in the editor",
       models::MotionBlurSettings{false, {true, 0.5}, {true, 0.5}, {true, 0.5}}, false, true, true, true, 0.5f,
       0.5f, 0.5f},
      {"an empty object: the reader's defaults", models::MotionBlurSettings{}, false, false, false, false, 0.5f, 0.5f,
       0.5f},
      {"one channel of its own", models::MotionBlurSettings{true, {false, 0.5}, {true, 0.25}, {false, 1}}, true, false,
       true, false, 0.5f, 0.25f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ex::NativeExportRequest r;
    r.screen_path = "/s.mp4";
    r.output_path = "/o.mp4";
    r.motion_blur = c.document;
    const auto m = ex::export_config(r).motion_blur;
    EXPECT_EQ(m.enabled, c.enabled);
    EXPECT_EQ(m.cursor_on, c.cursor);
    EXPECT_EQ(m.screen_move_on, c.move);
    EXPECT_EQ(m.screen_zoom_on, c.zoom);
    EXPECT_FLOAT_EQ(m.cursor_intensity, c.cursor_i);
    EXPECT_FLOAT_EQ(m.screen_move_intensity, c.move_i);
    EXPECT_FLOAT_EQ(m.screen_zoom_intensity, c.zoom_i);
  }
  // The export's own default is the blur a new project gets: on, every channel at 0.5.
  EXPECT_TRUE(shown.find("enabled")->as_bool());
}

}  // namespace
