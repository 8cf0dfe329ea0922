// The input commands through the command table, under a private X server driven by xdotool: the
// events that stop_input_tracking answers, the click and key files the input recorder writes while it
// records, the bounds argument, window bounds and the pointer position.
#include "commands/input.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_table.hpp"
#include "core/state.hpp"
#include "display/test_windows.hpp"
#include "input/x_input.hpp"
#include "base/json/value.hpp"
#include "native-media/input_recorder/input_recorder.hpp"
#include "native-media/pause/pause_flag.hpp"

namespace json = quorvan::json;
namespace fs = std::filesystem;
using quorvan::core::Answer;
using quorvan::core::CommandTable;
using quorvan::core::InputTrackerState;
using quorvan::core::States;
using quorvan::commands::input::Tracker;
using quorvan::testing::wait_until;
using quorvan::testing::xdotool;

using namespace quorvan::native_media::input_recorder;
using quorvan::native_media::pause::rc_exchange_paused;
using quorvan::native_media::pause::rc_is_paused;
namespace {

class InputCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    X_TEST_SETUP();
    quorvan::commands::register_input_commands(table_);
    tracker_state_ = std::make_shared<InputTrackerState>();
    states_.put(tracker_state_);
  }
  void TearDown() override {
    Tracker::instance().stop_tracking();
    if (ir_is_recording()) ir_stop_recording();
    rc_exchange_paused(false);
  }

  Answer call(std::string_view name, std::string_view args = "{}") {
    const auto* def = table_.find(name);
    if (!def) return quorvan::fail(std::string("no command ") + std::string(name));
    auto payload = json::parse(args);
    if (!payload) return quorvan::fail("bad test arguments: " + payload.error());
    return def->invoke(quorvan::core::Payload{*payload}, states_);
  }
  json::Value answer(std::string_view name, std::string_view args = "{}") {
    auto a = call(name, args);
    EXPECT_TRUE(a.has_value()) << name << ": " << (a ? "" : a.error());
    if (!a) return {};
    auto v = json::parse(*a);
    EXPECT_TRUE(v.has_value());
    return v ? *v : json::Value{};
  }
  void start(std::string_view args = "{}") {
    auto a = call("start_input_tracking", args);
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_EQ(*a, "true");
  }
  // Waits until the tracker holds n events.
  bool wait_events(std::size_t n) {
    return wait_until([&] { return Tracker::instance().event_count() >= n; });
  }
  json::Array stop() {
    auto v = answer("stop_input_tracking");
    EXPECT_TRUE(v.is_array());
    return v.is_array() ? v.as_array() : json::Array{};
  }

  CommandTable table_;
  States states_;
  std::shared_ptr<InputTrackerState> tracker_state_;
};

double num(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_number() ? m->as_number() : std::nan("");
}
std::string text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m) return "<absent>";
  if (m->is_null()) return "<null>";
  return m->is_string() ? m->as_string() : "<not text>";
}
bool flag(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_bool() && m->as_bool();
}

