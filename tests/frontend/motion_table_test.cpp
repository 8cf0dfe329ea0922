// The numbers the editor's preview must reproduce, made by the export's own code: spring-smoothed
// cursor and zoom frame by frame, the video rectangle's layout, the output size and the click-group
// zoom keyframes. The table is checked in beside the page's code, which tests its port against it
// (frontend/src/views/editor/motion.test.ts); this test fails when the export's numbers move away from
// the table. QUORVAN_WRITE_MOTION_TABLE=1 writes the table anew.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/export.hpp"
#include "native-media/export/animation.hpp"
#include "native-media/export/overlays.hpp"
#include "native-media/renderer/renderer.hpp"

namespace {

namespace ex = quorvan::native_media::export_;
namespace mr = quorvan::native_media::renderer;
namespace cmd = quorvan::commands::export_;
namespace models = quorvan::models;

const std::string kTable = std::string(QUORVAN_SOURCE_DIR) + "/frontend/src/views/editor/motion-table.json";

std::string num(double v) { return fmt::format("{:.9g}", v); }

struct Scenario {
  std::string name;
  std::vector<ex::VexCursorData> samples;
  std::vector<ex::VexZoomKeyframe> keyframes;
  std::vector<ex::VexInputEvent> events;
  bool cursor_spring = true, zoom_spring = true;
  ex::VexSpringParams cursor{470, 70, 3}, zoom{200, 40, 2.25f};
  std::vector<double> times;  // seconds; a clip starts at the first
  bool with_clicks = true;
  float size = 1.5f;
};

std::vector<double> grid(double from, double to, double fps) {
  std::vector<double> t;
  for (int k = int(std::ceil(from * fps - 1e-6)); k / fps <= to + 1e-9; ++k) t.push_back(k / fps);
  return t;
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  {
    // The cursor sweeps across with a click, under a manual zoom that starts after half a second.
    Scenario s{.name = "sweep with a click under a fixed zoom"};
    for (int i = 0; i <= 40; ++i)
      s.samples.push_back({float(0.1 + 0.02 * i), float(0.2 + 0.012 * i), double(i * 50), i < 20 ? "arrow" : "pointingHand"});
    s.keyframes.push_back({"z1", 0.5, 1.2, 2.0f, 0.7f, 0.4f});
    s.events.push_back({.type = "mouseDown", .timestamp = 900, .x = 0.5f, .y = 0.4f});
    s.events.push_back({.type = "mouseUp", .timestamp = 1020, .x = 0.5f, .y = 0.4f});
    s.times = grid(0, 2.2, 60);
    out.push_back(std::move(s));
  }
  {
    // A zoom that follows the cursor (dead zone), the cursor resting and typing (opacity), at 30 fps.
    Scenario s{.name = "follow the cursor, rest and type"};
    for (int i = 0; i <= 30; ++i) {
      const double t = i * 100;
      const float x = i < 15 ? float(0.2 + 0.04 * i) : 0.8f;
      s.samples.push_back({x, float(0.5 + 0.01 * std::min(i, 15)), t, ""});
    }
    s.keyframes.push_back({"z2", 0.2, 2.5, 3.0f, -1, -1});
    s.events.push_back({.type = "keypress", .timestamp = 2200});
    s.events.push_back({.type = "keyDown", .timestamp = 2250});
    s.times = grid(0.1, 3.0, 30);
    out.push_back(std::move(s));
  }
  {
    // Uneven steps, one longer than 0.1 s; springs of the document's own; the zoom spring off.
    Scenario s{.name = "uneven steps with own springs, zoom spring off"};
    for (int i = 0; i <= 10; ++i) s.samples.push_back({float(0.9 - 0.07 * i), float(0.1 + 0.08 * i), double(i * 120), ""});
    s.keyframes.push_back({"z3", 0.0, 0.6, 1.8f, 0.2f, 0.8f});
    s.keyframes.push_back({"z4", 0.8, 0.4, 2.6f, -1, -1});
    s.cursor = {300, 30, 1.5f};
    s.zoom_spring = false;
    s.times = {0.0, 0.016, 0.05, 0.3, 0.31, 0.5, 0.52, 0.7, 0.85, 0.9, 1.0, 1.15, 1.2};
    out.push_back(std::move(s));
  }
  {
    // Cursor smoothing off: the raw curve.
    Scenario s{.name = "raw cursor"};
    for (int i = 0; i <= 8; ++i) s.samples.push_back({float(0.2 * (i % 5)), float(0.1 * i), double(i * 100), ""});
    s.cursor_spring = false;
    s.times = grid(0, 0.8, 60);
    out.push_back(std::move(s));
  }
  {
    // A take whose desktop gave no cursor: no cursor is drawn (opacity 0 on every frame), also with a
    // click and a zoom that follows the cursor.
    Scenario s{.name = "no cursor samples"};
    s.keyframes.push_back({"z5", 0.1, 0.5, 2.0f, -1, -1});
    s.events.push_back({.type = "mouseDown", .timestamp = 200, .x = 0.3f, .y = 0.3f});
    s.events.push_back({.type = "mouseUp", .timestamp = 260, .x = 0.3f, .y = 0.3f});
    s.times = grid(0, 0.8, 30);
    out.push_back(std::move(s));
  }
  return out;
}

std::string scenario_json(const Scenario& s) {
  ex::VexAnimation a(s.samples, s.keyframes, s.events);
  a.vex_anim_init();
  a.vex_anim_set_spring_config(s.cursor_spring, s.zoom_spring, s.cursor, s.zoom);
  a.vex_anim_begin_segment();
  std::ostringstream o;
  o << "    {\n      \"name\": \"" << s.name << "\",\n";
  o << "      \"cursorSpring\": " << (s.cursor_spring ? "true" : "false") << ", \"zoomSpring\": " << (s.zoom_spring ? "true" : "false") << ",\n";
  o << "      \"cursor\": [" << num(s.cursor.stiffness) << ", " << num(s.cursor.damping) << ", " << num(s.cursor.mass) << "], ";
  o << "\"zoom\": [" << num(s.zoom.stiffness) << ", " << num(s.zoom.damping) << ", " << num(s.zoom.mass) << "],\n";
  o << "      \"size\": " << num(s.size) << ", \"withClicks\": " << (s.with_clicks ? "true" : "false") << ",\n";
  o << "      \"samples\": [";
  for (std::size_t i = 0; i < s.samples.size(); ++i)
    o << (i ? ", " : "") << "[" << num(s.samples[i].x) << ", " << num(s.samples[i].y) << ", " << num(s.samples[i].timestamp) << ", \"" << s.samples[i].cursorType << "\"]";
  o << "],\n      \"keyframes\": [";
  for (std::size_t i = 0; i < s.keyframes.size(); ++i) {
    const auto& k = s.keyframes[i];
    o << (i ? ", " : "") << "[" << num(k.timestamp) << ", " << num(k.duration) << ", " << num(k.zoomLevel) << ", " << num(k.centerX) << ", " << num(k.centerY) << "]";
  }
  o << "],\n      \"events\": [";
  for (std::size_t i = 0; i < s.events.size(); ++i) o << (i ? ", " : "") << "[\"" << s.events[i].type << "\", " << num(s.events[i].timestamp) << "]";
  o << "],\n      \"frames\": [\n";
  for (std::size_t i = 0; i < s.times.size(); ++i) {
    const double t = s.times[i];
    const double t_ms = t * 1000;
    const float dt = a.vex_update_frame_timing(t, 1.0 / 60);
    a.vex_set_force_no_cursor_spring(false);
    ex::VexCursorState c;
    a.vex_get_cursor_at_time(c, s.with_clicks, t_ms, s.size);
    a.vex_apply_cursor_spring(&c, dt);
    c.clickScale = a.vex_apply_click_spring(dt);
    c.opacity = a.vex_get_cursor_opacity(t_ms, c.x, c.y);
    ex::VexZoomState z = a.vex_get_zoom_at_time(t, t_ms);
    z.level = a.vex_apply_zoom_level_spring(z.level, dt);
    a.vex_apply_zoom_center_spring(&z, c.x, c.y, dt);
    // t, x, y, clickScale, clicking, clickProgress, opacity, motion, kind, level, centre x, centre y
    o << "        [" << num(t) << ", " << num(c.x) << ", " << num(c.y) << ", " << num(c.clickScale) << ", " << (c.clicking ? 1 : 0) << ", "
      << num(c.clickProgress) << ", " << num(c.opacity) << ", " << num(c.motion) << ", \"" << c.cursorType << "\", " << num(z.level) << ", "
      << num(z.centerX) << ", " << num(z.centerY) << "]" << (i + 1 < s.times.size() ? "," : "") << "\n";
  }
  o << "      ]\n    }";
  return o.str();
}

std::string layouts_json() {
  struct L {
    float W, H, padding, cw, ch;
    bool zoomed;
    float level, cx, cy;
  };
  const L cases[] = {
      {1920, 1080, 0.1f, 1680, 1050, false, 1, 0.5f, 0.5f}, {1920, 1080, 0.08f, 1920, 1080, false, 1, 0.5f, 0.5f},
      {1920, 1080, 0.08f, 1920, 1080, true, 2, 0.5f, 0.5f},  {1920, 1080, 0.08f, 1920, 1080, true, 2, 0.0f, 0.0f},
      {1920, 1080, 0.08f, 1920, 1080, true, 2.5f, 0.9f, 0.2f}, {1080, 1920, 0.05f, 1920, 1080, true, 1.6f, 0.3f, 0.7f},
      {640, 360, 0.0f, 640, 360, true, 3, 1.0f, 1.0f},       {1280, 1280, 0.12f, 1600, 1000, false, 1, 0.5f, 0.5f},
      {852, 480, 0.3f, 300, 700, true, 1.2f, 0.4f, 0.6f},
  };
  std::ostringstream o;
  o << "  \"layouts\": [\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const L& c = cases[i];
    ex::VexZoomState z{c.level, c.cx, c.cy};
    auto l = mr::mr_compute_video_layout(c.W, c.H, c.padding, c.cw, c.ch, c.zoomed ? &z : nullptr);
    o << "    [[" << num(c.W) << ", " << num(c.H) << ", " << num(c.padding) << ", " << num(c.cw) << ", " << num(c.ch) << ", "
      << (c.zoomed ? "[" + num(c.level) + ", " + num(c.cx) + ", " + num(c.cy) + "]" : std::string("null")) << "], ["
      << num(l.originX) << ", " << num(l.originY) << ", " << num(l.width) << ", " << num(l.height) << "]]" << (i + 1 < std::size(cases) ? "," : "") << "\n";
  }
  o << "  ]";
  return o.str();
}

