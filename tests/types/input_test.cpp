// Cursor kinds by name, the compact list of input events and the pause-interval member.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "types/input.hpp"

namespace quorvan::models {
namespace {

TEST(CursorType, NamesMapBothWays) {
  ASSERT_EQ(kCursorTypeNames.size(), 39u);
  for (std::size_t i = 0; i < kCursorTypeNames.size(); ++i) {
    SCOPED_TRACE(kCursorTypeNames[i]);
    const auto type = cursor_type_from_name(kCursorTypeNames[i]);
    EXPECT_EQ(static_cast<std::size_t>(type), i);
    EXPECT_EQ(cursor_type_name(type), kCursorTypeNames[i]);
  }
}

TEST(CursorType, FromName) {
  struct Case {
    std::string name;
    CursorType type;
  };
  const std::vector<Case> cases{
      {"arrow", CursorType::Arrow},
      {"iBeam", CursorType::IBeam},
      {"IBeam", CursorType::Arrow},
      {"ibeam", CursorType::Arrow},
      {" iBeam", CursorType::Arrow},
      {"iBeam ", CursorType::Arrow},
      {"", CursorType::Arrow},
      {std::string("iBeam\0", 6), CursorType::Arrow},
      {"pointingHand", CursorType::PointingHand},
      {"windowResizeNorthEastSouthWest", CursorType::WindowResizeNorthEastSouthWest},
      {"windowResizeNorthWestSouthEast", CursorType::WindowResizeNorthWestSouthEast},
      {"zoomOut", CursorType::ZoomOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cursor_type_from_name(c.name), c.type);
  }
  EXPECT_EQ(static_cast<int>(CursorType::WindowResizeNorthEastSouthWest), 35);
  EXPECT_EQ(static_cast<int>(CursorType::WindowResizeNorthWestSouthEast), 36);
  EXPECT_EQ(static_cast<int>(CursorType::ZoomOut), 38);
  EXPECT_EQ(cursor_type_name(CursorType::ZoomOut), "zoomOut");
}

TEST(CursorSample, JsonForm) {
  const std::vector<CursorSample> samples{
      {.x = 0.25, .y = 1, .timestamp = 40, .cursor_type = CursorType::IBeam},
      {.x = 0, .y = 0, .timestamp = 0, .cursor_type = CursorType::ZoomOut},
  };
  EXPECT_EQ(json::to_compact(samples),
            R"([{"x":0.25,"y":1.0,"timestamp":40,"cursorType":"iBeam"},)"
            R"({"x":0.0,"y":0.0,"timestamp":0,"cursorType":"zoomOut"}])");
  struct Case {
    const char* name;
    std::string text;
    CursorType type;
    std::string error;
  };
  const std::vector<Case> cases{
      {"a name", R"({"x":0,"y":0,"timestamp":1,"cursorType":"pointingHand"})", CursorType::PointingHand, ""},
      {"a name outside the table is arrow", R"({"x":0,"y":0,"timestamp":1,"cursorType":"IBeam"})", CursorType::Arrow,
       ""},
      {"the empty name is arrow", R"({"x":0,"y":0,"timestamp":1,"cursorType":""})", CursorType::Arrow, ""},
      {"a kind is a text", R"({"x":0,"y":0,"timestamp":1,"cursorType":1})", CursorType::Arrow,
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value());
    auto r = json::from_value<CursorSample>(*v);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->cursor_type, c.type);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(InputEvents, CompactList) {
  InputEvent click{.type = InputEventType::MouseDown, .timestamp = 1500, .x = 0.5, .y = 0.5};
  InputEvent key{.type = InputEventType::KeyDown,
                 .timestamp = 18446744073709551615ull,
                 .x = 0,
                 .y = 1,
                 .character = "\"",
                 .has_command = true,
                 .has_shift = true,
                 .is_a_repeat = true};
  InputEvent off_bounds{.type = InputEventType::MouseUp,
                        .x = std::numeric_limits<double>::quiet_NaN(),
                        .y = -std::numeric_limits<double>::infinity()};
  InputEvent typed{.type = InputEventType::Keypress, .character = "é\t"};
  InputEvent released{.type = InputEventType::KeyUp, .character = "", .has_control = true, .has_option = true};
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    std::string text;
  };
  const std::vector<Case> cases{
      {"none", {}, "[]"},
      {"a click in the middle",
       {click},
       R"([{"type":"mouseDown","timestamp":1500,"x":0.5,"y":0.5,"character":null,"hasCommand":false,)"
       R"("hasControl":false,"hasOption":false,"hasShift":false,"isARepeat":false}])"},
      {"a key whose character is a quote",
       {key},
       R"([{"type":"keyDown","timestamp":18446744073709551615,"x":0.0,"y":1.0,"character":"\"","hasCommand":true,)"
       R"("hasControl":false,"hasOption":false,"hasShift":true,"isARepeat":true}])"},
      {"non-finite positions are null",
       {off_bounds},
       R"([{"type":"mouseUp","timestamp":0,"x":null,"y":null,"character":null,"hasCommand":false,)"
       R"("hasControl":false,"hasOption":false,"hasShift":false,"isARepeat":false}])"},
      {"in list order",
       {typed, released},
       R"([{"type":"keypress","timestamp":0,"x":0.0,"y":0.0,"character":"é\t","hasCommand":false,)"
       R"("hasControl":false,"hasOption":false,"hasShift":false,"isARepeat":false},)"
       R"({"type":"keyUp","timestamp":0,"x":0.0,"y":0.0,"character":"","hasCommand":false,)"
       R"("hasControl":true,"hasOption":true,"hasShift":false,"isARepeat":false}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_input_events(c.events), c.text);
  }
}

TEST(PausedIntervals, Entry) {
  struct Case {
    const char* name;
    std::vector<PausedInterval> intervals;
    std::string entry;
    std::string value;
  };
  const std::vector<Case> cases{
      {"no pauses", {}, R"("pausedIntervalsNs":[])", "[]"},
      {"two pauses", {{100, 250}, {9000000000, 9500000000}},
       R"("pausedIntervalsNs":[[100,250],[9000000000,9500000000]])", "[[100,250],[9000000000,9500000000]]"},
      {"signed extremes", {{std::numeric_limits<std::int64_t>::min(), -1}},
       R"("pausedIntervalsNs":[[-9223372036854775808,-1]])", "[[-9223372036854775808,-1]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_paused_intervals_entry(c.intervals), c.entry);
    EXPECT_EQ(json::write_compact(paused_intervals_to_value(c.intervals)), c.value);
    // The entry is a member: it makes a valid object.
    auto parsed = json::parse("{" + c.entry + "}");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed->find("pausedIntervalsNs"), paused_intervals_to_value(c.intervals));
  }
}

}  // namespace
}  // namespace quorvan::models