// xdotool's words for pressing a chord such as "ctrl+shift+Return" with the modifiers held until the key is
// released, so that its release carries them too (xdotool's own "key" lets them go first).
std::vector<std::string> chord(const std::string& keys) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    auto plus = keys.find('+', from);
    parts.push_back(keys.substr(from, plus - from));
    if (plus == std::string::npos) break;
    from = plus + 1;
  }
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), {"keydown", p});
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out.insert(out.end(), {"keyup", *it});
  return out;
}
std::vector<std::string> chords(std::initializer_list<std::string> list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    auto words = chord(c);
    out.insert(out.end(), words.begin(), words.end());
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(InputCommands, ClicksAreFractionsOfTheBoundsClampedToThemAndComeInPairs) {
  start(R"({"bounds":{"x":100,"y":50,"width":800,"height":400}})");
  EXPECT_TRUE(tracker_state_->is_tracking());
  struct Row {
    int x, y;
    const char* button;
    double fx, fy;
  };
  const std::vector<Row> rows = {
      {100, 50, "1", 0, 0},          // the bounds' origin
      {500, 250, "3", 0.5, 0.5},     // right button: the same event types
      {1500, 20, "1", 1, 0},         // outside: clamped on each axis
      {20, 1000, "1", 0, 1},
      {900, 450, "3", 1, 1},         // the far corner
  };
  std::vector<std::string> args;
  for (const auto& r : rows) {
    for (std::string a : {std::string("mousemove"), std::to_string(r.x), std::to_string(r.y), std::string("click"),
                          std::string(r.button)}) {
      args.push_back(a);
    }
  }
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(xdotool(args));
  ASSERT_TRUE(wait_events(2 * rows.size()));
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  auto raw = call("stop_input_tracking");
  ASSERT_TRUE(raw.has_value());
  // The compact list, members in the record's order.
  EXPECT_EQ(raw->rfind(R"([{"type":"mouseDown","timestamp":)", 0), 0u) << *raw;
  EXPECT_NE(raw->find(R"("character":null,"hasCommand":false,"hasControl":false,"hasOption":false,"hasShift":false,"isARepeat":false})"),
            std::string::npos);
  EXPECT_FALSE(tracker_state_->is_tracking());
  auto events = json::parse(*raw)->as_array();
  ASSERT_EQ(events.size(), 2 * rows.size());
  double last = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = events[i];
    const Row& r = rows[i / 2];
    EXPECT_EQ(text(e, "type"), i % 2 ? "mouseUp" : "mouseDown");
    EXPECT_DOUBLE_EQ(num(e, "x"), r.fx);
    EXPECT_DOUBLE_EQ(num(e, "y"), r.fy);
    EXPECT_EQ(text(e, "character"), "<null>");
    EXPECT_TRUE(e.find("timestamp")->is_integer());
    EXPECT_GE(num(e, "timestamp"), last);
    last = num(e, "timestamp");
  }
  // Counted from the start of tracking, which came before the first click.
  EXPECT_LE(last, elapsed_ms + 1000);
}

TEST_F(InputCommands, KeysGiveNamesOrRaisedCharactersWithTheirFlagsAndTextlessKeysNeedAModifier) {
  start(R"({"bounds":{"x":100,"y":50,"width":800,"height":400}})");
  struct Row {
    const char* chord;
    std::optional<std::string> character;  // none: the key is dropped
    bool command, control, option, shift;
    bool kept = true;
  };
  const std::vector<Row> rows = {
      {"a", "A", false, false, false, false},
      {"shift+a", "A", false, false, false, true},  // only hasShift tells the two apart
      {"super+space", "Space", true, false, false, false},
      {"ctrl+shift+Return", "Return", false, true, false, true},
      {"alt+Left", "\u2190", false, false, true, false},
      {"Right", "\u2192", false, false, false, false},
      {"Down", "\u2193", false, false, false, false},
      {"Up", "\u2191", false, false, false, false},
      {"BackSpace", "Delete", false, false, false, false},
      {"Delete", "Delete", false, false, false, false},
      {"Tab", "Tab", false, false, false, false},
      {"Escape", "Escape", false, false, false, false},
      {"F3", "F3", false, false, false, false},
      {"F11", "F11", false, false, false, false},
      {"Home", "Home", false, false, false, false},
      {"End", "End", false, false, false, false},
      {"Prior", "PageUp", false, false, false, false},
      {"Next", "PageDown", false, false, false, false},
      {"shift+1", "!", false, false, false, true},
      {"shift+Insert", std::nullopt, false, false, false, true, false},  // Shift alone does not keep it
      {"Insert", std::nullopt, false, false, false, false, false},
      {"super+Insert", std::nullopt, true, false, false, false},  // kept without a character
      // With Ctrl the keyboard map types a control character; the key is its letter.
      {"ctrl+c", "C", false, true, false, false},
      {"ctrl+a", "A", false, true, false, false},
      {"ctrl+shift+s", "S", false, true, false, true},
  };
  std::vector<std::string> args;
  for (const auto& r : rows) {
    auto words = chord(r.chord);
    args.insert(args.end(), words.begin(), words.end());
  }
  args.insert(args.end(), {"key", "z"});  // the last one: its release tells that all have arrived
  ASSERT_TRUE(xdotool(args));
  std::size_t kept = 2;
  for (const auto& r : rows) kept += r.kept ? 2 : 0;
  ASSERT_TRUE(wait_events(kept)) << quorvan::models::serialize_input_events(Tracker::instance().snapshot());
  auto events = stop();
  ASSERT_EQ(events.size(), kept);
  std::size_t i = 0;
  for (const auto& r : rows) {
    if (!r.kept) continue;
    for (const char* type : {"keyDown", "keyUp"}) {
      SCOPED_TRACE(std::string(r.chord) + " " + type);
      const auto& e = events[i++];
      EXPECT_EQ(text(e, "type"), type);
      EXPECT_EQ(text(e, "character"), r.character ? *r.character : "<null>");
      EXPECT_EQ(flag(e, "hasCommand"), r.command);
      EXPECT_EQ(flag(e, "hasControl"), r.control);
      EXPECT_EQ(flag(e, "hasOption"), r.option);
      EXPECT_EQ(flag(e, "hasShift"), r.shift);
      EXPECT_FALSE(flag(e, "isARepeat"));
      // A key has the point (0, 0), here left of and above the bounds.
      EXPECT_EQ(num(e, "x"), 0);
      EXPECT_EQ(num(e, "y"), 0);
    }
  }
  EXPECT_EQ(text(events[i], "character"), "Z");
}