std::string sizes_json() {
  struct S {
    const char* resolution;  // "" for none
    std::uint32_t w, h;
    models::AspectRatio aspect;
    const char* aspect_text;
    std::uint32_t fw, fh;  // 0: no device frame
  };
  using A = models::AspectRatio;
  const S cases[] = {
      {"1080p", 2560, 1440, A::Auto, "auto", 0, 0},  {"480p", 1920, 1080, A::R16x9, "16:9", 0, 0},
      {"1080p", 1920, 1080, A::R9x16, "9:16", 0, 0}, {"4k", 1920, 1080, A::R1x1, "1:1", 0, 0},
      {"", 1001, 701, A::Auto, "auto", 0, 0},        {"", 1001, 701, A::R1x1, "1:1", 0, 0},
      {"1080p", 1920, 1080, A::R4x3, "4:3", 1000, 2000}, {"720p", 1366, 768, A::R4x5, "4:5", 0, 0},
      {"1440p", 1366, 768, A::R3x4, "3:4", 0, 0},
  };
  std::ostringstream o;
  o << "  \"outputSizes\": [\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const S& c = cases[i];
    std::optional<std::string> res;
    if (*c.resolution) res = c.resolution;
    std::optional<cmd::Size> frame;
    if (c.fw) frame = cmd::Size{c.fw, c.fh};
    auto size = cmd::output_size(cmd::base_size(res, c.w, c.h), frame, c.aspect);
    o << "    [[" << (*c.resolution ? fmt::format("\"{}\"", c.resolution) : std::string("null")) << ", " << c.w << ", " << c.h << ", \""
      << c.aspect_text << "\", " << (c.fw ? fmt::format("[{}, {}]", c.fw, c.fh) : std::string("null")) << "], [" << size.width << ", "
      << size.height << "]]" << (i + 1 < std::size(cases) ? "," : "") << "\n";
  }
  o << "  ]";
  return o.str();
}

