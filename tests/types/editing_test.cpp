// The edit document: its fourteen members, the clip aliases with their duplicate-field rule, and the
// zoom keyframe's members that are left out when none.
#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "types/editing.hpp"

namespace quorvan::models {
namespace {

using testing::check_read_cases;
using testing::ReadCase;

TEST(Segment, ReadCases) {
  const std::string plain =
      R"({"id":"s1","start":0.0,"end":5.0,"timeScale":1.0,"hideCursor":false,"disableSmoothMouseMovement":false,)"
      R"("volume":1.0,"fadeInSec":0.0,"fadeOutSec":0.0})";
  check_read_cases<Segment>({
      {"id, start and end only, integer bounds", R"({"id":"s1","start":0,"end":5})", plain, ""},
      {"every key",
       R"({"id":"s2","start":1.5,"end":0.5,"timeScale":0.25,"hideCursor":true,"disableSmoothMouseMovement":true,)"
       R"("volume":0,"fadeInSec":0.5,"fadeOutSec":1})",
       R"({"id":"s2","start":1.5,"end":0.5,"timeScale":0.25,"hideCursor":true,"disableSmoothMouseMovement":true,)"
       R"("volume":0.0,"fadeInSec":0.5,"fadeOutSec":1.0})",
       ""},
      {"every alias, written back under the camelCase keys",
       R"({"id":"s3","start":0,"end":1,"time_scale":2,"hide_cursor":true,"disable_smooth_mouse_movement":true,)"
       R"("fade_in_sec":0.25,"fade_out_sec":0.75})",
       R"({"id":"s3","start":0.0,"end":1.0,"timeScale":2.0,"hideCursor":true,"disableSmoothMouseMovement":true,)"
       R"("volume":1.0,"fadeInSec":0.25,"fadeOutSec":0.75})",
       ""},
      {"timeScale with its alias", R"({"id":"s","start":0,"end":1,"timeScale":2,"time_scale":3})", "",
       "duplicate field `timeScale`"},
      {"hideCursor with its alias", R"({"id":"s","start":0,"end":1,"hide_cursor":true,"hideCursor":false})", "",
       "duplicate field `hideCursor`"},
      {"disableSmoothMouseMovement with its alias",
       R"({"id":"s","start":0,"end":1,"disableSmoothMouseMovement":true,"disable_smooth_mouse_movement":true})", "",
       "duplicate field `disableSmoothMouseMovement`"},
      {"fadeInSec with its alias", R"({"id":"s","start":0,"end":1,"fadeInSec":1,"fade_in_sec":1})", "",
       "duplicate field `fadeInSec`"},
      {"fadeOutSec with its alias", R"({"id":"s","start":0,"end":1,"fade_out_sec":1,"fadeOutSec":1})", "",
       "duplicate field `fadeOutSec`"},
      {"volume has no alias", R"({"id":"s","start":0,"end":1,"vol":0.5})",
       R"({"id":"s","start":0.0,"end":1.0,"timeScale":1.0,"hideCursor":false,"disableSmoothMouseMovement":false,)"
       R"("volume":1.0,"fadeInSec":0.0,"fadeOutSec":0.0})",
       ""},
      {"alias of the wrong type", R"({"id":"s","start":0,"end":1,"time_scale":"fast"})", "",
       "invalid type: string \"fast\", expected f64"},
      {"timeScale null", R"({"id":"s","start":0,"end":1,"timeScale":null})", "", "invalid type: null, expected f64"},
      {"id, start and end absent names id", R"({"volume":1})", "", "missing field `id`"},
      {"end absent", R"({"id":"s","start":0})", "", "missing field `end`"},
      {"not an object", R"("s1")", "", "invalid type: string \"s1\", expected struct Segment"},
  });
}

TEST(Segment, AliasesOnTheTextPath) {
  auto r = json::from_text<Segment>(R"({"id":"s","start":0,"end":1,"fade_in_sec":2})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->fade_in_sec, 2.0);
  auto dup = json::from_text<Segment>(R"({"id":"s","start":0,"end":1,"time_scale":2,"timeScale":3})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().rfind("duplicate field `timeScale` at line 1 column ", 0), 0u) << dup.error();
}

TEST(ZoomKeyframe, ReadCases) {
  check_read_cases<ZoomKeyframe>({
      {"no focus point and no mode: the three keys are left out",
       R"({"id":"k","timestamp":1,"duration":2,"zoomLevel":2})",
       R"({"id":"k","timestamp":1.0,"duration":2.0,"zoomLevel":2.0})", ""},
      {"centerX null is none and left out", R"({"id":"k","timestamp":1,"duration":2,"zoomLevel":2,"centerX":null})",
       R"({"id":"k","timestamp":1.0,"duration":2.0,"zoomLevel":2.0})", ""},
      {"manual keyframe",
       R"({"mode":"manual","centerY":0.25,"centerX":0.75,"zoomLevel":1.5,"duration":1,"timestamp":0.5,"id":"k"})",
       R"({"id":"k","timestamp":0.5,"duration":1.0,"zoomLevel":1.5,"centerX":0.75,"centerY":0.25,"mode":"manual"})",
       ""},
      {"only centerY", R"({"id":"k","timestamp":0,"duration":0,"zoomLevel":1,"centerY":2})",
       R"({"id":"k","timestamp":0.0,"duration":0.0,"zoomLevel":1.0,"centerY":2.0})", ""},
      {"any mode text is kept, values unchecked",
       R"({"id":"","timestamp":-1,"duration":-2,"zoomLevel":0.5,"centerX":1.5,"mode":"spiral"})",
       R"({"id":"","timestamp":-1.0,"duration":-2.0,"zoomLevel":0.5,"centerX":1.5,"mode":"spiral"})", ""},
      {"mode a number", R"({"id":"k","timestamp":0,"duration":0,"zoomLevel":1,"mode":1})", "",
       "invalid type: integer `1`, expected a string"},
      {"centerX a text", R"({"id":"k","timestamp":0,"duration":0,"zoomLevel":1,"centerX":"0.5"})", "",
       "invalid type: string \"0.5\", expected f64"},
      {"zoomLevel absent", R"({"id":"k","timestamp":0,"duration":0})", "", "missing field `zoomLevel`"},
      {"empty", "{}", "", "missing field `id`"},
  });
}

// The default document in its value form, with one member replaced or removed.
json::Value editing_with(std::string_view key, std::optional<json::Value> value) {
  json::Value v = json::to_value(EditingState{});
  auto& o = v.as_object();
  if (value) {
    o.insert_or_assign(std::string(key), *value);
  } else {
    o.erase(std::string(key));
  }
  return v;
}

struct MemberCase {
  const char* name;
  std::string key;
  std::optional<std::string> value;  // JSON text; none removes the key
  std::string error;                 // empty: reads
};

TEST(EditingState, MemberCases) {
  const std::vector<MemberCase> cases{
      {"zoomSettings null", "zoomSettings", "null", ""},
      {"zoomSettings empty object", "zoomSettings", "{}", ""},
      {"webcamSettings absent", "webcamSettings", std::nullopt, ""},
      {"shortcutOverlay absent", "shortcutOverlay", std::nullopt, ""},
      {"motionBlur absent", "motionBlur", std::nullopt, ""},
      {"autoZoomConfig absent", "autoZoomConfig", std::nullopt, ""},
      {"audioSettings absent", "audioSettings", std::nullopt, ""},
      {"zoomGenerated absent", "zoomGenerated", std::nullopt, ""},
      {"audioSettings null", "audioSettings", "null", "invalid type: null, expected struct AudioSettings"},
      {"zoomGenerated null", "zoomGenerated", "null", "invalid type: null, expected a boolean"},
      {"zoomEnabled the number 1", "zoomEnabled", "1", "invalid type: integer `1`, expected a boolean"},
      {"cursorSettings null", "cursorSettings", "null", "invalid type: null, expected struct CursorSettings"},
      {"videoStyle a text", "videoStyle", R"("dark")", "invalid type: string \"dark\", expected struct VideoStyle"},
      {"segments an object", "segments", "{}", "invalid type: map, expected a sequence"},
      {"segments null", "segments", "null", "invalid type: null, expected a sequence"},
      {"a bad element fails the list", "segments", R"([{"id":"a","start":0,"end":1},{"id":"b","start":0}])",
       "missing field `end`"},
      {"masks absent", "masks", std::nullopt, "missing field `masks`"},
      {"playheadPosition absent", "playheadPosition", std::nullopt, "missing field `playheadPosition`"},
      {"playheadPosition a text", "playheadPosition", R"("0")", "invalid type: string \"0\", expected f64"},
      {"webcamSettings incomplete", "webcamSettings", R"({"enabled":true})", "missing field `position`"},
      {"an error deep inside", "motionBlur", R"({"cursor":{"intensity":"high"}})",
       "invalid type: string \"high\", expected f64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::Value> value;
    if (c.value) {
      auto parsed = json::parse(*c.value);
      ASSERT_TRUE(parsed.has_value());
      value = *parsed;
    }
    auto r = json::from_value<EditingState>(editing_with(c.key, value));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(EditingState, MissingKeysInTableOrder) {
  check_read_cases<EditingState>({
      {"empty object", "{}", "", "missing field `segments`"},
      {"not an object", "[]", "", "invalid type: sequence, expected struct EditingState"},
  });
  // Every key but playheadPosition.
  auto r = json::from_value<EditingState>(editing_with("playheadPosition", std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "missing field `playheadPosition`");
}

const std::string kSevenRequired =
    R"("segments":[],"zoomKeyframes":[],"masks":[],)"
    R"("videoStyle":{"backgroundType":"wallpaper","backgroundValue":"backgrounds/default.jpg","backgroundBlur":0,)"
    R"("padding":8,"borderRadius":12,"shadowIntensity":0.75,"shadowAngle":90,"shadowDistance":25,"shadowBlur":20},)"
    R"("cursorSettings":{"enabled":true,"size":1.5,"smoothing":0.3,"showClicks":true,"useSpring":true},)"
    R"("zoomEnabled":true,"playheadPosition":0)";

TEST(EditingState, SevenRequiredKeysReadAsTheDefaultDocument) {
  auto r = testing::read<EditingState>("{" + kSevenRequired + "}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(*r == EditingState::defaults());
  EXPECT_EQ(json::to_compact(*r),
            R"({"segments":[],"zoomKeyframes":[],"masks":[],)"
            R"("videoStyle":{"aspectRatio":"auto","backgroundType":"wallpaper",)"
            R"("backgroundValue":"backgrounds/default.jpg","backgroundBlur":0.0,"padding":8.0,"borderRadius":12.0,)"
            R"("shadowIntensity":0.75,"shadowAngle":90.0,"shadowDistance":25.0,"shadowBlur":20.0,)"
            R"("shadowIsDirectional":false,"deviceFrame":null},)"
            R"("cursorSettings":{"enabled":true,"size":1.5,"smoothing":0.3,"showClicks":true,"clickEffect":null,)"
            R"("useSpring":true,"spring":null},)"
            R"("zoomSettings":null,"webcamSettings":null,"shortcutOverlay":null,"motionBlur":null,)"
            R"("audioSettings":{"enhanceAudio":false},"zoomEnabled":true,"playheadPosition":0.0,)"
            R"("autoZoomConfig":null,"zoomGenerated":false})");
}

TEST(EditingState, AutoZoomConfigIsAFreeValue) {
  struct Case {
    const char* name;
    std::string given;
    std::string written;
  };
  const std::vector<Case> cases{
      {"object keys sorted at every depth", R"({"b":{"z":1,"y":[{"q":1,"p":2}]},"a":2.50})",
       R"({"a":2.5,"b":{"y":[{"p":2,"q":1}],"z":1}})"},
      {"number", "5", "5"},
      {"float forms", "[1e15,1e16,1.5e16,0.00001,0.000001,8.0,-1.25]",
       "[1000000000000000.0,1e16,1.5e16,0.00001,1e-6,8.0,-1.25]"},
      {"text", R"("zoom")", R"("zoom")"},
      {"false", "false", "false"},
      {"null is none", "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::read<EditingState>("{" + kSevenRequired + R"(,"autoZoomConfig":)" + c.given + "}");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->auto_zoom_config.has_value(), c.given != "null");
    const std::string text = json::to_compact(*r);
    EXPECT_NE(text.find(R"("autoZoomConfig":)" + c.written + R"(,"zoomGenerated")"), std::string::npos) << text;
  }
}

TEST(EditingState, FullDocumentRoundTripsInBothTextForms) {
  const std::string full =
      R"({"segments":[{"id":"a","start":0,"end":2.5,"time_scale":0.5},{"id":"b","start":3,"end":4,"volume":0.2}],)"
      R"("zoomKeyframes":[{"id":"k1","timestamp":1,"duration":2,"zoomLevel":2,"centerX":0.5,"centerY":0.5,)"
      R"("mode":"manual"},{"id":"k2","timestamp":3,"duration":1,"zoomLevel":1.5}],)"
      R"("masks":[{"id":"m","type":"highlight","startTime":0,"endTime":1,)"
      R"("bounds":{"x":0,"y":0,"width":0.5,"height":0.5},"blur":0,"opacity":0.6,"isDisabled":false}],)"
      R"("videoStyle":{"aspectRatio":"16:9","backgroundType":"gradient",)"
      R"j("backgroundValue":"linear-gradient(135deg, #667eea, #764ba2)","backgroundBlur":2,"padding":10,)j"
      R"("borderRadius":0,"shadowIntensity":0,"shadowAngle":45,"shadowDistance":5,"shadowBlur":1,)"
      R"("shadowIsDirectional":true,"deviceFrame":"iphone-15"},)"
      R"("cursorSettings":{"enabled":false,"size":1,"smoothing":0.1,"showClicks":true,)"
      R"("clickEffect":{"type":"spotlight"},"useSpring":false,"spring":{"stiffness":1,"damping":2,"mass":3}},)"
      R"("zoomSettings":{"useSpring":true},)"
      R"("webcamSettings":{"enabled":true,"position":{"anchor":"top-left","marginX":1,"marginY":2},"size":0.25,)"
      R"("shape":"rect","borderRadius":0,"border":{"width":0,"color":"#000000"},"scaleOnZoom":0.5,"mirror":false},)"
      R"("shortcutOverlay":{"enabled":true},"motionBlur":{"enabled":true,"cursor":{"enabled":true}},)"
      R"("audioSettings":{"enhanceAudio":true},"zoomEnabled":false,"playheadPosition":12.25,)"
      R"("autoZoomConfig":{"sensitivity":3},"zoomGenerated":true})";
  auto first = testing::read<EditingState>(full);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->segments.size(), 2u);
  EXPECT_EQ(first->segments[0].time_scale, 0.5);
  EXPECT_EQ(first->segments[1].id, "b");
  ASSERT_EQ(first->zoom_keyframes.size(), 2u);
  EXPECT_FALSE(first->zoom_keyframes[1].mode.has_value());

  for (const std::string& text : {json::to_compact(*first), json::to_pretty(*first)}) {
    auto again = testing::read<EditingState>(text);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(*again == *first);
    EXPECT_EQ(json::to_compact(*again), json::to_compact(*first));
  }
  // The value form says the same as the text forms.
  auto from_value = json::from_value<EditingState>(json::to_value(*first));
  ASSERT_TRUE(from_value.has_value()) << from_value.error();
  EXPECT_TRUE(*from_value == *first);
  // The second keyframe has neither focus point nor mode.
  EXPECT_NE(json::to_compact(*first).find(R"({"id":"k2","timestamp":3.0,"duration":1.0,"zoomLevel":1.5})"),
            std::string::npos);
}

TEST(EditingState, PrettyFormOfListsAndKeyframes) {
  EditingState e;
  e.segments.push_back(Segment{.id = "s", .start = 0, .end = 1});
  e.zoom_keyframes.push_back(ZoomKeyframe{.id = "k", .timestamp = 1, .duration = 2, .zoom_level = 2});
  const std::string text = json::to_pretty(e);
  EXPECT_EQ(text.substr(0, text.find("\n  \"masks\"")),
            "{\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"id\": \"s\",\n"
            "      \"start\": 0.0,\n"
            "      \"end\": 1.0,\n"
            "      \"timeScale\": 1.0,\n"
            "      \"hideCursor\": false,\n"
            "      \"disableSmoothMouseMovement\": false,\n"
            "      \"volume\": 1.0,\n"
            "      \"fadeInSec\": 0.0,\n"
            "      \"fadeOutSec\": 0.0\n"
            "    }\n"
            "  ],\n"
            "  \"zoomKeyframes\": [\n"
            "    {\n"
            "      \"id\": \"k\",\n"
            "      \"timestamp\": 1.0,\n"
            "      \"duration\": 2.0,\n"
            "      \"zoomLevel\": 2.0\n"
            "    }\n"
            "  ],");
  EXPECT_NE(text.find("\n  \"masks\": [],\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvan::models