TEST_F(InputCommands, AHeldKeyRepeatsAndKeysSitAtTheOriginMeasuredFromBoundsLeftAndAbove) {
  // Bounds on a display left of and above the main one: (0, 0) lies inside them.
  start(R"({"bounds":[-960,-540,1920,1080]})");
  ASSERT_TRUE(xdotool({"keydown", "b", "sleep", "1.2", "keyup", "b", "key", "z"}));
  ASSERT_TRUE(wait_until([] {
    auto now = Tracker::instance().snapshot();
    return !now.empty() && now.back().character == "Z" && now.back().type == quorvan::models::InputEventType::KeyUp;
  }));
  auto events = stop();
  ASSERT_GE(events.size(), 5u);
  // b down, its repeats, b up, then z down and up.
  std::size_t up = 0;
  while (up < events.size() && text(events[up], "type") != "keyUp") ++up;
  ASSERT_LT(up, events.size());
  ASSERT_GE(up, 2u);
  for (std::size_t i = 0; i <= up; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text(events[i], "character"), "B");
    EXPECT_EQ(flag(events[i], "isARepeat"), i > 0 && i < up);
    EXPECT_DOUBLE_EQ(num(events[i], "x"), 0.5);
    EXPECT_DOUBLE_EQ(num(events[i], "y"), 0.5);
  }
}

TEST_F(InputCommands, OneTrackingRunAtATimeAndEachRunHasItsOwnEvents) {
  // A stop without a start answers the empty list and clears the flag.
  tracker_state_->set_tracking(true);
  EXPECT_EQ(*call("stop_input_tracking"), "[]");
  EXPECT_FALSE(tracker_state_->is_tracking());

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    start();
    auto again = call("start_input_tracking", R"({"bounds":{"x":0,"y":0,"width":10,"height":10}})");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Already tracking input");
    ASSERT_TRUE(xdotool({"mousemove", "960", "540", "click", "1"}));
    ASSERT_TRUE(wait_events(2));
    auto events = stop();
    // Once per run, measured against the main display (no bounds given), and not the refused bounds.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_DOUBLE_EQ(num(events[0], "x"), 0.5);
    EXPECT_DOUBLE_EQ(num(events[0], "y"), 0.5);
  }
}