std::string zooms_json() {
  using T = models::InputEventType;
  struct Z {
    const char* name;
    std::vector<std::tuple<T, std::uint64_t, double, double>> events;
    std::uint32_t fps;
    double duration, w, h;
  };
  const Z cases[] = {
      {"one click", {{T::MouseDown, 1000, 0.5, 0.5}, {T::MouseUp, 1080, 0.5, 0.5}}, 60, 10, 1920, 1080},
      {"two clicks 2842 ms apart", {{T::MouseDown, 1000, 0.1, 0.1}, {T::MouseDown, 3842, 0.9, 0.9}}, 60, 10, 1920, 1080},
      {"two clicks 2843 ms apart", {{T::MouseDown, 1000, 0.1, 0.1}, {T::MouseDown, 3843, 0.9, 0.9}}, 60, 10, 1920, 1080},
      {"near the end", {{T::MouseDown, 2000, 0.5, 0.5}, {T::MouseDown, 1699, 0.5, 0.5}}, 60, 2.5, 1920, 1080},
      {"shortest", {{T::MouseDown, 0, 0.5, 0.5}}, 60, 0.801, 1920, 1080},
      {"too short", {{T::MouseDown, 100, 0.5, 0.5}}, 60, 0.8, 1920, 1080},
      {"far drag left out",
       {{T::MouseDown, 500, 0.1, 0.1}, {T::MouseUp, 560, 0.1, 0.1}, {T::MouseDown, 4000, 0.9, 0.9}, {T::MouseUp, 4100, 0.1, 0.1},
        {T::MouseDown, 9000, 0.12, 0.12}, {T::MouseUp, 9050, 0.12, 0.12}},
       30, 20, 1920, 1080},
      {"pixels, keys ignored", {{T::Keypress, 300, 0, 0}, {T::MouseDown, 1200, 800, 600}, {T::MouseUp, 1300, 810, 600}, {T::KeyDown, 5000, 0, 0}}, 24, 12, 0, 0},
  };
  const char* names[] = {"mouseDown", "mouseUp", "keypress", "keyDown", "keyUp"};
  std::ostringstream o;
  o << "  \"zoomGeneration\": [\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Z& c = cases[i];
    std::vector<models::InputEvent> events;
    for (auto [t, ms, x, y] : c.events) {
      models::InputEvent e;
      e.type = t;
      e.timestamp = ms;
      e.x = x;
      e.y = y;
      events.push_back(e);
    }
    auto ks = cmd::resolve_zoom_keyframes(true, {}, events, c.fps, c.duration, c.w, c.h, "table");
    o << "    {\"name\": \"" << c.name << "\", \"fps\": " << c.fps << ", \"duration\": " << num(c.duration) << ", \"width\": " << num(c.w)
      << ", \"height\": " << num(c.h) << ",\n     \"events\": [";
    for (std::size_t k = 0; k < events.size(); ++k)
      o << (k ? ", " : "") << "[\"" << names[int(events[k].type)] << "\", " << events[k].timestamp << ", " << num(events[k].x) << ", " << num(events[k].y) << "]";
    o << "],\n     \"keyframes\": [";
    for (std::size_t k = 0; k < ks.size(); ++k) o << (k ? ", " : "") << "[" << num(ks[k].timestamp) << ", " << num(ks[k].duration) << ", " << num(ks[k].zoom_level) << "]";
    o << "]}" << (i + 1 < std::size(cases) ? "," : "") << "\n";
  }
  o << "  ]";
  return o.str();
}

