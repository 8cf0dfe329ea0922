// Records, enumerations and member types on the value path (file and argument path) and the text
// path, and the three write forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace quorvan::json::test {

struct Stamps {
  std::int64_t screen = 0, webcam = 0, mic = 0, cursor = 0;
};

struct Paths {
  std::string screenSegmentsDir;
  std::optional<std::string> screenPreview;
  std::string cursorDir;
  std::optional<std::string> inputDir;
};

struct Take {
  double durationSeconds = 0;
  std::uint32_t originalWidth = 0;
  std::uint32_t fps = 0;
  std::optional<std::string> sourceName;
  std::string sourceType;
  std::int64_t sessionStartTimeNs = 0;
  Stamps trackFirstTimestamps;
};

struct Clip {
  std::string id;
  double start = 0, end = 0;
  double timeScale = 1.0;
  bool hideCursor = false;
  double fadeInSec = 0.0;
};

struct Zoom {
  std::string id;
  double timestamp = 0;
  std::optional<double> centerX;
  std::optional<std::string> mode;
};

// A member type with a codec of its own: written as "#rrggbb".
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

struct Swatch {
  std::string name;
  Rgb color;
  std::optional<Rgb> accent;
};

// An optional member whose initialiser is not none (a new record's value) must still read as none
// when its key is absent.
struct Spring {
  bool enabled = true;
  std::optional<bool> useSpring = true;
};

enum class Shape { Blur, Highlight };
enum class Solo { Only };
enum class Fit { Auto, Wide, Tall };

struct Doc {
  std::uint32_t version = 0;
  std::vector<Clip> segments;
  std::vector<Zoom> zoomKeyframes;
  Shape shape = Shape::Blur;
  std::optional<Fit> fit;
  std::optional<Value> autoZoomConfig;
  Value extra;
  std::vector<std::uint8_t> bytes;
  Paths media;
  bool zoomGenerated = false;
  bool merging = false;
};

// A measured position: x written in the shortest form, y in the float form.
struct Measured {
  double x = 0, y = 0;
};

}  // namespace quorvan::json::test