TEST_F(InputCommands, TheBoundsArgumentIsAnObjectOrFourNumbersOrNothing) {
  struct Row {
    const char* args;
    std::optional<std::string> error;  // none: starts, and a click at (480, 270) gives fx, fy
    double fx = 0, fy = 0;
  };
  const std::vector<Row> rows = {
      {R"({"bounds":{"x":0,"y":0,"width":960,"height":540,"scale":2}})", std::nullopt, 0.5, 0.5},
      {R"({"bounds":[0,0,1920,1080]})", std::nullopt, 0.25, 0.25},
      {R"({"bounds":null})", std::nullopt, 0.25, 0.25},
      {R"({"bounds":{"x":0.5,"y":0,"width":959,"height":1080}})", std::nullopt, 0.5, 0.25},
      {R"({"bounds":{"x":1,"y":2,"width":3}})",
       "invalid args `bounds` for command `start_input_tracking`: missing field `height`"},
      {R"({"bounds":[1,2,3]})",
       "invalid args `bounds` for command `start_input_tracking`: invalid length 3, expected struct WindowBounds with 4 elements"},
      {R"({"bounds":[1,2,3,4,5]})",
       "invalid args `bounds` for command `start_input_tracking`: invalid length 5, expected 4 elements in sequence"},
      {R"({"bounds":"wide"})",
       "invalid args `bounds` for command `start_input_tracking`: invalid type: string \"wide\", expected struct WindowBounds"},
      {R"({"bounds":{"x":"1","y":2,"width":3,"height":4}})",
       "invalid args `bounds` for command `start_input_tracking`: invalid type: string \"1\", expected f64"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    auto a = call("start_input_tracking", r.args);
    if (r.error) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error(), *r.error);
      EXPECT_FALSE(tracker_state_->is_tracking());
      EXPECT_FALSE(Tracker::instance().running());
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(xdotool({"mousemove", "480", "270", "click", "1"}));
    ASSERT_TRUE(wait_events(2));
    auto events = stop();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_DOUBLE_EQ(num(events[0], "x"), r.fx);
    EXPECT_DOUBLE_EQ(num(events[0], "y"), r.fy);
  }
}

TEST_F(InputCommands, WithoutAnEventSourceTrackingDoesNotStart) {
  quorvan::testing::ScopedEnv env;
  env.set("DISPLAY", quorvan::testing::dead_display());
  auto a = call("start_input_tracking", "{}");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "Accessibility permission not granted");
  EXPECT_FALSE(tracker_state_->is_tracking());
  EXPECT_FALSE(Tracker::instance().running());
  EXPECT_EQ(*call("stop_input_tracking"), "[]");
}

TEST_F(InputCommands, TheRecorderGetsTheEventsOfItsRecordingButNotThoseWhilePaused) {
  const fs::path dir = fs::temp_directory_path() / ("quorvan-input-rec-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  start(R"({"bounds":{"x":0,"y":0,"width":1920,"height":1080}})");

  // Before the recording: in the list only.
  ASSERT_TRUE(xdotool({"mousemove", "50", "60", "click", "1"}));
  ASSERT_TRUE(wait_events(2));
  ASSERT_TRUE(ir_start_recording(dir));
  auto words = chords({"shift+a", "super+space"});
  words.insert(words.begin(), {"mousemove", "640", "360", "click", "3"});
  ASSERT_TRUE(xdotool(words));
  ASSERT_TRUE(wait_events(8));
  // While paused: in the list only.
  rc_exchange_paused(true);
  ASSERT_TRUE(xdotool({"mousemove", "70", "80", "click", "1", "key", "x"}));
  ASSERT_TRUE(wait_events(12));
  rc_exchange_paused(false);
  ASSERT_TRUE(xdotool(chords({"ctrl+Return"})));
  ASSERT_TRUE(wait_events(14));
  ASSERT_TRUE(ir_stop_recording());
  // After the recording: in the list only.
  ASSERT_TRUE(xdotool({"mousemove", "90", "90", "click", "1"}));
  ASSERT_TRUE(wait_events(16));
  auto events = stop();
  ASSERT_EQ(events.size(), 16u);

  auto clicks = json::parse(read_file(dir / "mouseclicks.json"));
  ASSERT_TRUE(clicks.has_value());
  ASSERT_TRUE(clicks->is_array());
  ASSERT_EQ(clicks->as_array().size(), 2u);
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& c = clicks->as_array()[i];
    EXPECT_EQ(text(c, "type"), i ? "mouseUp" : "mouseDown");
    EXPECT_EQ(text(c, "button"), "right");
    // The location itself, not the fraction.
    EXPECT_EQ(num(c, "x"), 640);
    EXPECT_EQ(num(c, "y"), 360);
    // The same time as the answered event, before truncation.
    EXPECT_EQ(std::floor(num(c, "processTimeMs")), num(events[2 + i], "timestamp"));
    EXPECT_LE(num(c, "unixTimeMs"), static_cast<double>(now_ms));
    EXPECT_GT(num(c, "unixTimeMs"), static_cast<double>(now_ms - 120000));
  }

  auto keys = json::parse(read_file(dir / "keystrokes.json"));
  ASSERT_TRUE(keys.has_value());
  ASSERT_TRUE(keys->is_array());
  struct Want {
    const char* type;
    const char* character;
    std::vector<std::string> modifiers;
  };
  const std::vector<Want> want = {{"keyDown", "A", {"shift"}},        {"keyUp", "A", {"shift"}},
                                  {"keyDown", "Space", {"command"}},  {"keyUp", "Space", {"command"}},
                                  {"keyDown", "Return", {"control"}}, {"keyUp", "Return", {"control"}}};
  ASSERT_EQ(keys->as_array().size(), want.size()) << read_file(dir / "keystrokes.json");
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& k = keys->as_array()[i];
    EXPECT_EQ(text(k, "type"), want[i].type);
    EXPECT_EQ(text(k, "character"), want[i].character);
    EXPECT_FALSE(flag(k, "isARepeat"));
    std::vector<std::string> mods;
    for (const auto& m : k.find("activeModifiers")->as_array()) mods.push_back(m.as_string());
    EXPECT_EQ(mods, want[i].modifiers);
  }
  fs::remove_all(dir);
}