// The pressed-shortcut overlay frame by frame: key events as the input tap records them ("keyDown" and
// "keyUp"), an older take's "keypress", presses without a shortcut (Shift alone, none held), under the
// default settings and under others.
std::string shortcuts_json() {
  auto key = [](const char* type, double ms, bool command, bool control, bool option, bool shift) {
    ex::VexInputEvent e;
    e.type = type;
    e.timestamp = ms;
    e.hasCommand = command;
    e.hasControl = control;
    e.hasOption = option;
    e.hasShift = shift;
    return e;
  };
  const std::vector<ex::VexInputEvent> events = {
      key("mouseDown", 200, false, true, false, false), key("keyDown", 500, false, false, false, true),
      key("keyDown", 1000, false, true, false, false),  key("keyUp", 1080, false, true, false, false),
      key("keyDown", 1900, false, false, false, false), key("keypress", 3000, true, false, false, true),
      key("keyDown", 3300, false, false, true, false),  key("keyDown", 3400, false, true, false, true),
      key("keyUp", 3500, false, true, false, true),
  };
  struct Settings {
    float duration, opacity;
    std::int32_t position;
  };
  const Settings settings[] = {{0, 0, 0}, {1.0f, 0.5f, 3}};
  const char* names[] = {"mouseDown", "keyDown", "keyDown", "keyUp", "keyDown",
                         "keypress",  "keyDown", "keyDown", "keyUp"};
  std::ostringstream o;
  o << "  \"shortcuts\": {\n    \"events\": [";
  for (std::size_t k = 0; k < events.size(); ++k) {
    const auto& e = events[k];
    o << (k ? ", " : "") << "[\"" << names[k] << "\", " << e.timestamp << ", " << e.hasCommand << ", " << e.hasControl
      << ", " << e.hasOption << ", " << e.hasShift << "]";
  }
  o << "],\n    \"cases\": [";
  for (std::size_t i = 0; i < std::size(settings); ++i) {
    ex::VexShortcutSettings s;
    s.enabled = true;
    s.display_duration = settings[i].duration;
    s.opacity = settings[i].opacity;
    s.position = settings[i].position;
    o << (i ? ",\n      " : "\n      ") << "{\"duration\": " << num(s.display_duration)
      << ", \"opacity\": " << num(s.opacity) << ", \"position\": " << s.position << ", \"frames\": [";
    int n = 0;
    for (int step = 0; step <= 100; ++step) {
      const double t = step / 20.0;  // read back as the same number
      auto sc = ex::shortcut_at(s, events, t);
      o << (n++ ? ", " : "") << "[" << num(t) << ", " << num(sc.opacity) << ", " << sc.hasCommand << ", "
        << sc.hasControl << ", " << sc.hasOption << ", " << sc.hasShift << "]";
    }
    o << "]}";
  }
  o << "\n    ]\n  }";
  return o.str();
}

std::string table() {
  std::ostringstream o;
  o << "{\n  \"scenarios\": [\n";
  const auto all = scenarios();
  for (std::size_t i = 0; i < all.size(); ++i) o << scenario_json(all[i]) << (i + 1 < all.size() ? ",\n" : "\n");
  o << "  ],\n"
    << layouts_json() << ",\n"
    << sizes_json() << ",\n"
    << zooms_json() << ",\n"
    << shortcuts_json() << "\n}\n";
  return o.str();
}

TEST(MotionTable, TheCheckedInTableIsWhatTheExportComputes) {
  const std::string now = table();
  if (const char* w = std::getenv("QUORVAN_WRITE_MOTION_TABLE"); w && std::string(w) == "1") {
    std::ofstream(kTable, std::ios::binary) << now;
    GTEST_SKIP() << "wrote " << kTable;
  }
  std::ifstream f(kTable, std::ios::binary);
  ASSERT_TRUE(f) << kTable << " is missing; run this test with QUORVAN_WRITE_MOTION_TABLE=1";
  const std::string stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, now) << "the export's numbers changed: check the preview's port, then write the table again";
}

}  // namespace
