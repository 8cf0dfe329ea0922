// Cursor, zoom, motion-blur, webcam, shortcut-overlay and audio settings: records whose keys are all
// required, all optional or all defaulted, and how each treats absent keys, null and foreign keys.
#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "types/cursor_settings.hpp"
#include "types/overlay_settings.hpp"

namespace quorvan::models {
namespace {

using testing::check_read_cases;
using testing::ReadCase;

const std::string kCursorPlain = R"("enabled":true,"size":2,"smoothing":0.3,"showClicks":false)";

TEST(CursorSettings, ReadCases) {
  check_read_cases<CursorSettings>({
      {"four plain keys: the optional ones are none, not the new-project values", "{" + kCursorPlain + "}",
       R"({"enabled":true,"size":2.0,"smoothing":0.3,"showClicks":false,"clickEffect":null,"useSpring":null,)"
       R"("spring":null})",
       ""},
      {"every member",
       "{" + kCursorPlain +
           R"(,"clickEffect":{"type":"ripple","color":"#00ff00","size":2,"duration":450},"useSpring":false,)"
           R"("spring":{"stiffness":170,"damping":26,"mass":1}})",
       R"({"enabled":true,"size":2.0,"smoothing":0.3,"showClicks":false,)"
       R"("clickEffect":{"type":"ripple","color":"#00ff00","size":2.0,"duration":450.0},"useSpring":false,)"
       R"("spring":{"stiffness":170.0,"damping":26.0,"mass":1.0}})",
       ""},
      {"empty click effect takes every default", "{" + kCursorPlain + R"(,"clickEffect":{}})",
       R"({"enabled":true,"size":2.0,"smoothing":0.3,"showClicks":false,)"
       R"("clickEffect":{"type":"ring","color":"#ffffff","size":1.0,"duration":300.0},"useSpring":null,)"
       R"("spring":null})",
       ""},
      {"click effect type as a single-key object", "{" + kCursorPlain + R"(,"clickEffect":{"type":{"dot":null}}})",
       R"({"enabled":true,"size":2.0,"smoothing":0.3,"showClicks":false,)"
       R"("clickEffect":{"type":"dot","color":"#ffffff","size":1.0,"duration":300.0},"useSpring":null,)"
       R"("spring":null})",
       ""},
      {"nulls for the optional members", "{" + kCursorPlain + R"(,"clickEffect":null,"useSpring":null,"spring":null})",
       R"({"enabled":true,"size":2.0,"smoothing":0.3,"showClicks":false,"clickEffect":null,"useSpring":null,)"
       R"("spring":null})",
       ""},
      {"foreign key ignored", "{" + kCursorPlain + R"(,"trail":true})",
       R"({"enabled":true,"size":2.0,"smoothing":0.3,"showClicks":false,"clickEffect":null,"useSpring":null,)"
       R"("spring":null})",
       ""},
      {"smoothing absent", R"({"enabled":true,"size":2,"showClicks":false})", "", "missing field `smoothing`"},
      {"empty object", "{}", "", "missing field `enabled`"},
      {"null", "null", "", "invalid type: null, expected struct CursorSettings"},
      {"click effect type in another case", "{" + kCursorPlain + R"(,"clickEffect":{"type":"Ring"}})", "",
       "unknown variant `Ring`, expected one of `ring`, `ripple`, `dot`, `spotlight`"},
      {"click effect type a number", "{" + kCursorPlain + R"(,"clickEffect":{"type":0}})", "",
       "invalid type: integer `0`, expected string or map"},
      {"click effect type object with value", "{" + kCursorPlain + R"(,"clickEffect":{"type":{"dot":true}}})", "",
       "invalid type: boolean `true`, expected unit"},
      {"click effect color null does not take the default", "{" + kCursorPlain + R"(,"clickEffect":{"color":null}})",
       "", "invalid type: null, expected a string"},
      {"click effect duration null", "{" + kCursorPlain + R"(,"clickEffect":{"duration":null}})", "",
       "invalid type: null, expected f64"},
      {"click effect a list", "{" + kCursorPlain + R"(,"clickEffect":[]})", "",
       "invalid type: sequence, expected struct ClickEffectSettings"},
      {"spring without mass", "{" + kCursorPlain + R"(,"spring":{"stiffness":1,"damping":2}})", "",
       "missing field `mass`"},
      {"spring a number", "{" + kCursorPlain + R"(,"spring":5})", "",
       "invalid type: integer `5`, expected struct SpringConfig"},
      {"useSpring as the text true", "{" + kCursorPlain + R"(,"useSpring":"true"})", "",
       "invalid type: string \"true\", expected a boolean"},
      {"size as text", R"({"enabled":true,"size":"big","smoothing":0.3,"showClicks":false})", "",
       "invalid type: string \"big\", expected f64"},
      {"values outside meaningful ranges are kept",
       R"({"enabled":false,"size":-1,"smoothing":0,"showClicks":true,"spring":{"stiffness":0,"damping":-1,"mass":0},)"
       R"("clickEffect":{"color":"not a colour"}})",
       R"({"enabled":false,"size":-1.0,"smoothing":0.0,"showClicks":true,)"
       R"("clickEffect":{"type":"ring","color":"not a colour","size":1.0,"duration":300.0},"useSpring":null,)"
       R"("spring":{"stiffness":0.0,"damping":-1.0,"mass":0.0}})",
       ""},
  });
}

TEST(CursorSettings, DefaultsOfANewProject) {
  EXPECT_EQ(json::to_pretty(default_cursor_settings()),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"size\": 1.5,\n"
            "  \"smoothing\": 0.3,\n"
            "  \"showClicks\": true,\n"
            "  \"clickEffect\": null,\n"
            "  \"useSpring\": true,\n"
            "  \"spring\": null\n"
            "}");
  const json::Value v = cursor_settings_to_value(default_cursor_settings());
  EXPECT_EQ(json::write_compact(v),
            R"({"clickEffect":null,"enabled":true,"showClicks":true,"size":1.5,"smoothing":0.3,"spring":null,)"
            R"("useSpring":true})");
  auto back = json::from_value<CursorSettings>(v);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(*back == default_cursor_settings());
}

TEST(ZoomSettings, ReadCases) {
  check_read_cases<ZoomSettings>({
      {"empty object: both none", "{}", R"({"useSpring":null,"spring":null})", ""},
      {"both", R"({"spring":{"stiffness":1,"damping":2,"mass":3},"useSpring":true})",
       R"({"useSpring":true,"spring":{"stiffness":1.0,"damping":2.0,"mass":3.0}})", ""},
      {"spring null", R"({"useSpring":false,"spring":null})", R"({"useSpring":false,"spring":null})", ""},
      {"useSpring a number", R"({"useSpring":1})", "", "invalid type: integer `1`, expected a boolean"},
      {"text", R"("spring")", "", "invalid type: string \"spring\", expected struct ZoomSettings"},
  });
}

TEST(MotionBlurSettings, ReadCases) {
  const std::string off = R"({"enabled":false,"intensity":0.5})";
  check_read_cases<MotionBlurSettings>({
      {"empty object: the whole default, no blur", "{}",
       R"({"enabled":false,"cursor":)" + off + R"(,"screenMove":)" + off + R"(,"screenZoom":)" + off + "}", ""},
      {"enabled only", R"({"enabled":true})",
       R"({"enabled":true,"cursor":)" + off + R"(,"screenMove":)" + off + R"(,"screenZoom":)" + off + "}", ""},
      {"a channel with one key", R"({"screenZoom":{"intensity":1},"cursor":{"enabled":true}})",
       R"({"enabled":false,"cursor":{"enabled":true,"intensity":0.5},"screenMove":)" + off +
           R"(,"screenZoom":{"enabled":false,"intensity":1.0}})",
       ""},
      {"channel null", R"({"cursor":null})", "", "invalid type: null, expected struct MotionBlurChannel"},
      {"enabled null", R"({"enabled":null})", "", "invalid type: null, expected a boolean"},
      {"intensity null", R"({"screenMove":{"intensity":null}})", "", "invalid type: null, expected f64"},
      {"not an object", "[]", "", "invalid type: sequence, expected struct MotionBlurSettings"},
  });
}

const std::string kWebcam =
    R"({"enabled":true,"position":{"anchor":"bottom-right","marginX":20,"marginY":-4.5},"size":0.2,)"
    R"("shape":"rounded","borderRadius":16,"border":{"width":2,"color":"#ffffff"},"scaleOnZoom":1,"mirror":true})";

std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no " << from << " in " << s;
  else s.replace(at, from.size(), to);
  return s;
}

TEST(WebcamSettings, ReadCases) {
  const std::string written =
      R"({"enabled":true,"position":{"anchor":"bottom-right","marginX":20.0,"marginY":-4.5},"size":0.2,)"
      R"("shape":"rounded","borderRadius":16.0,"border":{"width":2.0,"color":"#ffffff"},"scaleOnZoom":1.0,)"
      R"("mirror":true})";
  check_read_cases<WebcamSettings>({
      {"complete", kWebcam, written, ""},
      {"any anchor text is kept", replace_once(kWebcam, "bottom-right", "middle"),
       replace_once(written, "bottom-right", "middle"), ""},
      {"shape as a single-key object", replace_once(kWebcam, R"("rounded")", R"({"circle":null})"),
       replace_once(written, "rounded", "circle"), ""},
      {"empty object", "{}", "", "missing field `enabled`"},
      {"snake-case key is foreign", replace_once(kWebcam, "borderRadius", "border_radius"), "",
       "missing field `borderRadius`"},
      {"mirror absent", replace_once(kWebcam, R"(,"mirror":true)", ""), "", "missing field `mirror`"},
      {"position without marginY", replace_once(kWebcam, R"(,"marginY":-4.5)", ""), "", "missing field `marginY`"},
      {"border without color", replace_once(kWebcam, R"(,"color":"#ffffff")", ""), "", "missing field `color`"},
      {"scaleOnZoom true", replace_once(kWebcam, R"("scaleOnZoom":1)", R"("scaleOnZoom":true)"), "",
       "invalid type: boolean `true`, expected f64"},
      {"anchor a number", replace_once(kWebcam, R"("bottom-right")", "1"), "",
       "invalid type: integer `1`, expected a string"},
      {"shape in another case", replace_once(kWebcam, R"("rounded")", R"("Circle")"), "",
       "unknown variant `Circle`, expected one of `circle`, `rounded`, `rect`"},
      {"shape an empty object", replace_once(kWebcam, R"("rounded")", "{}"), "",
       "invalid value: map, expected map with a single key"},
      {"shape false", replace_once(kWebcam, R"("rounded")", "false"), "",
       "invalid type: boolean `false`, expected string or map"},
      {"position null", replace_once(kWebcam, R"({"anchor":"bottom-right","marginX":20,"marginY":-4.5})", "null"),
       "", "invalid type: null, expected struct WebcamPosition"},
      {"border a text", replace_once(kWebcam, R"({"width":2,"color":"#ffffff"})", R"("2px")"), "",
       "invalid type: string \"2px\", expected struct WebcamBorder"},
  });
}

TEST(ShortcutOverlaySettings, ReadCases) {
  check_read_cases<ShortcutOverlaySettings>({
      {"empty object: the whole default", "{}",
       R"({"enabled":false,"position":"bottom-center","displayDuration":1.5,"opacity":0.9,"showKeyCharacter":true})",
       ""},
      {"enabled only", R"({"enabled":true})",
       R"({"enabled":true,"position":"bottom-center","displayDuration":1.5,"opacity":0.9,"showKeyCharacter":true})",
       ""},
      {"every key", R"({"showKeyCharacter":false,"opacity":2,"displayDuration":3,"position":"top-center","enabled":true})",
       R"({"enabled":true,"position":"top-center","displayDuration":3.0,"opacity":2.0,"showKeyCharacter":false})", ""},
      {"position outside the table", R"({"position":"center"})", "",
       "unknown variant `center`, expected one of `bottom-center`, `bottom-left`, `bottom-right`, `top-center`"},
      {"position null", R"({"position":null})", "", "invalid type: null, expected string or map"},
      {"opacity null", R"({"opacity":null})", "", "invalid type: null, expected f64"},
      {"number", "7", "", "invalid type: integer `7`, expected struct ShortcutOverlaySettings"},
  });
}

TEST(AudioSettings, ReadCases) {
  check_read_cases<AudioSettings>({
      {"empty object", "{}", R"({"enhanceAudio":false})", ""},
      {"on", R"({"enhanceAudio":true})", R"({"enhanceAudio":true})", ""},
      {"enhanceAudio null", R"({"enhanceAudio":null})", "", "invalid type: null, expected a boolean"},
      {"null", "null", "", "invalid type: null, expected struct AudioSettings"},
  });
}

TEST(WebcamSettings, DiagnosticText) {
  EXPECT_EQ(describe_webcam_settings(std::nullopt), "None");
  auto s = testing::read<WebcamSettings>(replace_once(kWebcam, R"("#ffffff")", R"("#fff\"x")"));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(describe_webcam_settings(*s),
            "Some(WebcamSettings { enabled: true, position: WebcamPosition { anchor: \"bottom-right\", "
            "margin_x: 20.0, margin_y: -4.5 }, size: 0.2, shape: Rounded, border_radius: 16.0, "
            "border: WebcamBorder { width: 2.0, color: \"#fff\\\"x\" }, scale_on_zoom: 1.0, mirror: true })");
}

}  // namespace
}  // namespace quorvan::models