TEST_F(InputCommands, WindowBoundsByKindOfSource) {
  quorvan::testing::TestWindows wins({"title=Bounds,x=120,y=80,w=400,h=300,color=336699"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  const std::string window_id = "window:" + std::to_string(wins.id(0)) + ":0";
  struct Row {
    std::string id;
    std::string answer;  // the compact answer, or the error text after "error: "
  };
  const std::vector<Row> rows = {
      {"screen:1:0", R"({"x":0.0,"y":0.0,"width":1920.0,"height":1080.0})"},
      {"screen:987654:0", R"({"x":0.0,"y":0.0,"width":1920.0,"height":1080.0})"},
      {window_id, R"({"x":120.0,"y":80.0,"width":400.0,"height":300.0})"},
      {"window:abc:0", "error: Invalid window ID"},
      {"window::0", "error: Invalid window ID"},
      {"window:-5:0", "error: Invalid window ID"},
      {"window:4294967296:0", "error: Invalid window ID"},
      {"window:4294967295:0", "error: Window not found"},
      {"area:1:0", "null"},
      {"iphone:1234", "null"},
      {"screen", "null"},  // shorter than 7 characters
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    auto a = call("get_window_bounds", fmt::format(R"({{"sourceId":{}}})", json::quote(r.id)));
    if (r.answer.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error(), r.answer.substr(7));
    } else {
      ASSERT_TRUE(a.has_value()) << a.error();
      EXPECT_EQ(*a, r.answer);
    }
  }
}

TEST_F(InputCommands, AWindowThatHasGoneIsNotFound) {
  std::string id;
  {
    quorvan::testing::TestWindows wins({"title=Brief,x=10,y=10,w=50,h=50"});
    ASSERT_TRUE(wins.ok()) << wins.error();
    id = "window:" + std::to_string(wins.id(0)) + ":0";
    ASSERT_TRUE(call("get_window_bounds", fmt::format(R"({{"sourceId":"{}"}})", id)).has_value());
  }
  // The helper has ended; its window goes with its connection.
  EXPECT_TRUE(wait_until([&] {
    auto a = call("get_window_bounds", fmt::format(R"({{"sourceId":"{}"}})", id));
    return !a && a.error() == "Window not found";
  }));
}

TEST_F(InputCommands, CursorPositionFollowsThePointer) {
  for (auto [x, y] : {std::pair{321, 123}, std::pair{0, 0}, std::pair{1919, 1079}}) {
    SCOPED_TRACE(x);
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y)}));
    auto v = answer("get_cursor_position");
    EXPECT_EQ(num(v, "x"), x);
    EXPECT_EQ(num(v, "y"), y);
  }
}

}  // namespace
