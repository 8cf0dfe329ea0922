// The recorded take's records: required/optional/defaulted keys, integer ranges, and the number forms.
#include <limits>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "types/recording.hpp"

namespace quorvan::models {
namespace {

using testing::check_read_cases;
using testing::ReadCase;

TEST(TrackTimestamps, ReadCases) {
  check_read_cases<TrackTimestamps>({
      {"all four", R"({"screen":1,"webcam":-2,"mic":3,"cursor":4})",
       R"({"screen":1,"webcam":-2,"mic":3,"cursor":4})", ""},
      {"cursor absent gives 0", R"({"screen":5,"webcam":0,"mic":7})", R"({"screen":5,"webcam":0,"mic":7,"cursor":0})",
       ""},
      {"mic absent", R"({"screen":5,"webcam":0,"cursor":1})", "", "missing field `mic`"},
      {"screen and mic absent names screen", R"({"webcam":0})", "", "missing field `screen`"},
      {"cursor null is not absent", R"({"screen":1,"webcam":2,"mic":3,"cursor":null})", "",
       "invalid type: null, expected i64"},
      {"i64 extremes", R"({"screen":-9223372036854775808,"webcam":9223372036854775807,"mic":0})",
       R"({"screen":-9223372036854775808,"webcam":9223372036854775807,"mic":0,"cursor":0})", ""},
      {"above i64", R"({"screen":9223372036854775808,"webcam":0,"mic":0})", "",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"fraction", R"({"screen":1.0,"webcam":0,"mic":0})", "", "invalid type: floating point `1.0`, expected i64"},
      {"not an object", R"([1,2,3])", "", "invalid type: sequence, expected struct TrackTimestamps"},
      {"null", "null", "", "invalid type: null, expected struct TrackTimestamps"},
  });
}

constexpr const char* kTimestamps = R"("trackFirstTimestamps":{"screen":0,"webcam":0,"mic":0,"cursor":0})";

std::string metadata(std::string members) {
  return "{" + members + "," + kTimestamps + "}";
}

TEST(RecordingMetadata, ReadCases) {
  const std::string full_members =
      R"("durationSeconds":12,"originalWidth":2560,"originalHeight":1440,"recordingScale":1,"fps":30,)"
      R"("sourceName":"Built-in Display","sourceType":"window","sessionStartTimeNs":123)";
  const std::string base =
      R"("durationSeconds":0.0,"originalWidth":1920,"originalHeight":1080,"recordingScale":2.0,"fps":60,)"
      R"("sourceType":"screen","sessionStartTimeNs":0)";
  const std::string base_written =
      R"({"durationSeconds":0.0,"originalWidth":1920,"originalHeight":1080,"recordingScale":2.0,"fps":60,)"
      R"("sourceName":null,"sourceType":"screen","sessionStartTimeNs":0,)" + std::string(kTimestamps) + "}";
  check_read_cases<RecordingMetadata>({
      {"integers for floats are written as floats", metadata(full_members),
       R"({"durationSeconds":12.0,"originalWidth":2560,"originalHeight":1440,"recordingScale":1.0,"fps":30,)"
       R"("sourceName":"Built-in Display","sourceType":"window","sessionStartTimeNs":123,)" +
           std::string(kTimestamps) + "}",
       ""},
      {"sourceName absent", metadata(base), base_written, ""},
      {"sourceName null", metadata(base + R"(,"sourceName":null)"), base_written, ""},
      {"unknown key dropped", metadata(base + R"(,"codec":"h264")"), base_written, ""},
      {"fps as 60.0", metadata(R"("durationSeconds":0,"originalWidth":1,"originalHeight":1,"recordingScale":1,)"
                               R"("fps":60.0,"sourceType":"screen","sessionStartTimeNs":0)"),
       "", "invalid type: floating point `60.0`, expected u32"},
      {"fps negative", metadata(R"("durationSeconds":0,"originalWidth":1,"originalHeight":1,"recordingScale":1,)"
                                R"("fps":-1,"sourceType":"screen","sessionStartTimeNs":0)"),
       "", "invalid value: integer `-1`, expected u32"},
      {"width above u32", metadata(R"("durationSeconds":0,"originalWidth":4294967296,"originalHeight":1,)"
                                   R"("recordingScale":1,"fps":1,"sourceType":"screen","sessionStartTimeNs":0)"),
       "", "invalid value: integer `4294967296`, expected u32"},
      {"u32 maximum", metadata(R"("durationSeconds":0,"originalWidth":4294967295,"originalHeight":1,)"
                               R"("recordingScale":1,"fps":1,"sourceType":"screen","sessionStartTimeNs":0)"),
       R"({"durationSeconds":0.0,"originalWidth":4294967295,"originalHeight":1,"recordingScale":1.0,"fps":1,)"
       R"("sourceName":null,"sourceType":"screen","sessionStartTimeNs":0,)" + std::string(kTimestamps) + "}",
       ""},
      {"session start at 2^63", metadata(R"("durationSeconds":0,"originalWidth":1,"originalHeight":1,)"
                                         R"("recordingScale":1,"fps":1,"sourceType":"screen",)"
                                         R"("sessionStartTimeNs":9223372036854775808)"),
       "", "invalid value: integer `9223372036854775808`, expected i64"},
      {"two wrong members: the first in byte order is named",
       metadata(R"("durationSeconds":0,"originalWidth":true,"originalHeight":1,"recordingScale":1,"fps":"x",)"
                R"("sourceType":"screen","sessionStartTimeNs":0)"),
       "", "invalid type: string \"x\", expected u32"},
      {"two required keys absent: the first in declaration order is named",
       metadata(R"("durationSeconds":0,"originalHeight":1,"recordingScale":1,"sourceType":"screen",)"
                R"("sessionStartTimeNs":0)"),
       "", "missing field `originalWidth`"},
      {"sourceType not a string", metadata(base.substr(0, base.find("\"sourceType\"")) +
                                           R"("sourceType":true,"sessionStartTimeNs":0)"),
       "", "invalid type: boolean `true`, expected a string"},
      {"timestamps missing", "{" + base + "}", "", "missing field `trackFirstTimestamps`"},
      {"timestamps wrong inside", "{" + base + R"(,"trackFirstTimestamps":{"screen":0,"webcam":0}})", "",
       "missing field `mic`"},
      {"durationSeconds non-numeric", metadata(R"("durationSeconds":"1","originalWidth":1,"originalHeight":1,)"
                                               R"("recordingScale":1,"fps":1,"sourceType":"s",)"
                                               R"("sessionStartTimeNs":0)"),
       "", "invalid type: string \"1\", expected f64"},
  });
}

TEST(RecordingMetadata, DuplicateKeyInTextKeepsTheLast) {
  auto r = testing::read<RecordingMetadata>(
      metadata(R"("durationSeconds":0,"originalWidth":1,"originalHeight":1,"recordingScale":1,"fps":30,"fps":60,)"
               R"("sourceType":"screen","sessionStartTimeNs":0)"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->fps, 60u);
}

TEST(RecordingMetadata, NonFiniteFloatIsWrittenAsNullAndCannotBeReadBack) {
  RecordingMetadata m;
  m.duration_seconds = std::numeric_limits<double>::infinity();
  const std::string text = json::to_compact(m);
  EXPECT_NE(text.find(R"("durationSeconds":null)"), std::string::npos) << text;
  auto r = testing::read<RecordingMetadata>(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid type: null, expected f64");
}

TEST(MediaPaths, ReadCases) {
  const std::string all_null =
      R"({"screenSegmentsDir":"s","screenPreview":null,"webcamSegmentsDir":null,"webcamPreview":null,)"
      R"("micSegmentsDir":null,"micPreview":null,"cursorDir":"c","inputDir":null})";
  check_read_cases<MediaPaths>({
      {"only the two required", R"({"screenSegmentsDir":"s","cursorDir":"c"})", all_null, ""},
      {"explicit nulls", all_null, all_null, ""},
      {"every path",
       R"({"inputDir":"cursor","micPreview":"media/mic/preview.m4a","micSegmentsDir":"media/mic/segments",)"
       R"("webcamPreview":"w.mp4","webcamSegmentsDir":"media/webcam/segments","screenPreview":"/abs/p.mp4",)"
       R"("cursorDir":"cursor","screenSegmentsDir":"media/screen/segments"})",
       R"({"screenSegmentsDir":"media/screen/segments","screenPreview":"/abs/p.mp4",)"
       R"("webcamSegmentsDir":"media/webcam/segments","webcamPreview":"w.mp4",)"
       R"("micSegmentsDir":"media/mic/segments","micPreview":"media/mic/preview.m4a","cursorDir":"cursor",)"
       R"("inputDir":"cursor"})",
       ""},
      {"cursorDir absent", R"({"screenSegmentsDir":"s"})", "", "missing field `cursorDir`"},
      {"key case matters", R"({"screenSegmentsDir":"s","CursorDir":"c"})", "", "missing field `cursorDir`"},
      {"cursorDir null", R"({"screenSegmentsDir":"s","cursorDir":null})", "",
       "invalid type: null, expected a string"},
      {"optional path of the wrong type", R"({"screenSegmentsDir":"s","cursorDir":"c","inputDir":3})", "",
       "invalid type: integer `3`, expected a string"},
      {"text escapes written back", R"({"screenSegmentsDir":"a\tb\u001bé/\"q\"","cursorDir":"c"})",
       R"({"screenSegmentsDir":"a\tb\u001bé/\"q\"","screenPreview":null,"webcamSegmentsDir":null,)"
       R"("webcamPreview":null,"micSegmentsDir":null,"micPreview":null,"cursorDir":"c","inputDir":null})",
       ""},
  });
}

TEST(RecordingRecords, NewTakeDefaultsInValueForm) {
  // The migration inserts these values for a manifest that lacks them.
  EXPECT_EQ(json::write_compact(json::to_value(RecordingMetadata{})),
            R"({"durationSeconds":0.0,"fps":60,"originalHeight":1080,"originalWidth":1920,"recordingScale":2.0,)"
            R"("sessionStartTimeNs":0,"sourceName":null,"sourceType":"screen",)"
            R"("trackFirstTimestamps":{"cursor":0,"mic":0,"screen":0,"webcam":0}})");
  EXPECT_EQ(json::write_compact(json::to_value(MediaPaths{})),
            R"({"cursorDir":"cursor","inputDir":null,"micPreview":null,"micSegmentsDir":null,)"
            R"("screenPreview":null,"screenSegmentsDir":"media/screen/segments","webcamPreview":null,)"
            R"("webcamSegmentsDir":null})");
  auto back = json::from_value<RecordingMetadata>(json::to_value(RecordingMetadata{}));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(*back == RecordingMetadata{});
}

}  // namespace
}  // namespace quorvan::models