namespace quorvan::json {
using namespace test;

template <>
struct Record<Measured> {
  static constexpr std::string_view name = "Measured";
  static constexpr auto fields = std::tuple{required("x", &Measured::x).written_shortest(), required("y", &Measured::y)};
};

template <>
struct Record<Stamps> {
  static constexpr std::string_view name = "Stamps";
  static constexpr auto fields = std::tuple{
      required("screen", &Stamps::screen),
      required("webcam", &Stamps::webcam),
      required("mic", &Stamps::mic),
      defaulted("cursor", &Stamps::cursor),
  };
};

template <>
struct Record<Paths> {
  static constexpr std::string_view name = "Paths";
  static constexpr auto fields = std::tuple{
      required("screenSegmentsDir", &Paths::screenSegmentsDir),
      optional("screenPreview", &Paths::screenPreview),
      required("cursorDir", &Paths::cursorDir),
      optional("inputDir", &Paths::inputDir),
  };
};

template <>
struct Record<Take> {
  static constexpr std::string_view name = "Take";
  static constexpr auto fields = std::tuple{
      required("durationSeconds", &Take::durationSeconds),
      required("originalWidth", &Take::originalWidth),
      required("fps", &Take::fps),
      optional("sourceName", &Take::sourceName),
      required("sourceType", &Take::sourceType),
      required("sessionStartTimeNs", &Take::sessionStartTimeNs),
      required("trackFirstTimestamps", &Take::trackFirstTimestamps),
  };
};

template <>
struct Record<Clip> {
  static constexpr std::string_view name = "Clip";
  static constexpr auto fields = std::tuple{
      required("id", &Clip::id),
      required("start", &Clip::start),
      required("end", &Clip::end),
      defaulted("timeScale", &Clip::timeScale).with_alias("time_scale"),
      defaulted("hideCursor", &Clip::hideCursor).with_alias("hide_cursor"),
      defaulted("fadeInSec", &Clip::fadeInSec).with_alias("fade_in_sec"),
  };
};

template <>
struct Record<Zoom> {
  static constexpr std::string_view name = "Zoom";
  static constexpr auto fields = std::tuple{
      required("id", &Zoom::id),
      required("timestamp", &Zoom::timestamp),
      optional("centerX", &Zoom::centerX).omitted_when(+[](const Zoom& z) { return !z.centerX; }),
      optional("mode", &Zoom::mode).omitted_when(+[](const Zoom& z) { return !z.mode; }),
  };
};

template <>
struct Enum<Shape> {
  static constexpr std::array<std::string_view, 2> texts{"blur", "highlight"};
};
template <>
struct Enum<Solo> {
  static constexpr std::array<std::string_view, 1> texts{"only"};
};
template <>
struct Enum<Fit> {
  static constexpr std::array<std::string_view, 3> texts{"auto", "wide", "tall"};
};

template <>
struct Record<Doc> {
  static constexpr std::string_view name = "Doc";
  static constexpr auto fields = std::tuple{
      required("version", &Doc::version),
      required("segments", &Doc::segments),
      required("zoomKeyframes", &Doc::zoomKeyframes),
      required("shape", &Doc::shape),
      optional("fit", &Doc::fit),
      optional("autoZoomConfig", &Doc::autoZoomConfig),
      defaulted("extra", &Doc::extra),
      defaulted("bytes", &Doc::bytes),
      defaulted("media", &Doc::media, +[] { return Paths{"media/screen/segments", std::nullopt, "cursor", std::nullopt}; }),
      defaulted("zoomGenerated", &Doc::zoomGenerated),
      defaulted("merging", &Doc::merging).omitted_when(+[](const Doc& d) { return !d.merging; }),
  };
};

template <>
struct Codec<Rgb> {
  template <class Src>
  static Result<Rgb> read(Src& src) {
    auto t = src.next();
    if (!t) return std::unexpected(std::move(t.error()));
    if (t->kind != Kind::String) return src.fail(invalid_type(*t, "a colour"));
    unsigned r, g, b;
    if (t->s.size() != 7 || std::sscanf(std::string(t->s).c_str(), "#%2x%2x%2x", &r, &g, &b) != 3) {
      return src.fail(invalid_value(describe(*t), "a colour"));
    }
    return Rgb{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
  }
  template <class W>
  static void write(W& w, const Rgb& c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    w.string(buf);
  }
};

template <>
struct Record<Swatch> {
  static constexpr std::string_view name = "Swatch";
  static constexpr auto fields = std::tuple{
      required("name", &Swatch::name),
      required("color", &Swatch::color),
      optional("accent", &Swatch::accent),
  };
};

template <>
struct Record<Spring> {
  static constexpr std::string_view name = "Spring";
  static constexpr auto fields = std::tuple{
      required("enabled", &Spring::enabled),
      optional("useSpring", &Spring::useSpring),
  };
};

namespace {

// The text path ends every error with the position; the value path never does.
std::string at(const std::string& message, std::size_t column, std::size_t line = 1) {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

template <class T>
Result<T> via_value(const std::string& text) {
  auto v = parse(text);
  if (!v) return std::unexpected("parse: " + v.error());
  return from_value<T>(*v);
}

struct TakeCase {
  std::string text;
  std::string value_error;
  std::string text_error;  // empty: the value path's message at `column`
  std::size_t column = 0;  // 0: the end of the text
};

void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.text; }

class TakeErrors : public ::testing::TestWithParam<TakeCase> {};

TEST_P(TakeErrors, BothPaths) {
  const auto& c = GetParam();
  auto by_value = via_value<Take>(c.text);
  ASSERT_FALSE(by_value) << c.text;
  EXPECT_EQ(by_value.error(), c.value_error) << c.text;

  auto by_text = from_text<Take>(c.text);
  ASSERT_FALSE(by_text) << c.text;
  const std::string expected =
      c.text_error.empty() ? at(c.value_error, c.column ? c.column : c.text.size()) : c.text_error;
  EXPECT_EQ(by_text.error(), expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Types, TakeErrors,
    ::testing::Values(
        TakeCase{R"({"fps":60.0})", "invalid type: floating point `60.0`, expected u32", "", 11},
        TakeCase{R"({"fps":-1})", "invalid value: integer `-1`, expected u32", "", 9},
        TakeCase{R"({"fps":4294967296})", "invalid value: integer `4294967296`, expected u32", "", 17},
        TakeCase{R"({"fps":true})", "invalid type: boolean `true`, expected u32", "", 11},
        TakeCase{R"({"sessionStartTimeNs":9223372036854775808})",
                 "invalid value: integer `9223372036854775808`, expected i64", "", 41},
        TakeCase{R"({"sessionStartTimeNs":1.5})", "invalid type: floating point `1.5`, expected i64", "", 25},
        TakeCase{R"({"sourceType":5})", "invalid type: integer `5`, expected a string", "", 15},
        TakeCase{R"({"sourceName":["a"]})", "invalid type: sequence, expected a string", "", 15},
        TakeCase{R"({"durationSeconds":"1"})", "invalid type: string \"1\", expected f64", "", 22},
        TakeCase{R"({"durationSeconds":"a\tb"})", R"(invalid type: string "a\tb", expected f64)", "", 25},
        TakeCase{R"({"durationSeconds":null})", "invalid type: null, expected f64", "", 23},
        TakeCase{R"({"trackFirstTimestamps":[]})", "invalid type: sequence, expected struct Stamps", "", 25},
        TakeCase{R"({"trackFirstTimestamps":null})", "invalid type: null, expected struct Stamps", "", 28},
        TakeCase{R"({"trackFirstTimestamps":{"screen":1,"webcam":2}})", "missing field `mic`", "", 47},
        TakeCase{"[1]", "invalid type: sequence, expected struct Take", "", 1},
        TakeCase{R"("x")", "invalid type: string \"x\", expected struct Take", "", 3},
        TakeCase{"null", "invalid type: null, expected struct Take", "", 4},
        // The value path visits members in byte order of the keys, the text path in text order.
        TakeCase{R"({"fps":"x","durationSeconds":"y"})", "invalid type: string \"y\", expected f64",
                 at("invalid type: string \"x\", expected u32", 10)},
        // Absent required keys: the first in declaration order.
        TakeCase{"{}", "missing field `durationSeconds`"},
        TakeCase{R"({"sessionStartTimeNs":1,"fps":1})", "missing field `durationSeconds`"},
        TakeCase{R"({"durationSeconds":1,"originalWidth":1,"fps":1,"sourceType":"s",)"
                 R"("trackFirstTimestamps":{"screen":0,"webcam":0,"mic":0}})",
                 "missing field `sessionStartTimeNs`"},
        // On the value path a key given twice counts once, with its last value.
        TakeCase{R"({"fps":60,"fps":61})", "missing field `durationSeconds`", at("duplicate field `fps`", 16)}));

const std::string kTake =
    R"({"durationSeconds":60,"originalWidth":1920,"fps":60,"sourceName":null,"sourceType":"screen",)"
    R"("sessionStartTimeNs":-9223372036854775808,"trackFirstTimestamps":{"screen":5,"webcam":0,"mic":7},)"
    R"("unknownKey":{"deep":[1,2,{"x":null}]}})";

TEST(RecordRead, SameRecordOnBothPaths) {
  auto by_value = via_value<Take>(kTake);
  auto by_text = from_text<Take>(kTake);
  ASSERT_TRUE(by_value) << by_value.error();
  ASSERT_TRUE(by_text) << by_text.error();
  for (const Take* t : {&*by_value, &*by_text}) {
    EXPECT_EQ(t->durationSeconds, 60.0);
    EXPECT_EQ(t->originalWidth, 1920u);
    EXPECT_EQ(t->sourceName, std::nullopt);
    EXPECT_EQ(t->sessionStartTimeNs, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(t->trackFirstTimestamps.screen, 5);
    EXPECT_EQ(t->trackFirstTimestamps.cursor, 0);  // defaulted
    EXPECT_EQ(t->trackFirstTimestamps.mic, 7);
  }
  // Declaration order, every member, none as null; the unknown key is gone; the f64 given as 60
  // is written as 60.0.
  const std::string compact =
      R"({"durationSeconds":60.0,"originalWidth":1920,"fps":60,"sourceName":null,"sourceType":"screen",)"
      R"("sessionStartTimeNs":-9223372036854775808,"trackFirstTimestamps":{"screen":5,"webcam":0,"mic":7,"cursor":0}})";
  EXPECT_EQ(to_compact(*by_value), compact);
  EXPECT_EQ(to_compact(*by_text), compact);
}

TEST(RecordRead, FileDuplicatesKeepTheLastValue) {
  std::string text = kTake;
  text.replace(text.find(R"("fps":60)"), 8, R"("fps":30,"fps":60)");
  auto t = via_value<Take>(text);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->fps, 60u);
}

TEST(RecordRead, OptionalAndDefaultedMembers) {
  auto p = from_value<Paths>(*parse(R"({"screenSegmentsDir":"s","cursorDir":"c"})"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->screenPreview, std::nullopt);
  EXPECT_EQ(p->inputDir, std::nullopt);
  EXPECT_EQ(to_compact(*p), R"({"screenSegmentsDir":"s","screenPreview":null,"cursorDir":"c","inputDir":null})");
  auto missing = from_value<Paths>(*parse(R"({"screenSegmentsDir":"s","inputDir":"i"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `cursorDir`");

  // A defaulted member given as null is a type error; absent, it takes its default.
  auto null_default = from_text<Clip>(R"({"id":"a","start":0,"end":1,"hideCursor":null})");
  ASSERT_FALSE(null_default);
  EXPECT_EQ(null_default.error(), at("invalid type: null, expected a boolean", 45));
  auto clip = from_text<Clip>(R"({"id":"a","start":0,"end":1})");
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->timeScale, 1.0);
  EXPECT_EQ(clip->hideCursor, false);
  EXPECT_EQ(clip->fadeInSec, 0.0);
  EXPECT_EQ(clip->start, 0.0);
  EXPECT_EQ(clip->end, 1.0);
  auto none = from_text<Clip>("{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), at("missing field `id`", 2));

  // Absent optional keys are none on both paths, even where the member starts out set.
  auto spring_value = from_value<Spring>(*parse(R"({"enabled":false})"));
  ASSERT_TRUE(spring_value) << spring_value.error();
  EXPECT_EQ(spring_value->useSpring, std::nullopt);
  auto spring_text = from_text<Spring>(R"({"enabled":false})");
  ASSERT_TRUE(spring_text) << spring_text.error();
  EXPECT_EQ(spring_text->useSpring, std::nullopt);
  EXPECT_EQ(to_compact(*spring_text), R"({"enabled":false,"useSpring":null})");
}

struct AliasCase {
  std::string text;
  std::string error;  // empty: reads
  double time_scale = 0;
};

void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.text; }

class Aliases : public ::testing::TestWithParam<AliasCase> {};

TEST_P(Aliases, KeyAndAliasAreOneField) {
  const auto& c = GetParam();
  auto by_value = via_value<Clip>(c.text);
  auto by_text = from_text<Clip>(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(by_value) << by_value.error();
    ASSERT_TRUE(by_text) << by_text.error();
    EXPECT_EQ(by_value->timeScale, c.time_scale);
    EXPECT_EQ(by_text->timeScale, c.time_scale);
    EXPECT_EQ(to_compact(*by_value).find("time_scale"), std::string::npos);
    EXPECT_EQ(to_compact(*by_text), to_compact(*by_value));
    return;
  }
  ASSERT_FALSE(by_value);
  ASSERT_FALSE(by_text);
  EXPECT_EQ(by_value.error(), c.error);
  EXPECT_EQ(by_text.error().substr(0, c.error.size() + 9), c.error + " at line ");
}

INSTANTIATE_TEST_SUITE_P(
    Clip, Aliases,
    ::testing::Values(AliasCase{R"({"id":"a","start":0,"end":1,"time_scale":2})", "", 2.0},
                      AliasCase{R"({"id":"a","start":0,"end":1,"timeScale":0.5})", "", 0.5},
                      AliasCase{R"({"id":"a","start":0,"end":1,"timeScale":2,"time_scale":3})",
                                "duplicate field `timeScale`"},
                      AliasCase{R"({"time_scale":3,"id":"a","start":0,"end":1,"timeScale":2})",
                                "duplicate field `timeScale`"},
                      AliasCase{R"({"hide_cursor":true,"hideCursor":false,"id":"a","start":0,"end":1})",
                                "duplicate field `hideCursor`"},
                      // The alias is still a key of its own type.
                      AliasCase{R"({"id":"a","start":0,"end":1,"fade_in_sec":"x"})",
                                "invalid type: string \"x\", expected f64"}));

TEST(RecordWrite, OmittedMembersAndFreeValues) {
  auto z = from_text<Zoom>(R"({"id":"z","timestamp":1,"centerX":null})");
  ASSERT_TRUE(z) << z.error();
  EXPECT_EQ(to_compact(*z), R"({"id":"z","timestamp":1.0})");
  z->centerX = 1.5;
  z->mode = "sideways";
  EXPECT_EQ(to_compact(*z), R"({"id":"z","timestamp":1.0,"centerX":1.5,"mode":"sideways"})");

  Doc d;
  d.version = 3;
  d.segments.push_back(Clip{"c", 0, 2, 1, false, 0});
  d.autoZoomConfig = *parse(R"({"b": 1, "a": [2.0, -3]})");
  EXPECT_EQ(to_pretty(d),
            "{\n"
            "  \"version\": 3,\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"id\": \"c\",\n"
            "      \"start\": 0.0,\n"
            "      \"end\": 2.0,\n"
            "      \"timeScale\": 1.0,\n"
            "      \"hideCursor\": false,\n"
            "      \"fadeInSec\": 0.0\n"
            "    }\n"
            "  ],\n"
            "  \"zoomKeyframes\": [],\n"
            "  \"shape\": \"blur\",\n"
            "  \"fit\": null,\n"
            "  \"autoZoomConfig\": {\n"
            "    \"a\": [\n"
            "      2.0,\n"
            "      -3\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  },\n"
            "  \"extra\": null,\n"
            "  \"bytes\": [],\n"
            "  \"media\": {\n"
            "    \"screenSegmentsDir\": \"\",\n"
            "    \"screenPreview\": null,\n"
            "    \"cursorDir\": \"\",\n"
            "    \"inputDir\": null\n"
            "  },\n"
            "  \"zoomGenerated\": false\n"
            "}");
  EXPECT_EQ(to_compact(d).find("merging"), std::string::npos);
  EXPECT_EQ(to_value(d).find("merging"), nullptr);
  d.merging = true;
  const std::string compact = to_compact(d);
  EXPECT_EQ(compact.substr(compact.size() - 37), R"("zoomGenerated":false,"merging":true})");
  ASSERT_NE(to_value(d).find("merging"), nullptr);
  EXPECT_EQ(*to_value(d).find("merging"), Value(true));
}

TEST(RecordWrite, ShortestFormOnEveryWriteForm) {
  EXPECT_EQ(to_compact(Measured{1920, 1920}), R"({"x":1920,"y":1920.0})");
  EXPECT_EQ(to_compact(Measured{-0.25, 1e-6}), R"({"x":-0.25,"y":1e-6})");
  EXPECT_EQ(to_compact(Measured{1e-7, 0}), R"({"x":1e-07,"y":0.0})");
  EXPECT_EQ(to_pretty(Measured{std::nan(""), 1}), "{\n  \"x\": null,\n  \"y\": 1.0\n}");
  EXPECT_EQ(write_compact(to_value(Measured{1920, 0.5})), R"({"x":1920,"y":0.5})");
  EXPECT_EQ(write_compact(to_value(Measured{0.5, 2})), R"({"x":0.5,"y":2.0})");
  EXPECT_TRUE(to_value(Measured{INFINITY, 0}).find("x")->is_null());
}

// The loose reading gives every member its table's default where the key is absent or its value is
// refused, reads an alias, and gives the defaults throughout for a value that is not an object.
TEST(RecordRead, LooselyEveryRefusedMemberTakesItsDefault) {
  const Clip c = from_value_loosely<Clip>(*parse(R"({"id":5,"start":"x","end":2,"time_scale":3,"hideCursor":"yes"})"));
  EXPECT_EQ(c.id, "");
  EXPECT_EQ(c.start, 0);
  EXPECT_EQ(c.end, 2);
  EXPECT_EQ(c.timeScale, 3);
  EXPECT_FALSE(c.hideCursor);
  const Clip none = from_value_loosely<Clip>(Value("text"));
  EXPECT_EQ(none.timeScale, 1.0);
  EXPECT_EQ(none.end, 0);
  const Zoom z = from_value_loosely<Zoom>(*parse(R"({"centerX":null,"mode":7,"timestamp":4})"));
  EXPECT_EQ(z.centerX, std::nullopt);
  EXPECT_EQ(z.mode, std::nullopt);
  EXPECT_EQ(z.timestamp, 4);
  const Spring sp = from_value_loosely<Spring>(*parse(R"({"enabled":0})"));
  EXPECT_TRUE(sp.enabled);
  EXPECT_EQ(sp.useSpring, std::nullopt) << "an absent optional is none, whatever its initialiser";
  // A nested record that is refused as a whole takes its default.
  const Take t = from_value_loosely<Take>(*parse(R"({"fps":60,"trackFirstTimestamps":{"screen":1}})"));
  EXPECT_EQ(t.fps, 60u);
  EXPECT_EQ(t.trackFirstTimestamps.screen, 0);
}

TEST(RecordWrite, ValueFormSortsAndReadsBack) {
  auto d = from_text<Doc>(
      R"({"version":3,"segments":[{"id":"s","start":1,"end":2.5,"time_scale":2}],"zoomKeyframes":[],)"
      R"("shape":{"highlight":null},"fit":"tall","autoZoomConfig":{"z":1,"y":{"x":1.0}},"bytes":[0,255],"merging":false})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->shape, Shape::Highlight);
  EXPECT_EQ(d->fit, Fit::Tall);
  EXPECT_EQ(d->bytes, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(d->media.screenSegmentsDir, "media/screen/segments");  // the default function
  EXPECT_EQ(d->media.cursorDir, "cursor");
  EXPECT_FALSE(d->merging);
  const Value v = to_value(*d);
  EXPECT_EQ(write_compact(v),
            R"({"autoZoomConfig":{"y":{"x":1.0},"z":1},"bytes":[0,255],"extra":null,"fit":"tall",)"
            R"("media":{"cursorDir":"cursor","inputDir":null,"screenPreview":null,"screenSegmentsDir":"media/screen/segments"},)"
            R"("segments":[{"end":2.5,"fadeInSec":0.0,"hideCursor":false,"id":"s","start":1.0,"timeScale":2.0}],)"
            R"("shape":"highlight","version":3,"zoomGenerated":false,"zoomKeyframes":[]})");
  auto back = from_value<Doc>(v);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(to_compact(*back), to_compact(*d));
  auto again = from_text<Doc>(to_pretty(*d));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(to_pretty(*again), to_pretty(*d));
}

TEST(RecordWrite, NonFiniteFloatIsWrittenAsNullAndDoesNotReadBack) {
  Take t;
  t.durationSeconds = std::numeric_limits<double>::quiet_NaN();
  const std::string text = to_compact(t);
  EXPECT_EQ(text.substr(0, 24), R"({"durationSeconds":null,)");
  auto back = via_value<Take>(text);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "invalid type: null, expected f64");
}

struct EnumCase {
  std::string text;
  std::string error;  // empty: reads as Shape::Blur
};

void PrintTo(const EnumCase& c, std::ostream* os) { *os << c.text; }

class ShapeEnum : public ::testing::TestWithParam<EnumCase> {};

TEST_P(ShapeEnum, StringOrSingleKeyMap) {
  const auto& c = GetParam();
  auto by_value = via_value<Shape>(c.text);
  auto by_text = from_text<Shape>(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(by_value) << by_value.error();
    ASSERT_TRUE(by_text) << by_text.error();
    EXPECT_EQ(*by_value, Shape::Blur);
    EXPECT_EQ(*by_text, Shape::Blur);
    return;
  }
  ASSERT_FALSE(by_value);
  EXPECT_EQ(by_value.error(), c.error);
  ASSERT_FALSE(by_text);
  EXPECT_EQ(by_text.error().substr(0, c.error.size() + 9), c.error + " at line ") << by_text.error();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ShapeEnum,
    ::testing::Values(EnumCase{R"("blur")", ""}, EnumCase{R"({"blur":null})", ""}, EnumCase{R"( { "blur" : null } )", ""},
                      EnumCase{R"("Blur")", "unknown variant `Blur`, expected `blur` or `highlight`"},
                      EnumCase{R"({"nope":null})", "unknown variant `nope`, expected `blur` or `highlight`"},
                      EnumCase{R"({"blur":1})", "invalid type: integer `1`, expected unit"},
                      EnumCase{R"({"blur":[1,{"a":2}]})", "invalid type: sequence, expected unit"},
                      EnumCase{R"({"blur":{}})", "invalid type: map, expected unit"},
                      EnumCase{"{}", "invalid value: map, expected map with a single key"},
                      EnumCase{R"({"blur":null,"highlight":null})", "invalid value: map, expected map with a single key"},
                      EnumCase{R"({"nope":1,"blur":null})", "invalid value: map, expected map with a single key"},
                      EnumCase{"3", "invalid type: integer `3`, expected string or map"},
                      EnumCase{"null", "invalid type: null, expected string or map"},
                      EnumCase{"[\"blur\"]", "invalid type: sequence, expected string or map"}));

TEST(Enumerations, ExpectedListsByCount) {
  auto solo = from_value<Solo>(Value("x"));
  ASSERT_FALSE(solo);
  EXPECT_EQ(solo.error(), "unknown variant `x`, expected `only`");
  auto fit = from_value<Fit>(Value("x"));
  ASSERT_FALSE(fit);
  EXPECT_EQ(fit.error(), "unknown variant `x`, expected one of `auto`, `wide`, `tall`");
  EXPECT_EQ(from_value<Fit>(Value("wide")), Fit::Wide);
  EXPECT_EQ(to_compact(Fit::Tall), R"("tall")");
  EXPECT_EQ(to_value(Shape::Highlight), Value("highlight"));
}

TEST(MemberTypes, ArgumentValues) {
  auto s = from_value<std::string>(Value(5));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(from_value<double>(Value(3)), 3.0);
  EXPECT_EQ(from_value<double>(Value(-3)), -3.0);
  auto d = from_value<double>(Value());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "invalid type: null, expected f64");
  auto bytes = from_value<std::vector<std::uint8_t>>(*parse("[0, 255, 256]"));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "invalid value: integer `256`, expected u8");
  auto names = from_value<std::vector<std::string>>(Value("x"));
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error(), "invalid type: string \"x\", expected a sequence");
  auto list = from_value<std::vector<std::string>>(*parse(R"(["a", "b"])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
  auto none = from_value<std::optional<std::string>>(Value());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(from_value<std::uint64_t>(*parse("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  auto neg = from_value<std::uint64_t>(Value(-1));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error(), "invalid value: integer `-1`, expected u64");
  auto b = from_value<bool>(Value(1));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(from_value<Value>(*parse(R"({"b":1,"a":2})")), *parse(R"({"a":2,"b":1})"));
}

TEST(TextPath, SyntaxNestingAndTrailingRules) {
  const std::string base = R"({"version":1,"segments":[],"zoomKeyframes":[],"shape":"blur")";
  EXPECT_TRUE(from_text<Doc>(base + "}"));
  EXPECT_TRUE(from_text<Doc>(" \t\r\n" + base + "}\n\n"));
  // Trailing text after the root.
  auto trailing = from_text<Doc>(base + "} x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error(), at("trailing characters", base.size() + 3));
  // Syntax errors inside a member the record skips, or inside an enumeration's value.
  auto skipped = from_text<Doc>(base + R"(,"unknown":[1,{"a":tru}]})");
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), at("expected ident", base.size() + 23));
  auto in_enum = from_text<Doc>(R"({"shape":{"blur":[1,]}})");
  ASSERT_FALSE(in_enum);
  EXPECT_EQ(in_enum.error(), at("trailing comma", 21));
  // Errors on later lines.
  auto multiline = from_text<Doc>("{\n  \"version\": 1,\n  \"segments\": {}\n}");
  ASSERT_FALSE(multiline);
  EXPECT_EQ(multiline.error(), at("invalid type: map, expected a sequence", 15, 3));
  // The root is level 1: a free value at level 2 may nest 126 levels more.
  auto nested = [&](int levels) {
    return base + R"(,"autoZoomConfig":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  auto deepest = from_text<Doc>(nested(126));
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(depth(*deepest->autoZoomConfig), 126);
  auto too_deep = from_text<Doc>(nested(127));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), at("recursion limit exceeded", base.size() + 18 + 127));
  // The same limit when the deep part is skipped.
  auto skipped_deep = from_text<Doc>(base + R"(,"x":)" + std::string(200, '['));
  ASSERT_FALSE(skipped_deep);
  EXPECT_EQ(skipped_deep.error(), at("recursion limit exceeded", base.size() + 5 + 127));
  // EOF in the middle of a record.
  auto cut = from_text<Doc>(base);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), at("EOF while parsing an object", base.size()));
}

TEST(CustomCodec, WorksAsAMemberOnEveryPathAndForm) {
  const std::string text = R"({"name":"sky","color":"#1a2b3c","accent":null})";
  auto by_text = from_text<Swatch>(text);
  ASSERT_TRUE(by_text) << by_text.error();
  EXPECT_EQ(by_text->color.g, 0x2b);
  EXPECT_EQ(to_compact(*by_text), text);
  EXPECT_EQ(write_compact(to_value(*by_text)), R"({"accent":null,"color":"#1a2b3c","name":"sky"})");
  auto by_value = via_value<Swatch>(R"({"name":"sky","color":"#1a2b3c","accent":"#ffffff"})");
  ASSERT_TRUE(by_value) << by_value.error();
  ASSERT_TRUE(by_value->accent);
  EXPECT_EQ(by_value->accent->b, 0xff);
  // Its own errors get the position on the text path only.
  auto bad = R"({"name":"sky","color":"blue"})";
  EXPECT_EQ(via_value<Swatch>(bad).error(), R"(invalid value: string "blue", expected a colour)");
  EXPECT_EQ(from_text<Swatch>(bad).error(), at(R"(invalid value: string "blue", expected a colour)", 28));
  EXPECT_EQ(via_value<Swatch>(R"({"name":"sky","color":7})").error(), "invalid type: integer `7`, expected a colour");
}

}  // namespace
}  // namespace quorvan::json
