// Masks, their rectangles and the video style: required keys, the two defaulted keys, null versus
// absent, and the three enumerations in every form the reader accepts.
#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "types/enum_text.hpp"
#include "types/video_style.hpp"

namespace quorvan::models {
namespace {

using testing::check_read_cases;
using testing::ReadCase;

const std::string kBounds = R"("bounds":{"x":0.1,"y":0.2,"width":0.3,"height":0.4})";

std::string mask(const std::string& type_member, const std::string& rest = "",
                 const std::string& bounds = kBounds) {
  return "{" + std::string(R"("id":"m1",)") + type_member + R"(,"startTime":1,"endTime":2,)" + bounds +
         R"(,"blur":10,"opacity":0.5,"isDisabled":false)" + rest + "}";
}

std::string mask_written(const std::string& type_text) {
  return R"({"id":"m1","type":")" + type_text + R"(","startTime":1.0,"endTime":2.0,)" + kBounds +
         R"(,"blur":10.0,"opacity":0.5,"isDisabled":false})";
}

TEST(Mask, ReadCases) {
  check_read_cases<Mask>({
      {"blur", mask(R"("type":"blur")"), mask_written("blur"), ""},
      {"highlight", mask(R"("type":"highlight")"), mask_written("highlight"), ""},
      {"enum as a single-key object", mask(R"("type":{"blur":null})"), mask_written("blur"), ""},
      {"enum object with a non-null value", mask(R"("type":{"blur":1})"), "",
       "invalid type: integer `1`, expected unit"},
      {"enum as an empty object", mask(R"("type":{})"), "", "invalid value: map, expected map with a single key"},
      {"enum object with two keys", mask(R"("type":{"blur":null,"highlight":null})"), "",
       "invalid value: map, expected map with a single key"},
      {"enum object with an unknown key", mask(R"("type":{"spotlight":null})"), "",
       "unknown variant `spotlight`, expected `blur` or `highlight`"},
      {"enum as a number", mask(R"("type":3)"), "", "invalid type: integer `3`, expected string or map"},
      {"enum case matters", mask(R"("type":"Blur")"), "", "unknown variant `Blur`, expected `blur` or `highlight`"},
      {"enum outside the table", mask(R"("type":"spotlight")"), "",
       "unknown variant `spotlight`, expected `blur` or `highlight`"},
      {"enum null", mask(R"("type":null)"), "", "invalid type: null, expected string or map"},
      {"foreign key dropped", mask(R"("type":"blur")", R"(,"color":"#ff0000")"), mask_written("blur"), ""},
      {"isDisabled absent",
       R"({"id":"m","type":"blur","startTime":0,"endTime":1,)" + kBounds + R"(,"blur":1,"opacity":1})", "",
       "missing field `isDisabled`"},
      {"startTime and bounds absent names startTime",
       R"({"id":"m","type":"blur","endTime":1,"blur":1,"opacity":1,"isDisabled":true})", "",
       "missing field `startTime`"},
      {"out-of-range values are kept",
       R"({"id":"","type":"highlight","startTime":5,"endTime":-1,"bounds":{"x":-0.5,"y":1.5,"width":-2,"height":3},)"
       R"("blur":-4,"opacity":7,"isDisabled":true})",
       R"({"id":"","type":"highlight","startTime":5.0,"endTime":-1.0,)"
       R"("bounds":{"x":-0.5,"y":1.5,"width":-2.0,"height":3.0},"blur":-4.0,"opacity":7.0,"isDisabled":true})",
       ""},
      {"bounds not an object", mask(R"("type":"blur")", "", R"("bounds":[0,0,1,1])"), "",
       "invalid type: sequence, expected struct MaskBounds"},
      {"bounds null", mask(R"("type":"blur")", "", R"("bounds":null)"), "",
       "invalid type: null, expected struct MaskBounds"},
      {"bounds missing height", mask(R"("type":"blur")", "", R"("bounds":{"x":0,"y":0,"width":1})"), "",
       "missing field `height`"},
      {"mask given as a text", R"("m1")", "", "invalid type: string \"m1\", expected struct Mask"},
      {"mask given as null", "null", "", "invalid type: null, expected struct Mask"},
  });
}

TEST(Mask, ListKeepsOrderAndDuplicateIds) {
  auto v = json::parse("[" + mask(R"("type":"highlight")") + "," + mask(R"("type":"blur")") + "]");
  ASSERT_TRUE(v.has_value());
  auto r = json::from_value<std::vector<Mask>>(*v);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, (*r)[1].id);
  EXPECT_EQ((*r)[0].type, MaskType::Highlight);
  EXPECT_EQ((*r)[1].type, MaskType::Blur);
}

const std::string kNineRequired =
    R"("backgroundType":"color","backgroundValue":"#1a1a2e","backgroundBlur":0,"padding":8,"borderRadius":12,)"
    R"("shadowIntensity":0.75,"shadowAngle":90,"shadowDistance":25,"shadowBlur":20)";

std::string style_written(const std::string& aspect, bool directional, const std::string& frame) {
  return R"({"aspectRatio":")" + aspect +
         R"(","backgroundType":"color","backgroundValue":"#1a1a2e","backgroundBlur":0.0,"padding":8.0,)"
         R"("borderRadius":12.0,"shadowIntensity":0.75,"shadowAngle":90.0,"shadowDistance":25.0,"shadowBlur":20.0,)"
         R"("shadowIsDirectional":)" +
         std::string(directional ? "true" : "false") + R"(,"deviceFrame":)" + frame + "}";
}

std::string without(std::string members, const std::string& key) {
  // Drops `"key":value,` from a flat member list of numbers and texts.
  const auto at = members.find("\"" + key + "\"");
  const auto comma = members.find(',', at);
  members.erase(at, comma == std::string::npos ? std::string::npos : comma - at + 1);
  if (!members.empty() && members.back() == ',') members.pop_back();
  return members;
}

TEST(VideoStyle, ReadCases) {
  check_read_cases<VideoStyle>({
      {"only the nine required keys", "{" + kNineRequired + "}", style_written("auto", false, "null"), ""},
      {"every key",
       "{" + kNineRequired + R"(,"aspectRatio":"9:16","shadowIsDirectional":true,"deviceFrame":"macbook-pro"})",
       style_written("9:16", true, R"("macbook-pro")"), ""},
      {"aspect ratio as a single-key object", "{" + kNineRequired + R"(,"aspectRatio":{"4:5":null}})",
       style_written("4:5", false, "null"), ""},
      {"deviceFrame null", "{" + kNineRequired + R"(,"deviceFrame":null})", style_written("auto", false, "null"),
       ""},
      {"deviceFrame number", "{" + kNineRequired + R"(,"deviceFrame":4})", "",
       "invalid type: integer `4`, expected a string"},
      {"aspectRatio null", "{" + kNineRequired + R"(,"aspectRatio":null})", "",
       "invalid type: null, expected string or map"},
      {"shadowIsDirectional null", "{" + kNineRequired + R"(,"shadowIsDirectional":null})", "",
       "invalid type: null, expected a boolean"},
      {"aspect ratio outside the table", "{" + kNineRequired + R"(,"aspectRatio":"21:9"})", "",
       "unknown variant `21:9`, expected one of `auto`, `16:9`, `1:1`, `4:3`, `9:16`, `3:4`, `4:5`"},
      {"background type outside the table", "{" + without(kNineRequired, "backgroundType") + R"(,"backgroundType":"video"})",
       "", "unknown variant `video`, expected one of `color`, `gradient`, `image`, `wallpaper`"},
      {"padding absent", "{" + without(kNineRequired, "padding") + "}", "", "missing field `padding`"},
      {"backgroundType and padding absent", "{" + without(without(kNineRequired, "padding"), "backgroundType") + "}",
       "", "missing field `backgroundType`"},
      {"numbers unchecked", "{" + without(without(kNineRequired, "padding"), "shadowIntensity") +
                                R"(,"padding":-5,"shadowIntensity":3.5})",
       R"({"aspectRatio":"auto","backgroundType":"color","backgroundValue":"#1a1a2e","backgroundBlur":0.0,)"
       R"("padding":-5.0,"borderRadius":12.0,"shadowIntensity":3.5,"shadowAngle":90.0,"shadowDistance":25.0,)"
       R"("shadowBlur":20.0,"shadowIsDirectional":false,"deviceFrame":null})",
       ""},
      {"style as a boolean", "true", "", "invalid type: boolean `true`, expected struct VideoStyle"},
  });
}

TEST(VideoStyle, DefaultValueFormReadsBackAsTheDefault) {
  const json::Value v = json::to_value(default_video_style());
  EXPECT_EQ(json::write_compact(v),
            R"({"aspectRatio":"auto","backgroundBlur":0.0,"backgroundType":"wallpaper",)"
            R"("backgroundValue":"backgrounds/default.jpg","borderRadius":12.0,"deviceFrame":null,"padding":8.0,)"
            R"("shadowAngle":90.0,"shadowBlur":20.0,"shadowDistance":25.0,"shadowIntensity":0.75,)"
            R"("shadowIsDirectional":false})");
  auto back = json::from_value<VideoStyle>(v);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(*back == VideoStyle{});
}

TEST(StyleEnums, TextsInIndexOrder) {
  const std::vector<std::pair<AspectRatio, std::string_view>> ratios{
      {AspectRatio::Auto, "auto"},  {AspectRatio::R16x9, "16:9"}, {AspectRatio::R1x1, "1:1"},
      {AspectRatio::R4x3, "4:3"},   {AspectRatio::R9x16, "9:16"}, {AspectRatio::R3x4, "3:4"},
      {AspectRatio::R4x5, "4:5"},
  };
  for (const auto& [value, text] : ratios) {
    SCOPED_TRACE(text);
    EXPECT_EQ(enum_text(value), text);
    auto back = enum_from_text<AspectRatio>(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, value);
  }
  EXPECT_EQ(enum_text(BackgroundType::Wallpaper), "wallpaper");
  EXPECT_EQ(static_cast<int>(BackgroundType::Wallpaper), 3);
  EXPECT_EQ(enum_text(MaskType::Highlight), "highlight");
  auto bad = enum_from_text<BackgroundType>("Color");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unknown variant `Color`, expected one of `color`, `gradient`, `image`, `wallpaper`");
}

}  // namespace
}  // namespace quorvan::models
