// The project manifest: the new-manifest constructor with its time texts, the exact text of a new
// project.json, the merge mark that is only written when set, and the root's read rules.
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "types/models.hpp"

namespace quorvan::models {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TimePoint at(sys_days day, nanoseconds since_midnight) {
  return TimePoint(duration_cast<TimePoint::duration>(day.time_since_epoch() + since_midnight));
}

TEST(TimeText, Rfc3339InUtc) {
  struct Case {
    const char* name;
    TimePoint time;
    std::string text;
  };
  const sys_days day = 2024y / March / 5;
  const nanoseconds clock_time = 14h + 7min + 9s;
  const std::vector<Case> cases{
      {"no fraction", at(day, clock_time), "2024-03-05T14:07:09+00:00"},
      {"half a second", at(day, clock_time + 500ms), "2024-03-05T14:07:09.500+00:00"},
      {"whole milliseconds", at(day, clock_time + 7ms), "2024-03-05T14:07:09.007+00:00"},
      {"a microsecond", at(day, clock_time + 1us), "2024-03-05T14:07:09.000001+00:00"},
      {"whole microseconds", at(day, clock_time + 120us), "2024-03-05T14:07:09.000120+00:00"},
      {"a nanosecond", at(day, clock_time + 1ns), "2024-03-05T14:07:09.000000001+00:00"},
      {"nine digits", at(day, clock_time + 123456789ns), "2024-03-05T14:07:09.123456789+00:00"},
      {"the epoch", TimePoint{}, "1970-01-01T00:00:00+00:00"},
      {"a millisecond before the epoch", TimePoint{} - 1ms, "1969-12-31T23:59:59.999+00:00"},
      {"leap day, end of day", at(2024y / February / 29, 23h + 59min + 59s + 999999999ns),
       "2024-02-29T23:59:59.999999999+00:00"},
      {"new year", at(2025y / January / 1, 0ns), "2025-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rfc3339_utc(c.time), c.text);
  }
}

TEST(TimeText, SortsInTimeOrder) {
  const TimePoint base = at(2024y / March / 5, 14h + 7min + 9s);
  const std::vector<TimePoint> times{base,       base + 1ns,  base + 1us,    base + 1ms,
                                     base + 10ms, base + 500ms, base + 999ms, base + 1s};
  std::vector<std::string> texts;
  for (auto t : times) texts.push_back(rfc3339_utc(t));
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end())) << ::testing::PrintToString(texts);
}

TEST(TimeText, NowComesFromTheClock) {
  const Clock fixed = [] { return TimePoint{} + 86400s + 250ms; };
  EXPECT_EQ(now_rfc3339(fixed), "1970-01-02T00:00:00.250+00:00");
  const std::string now = now_rfc3339();
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
  EXPECT_EQ(now[10], 'T');
}

const char* const kNewManifestPretty = R"({
  "version": 3,
  "createdAt": "2024-03-05T14:07:09.500+00:00",
  "modifiedAt": "2024-03-05T14:07:09.500+00:00",
  "appVersion": "0.1.5",
  "recording": {
    "durationSeconds": 0.0,
    "originalWidth": 1920,
    "originalHeight": 1080,
    "recordingScale": 2.0,
    "fps": 60,
    "sourceName": null,
    "sourceType": "screen",
    "sessionStartTimeNs": 0,
    "trackFirstTimestamps": {
      "screen": 0,
      "webcam": 0,
      "mic": 0,
      "cursor": 0
    }
  },
  "media": {
    "screenSegmentsDir": "media/screen/segments",
    "screenPreview": null,
    "webcamSegmentsDir": null,
    "webcamPreview": null,
    "micSegmentsDir": null,
    "micPreview": null,
    "cursorDir": "cursor",
    "inputDir": null
  },
  "editing": {
    "segments": [],
    "zoomKeyframes": [],
    "masks": [],
    "videoStyle": {
      "aspectRatio": "auto",
      "backgroundType": "wallpaper",
      "backgroundValue": "backgrounds/default.jpg",
      "backgroundBlur": 0.0,
      "padding": 8.0,
      "borderRadius": 12.0,
      "shadowIntensity": 0.75,
      "shadowAngle": 90.0,
      "shadowDistance": 25.0,
      "shadowBlur": 20.0,
      "shadowIsDirectional": false,
      "deviceFrame": null
    },
    "cursorSettings": {
      "enabled": true,
      "size": 1.5,
      "smoothing": 0.3,
      "showClicks": true,
      "clickEffect": null,
      "useSpring": true,
      "spring": null
    },
    "zoomSettings": null,
    "webcamSettings": null,
    "shortcutOverlay": null,
    "motionBlur": null,
    "audioSettings": {
      "enhanceAudio": false
    },
    "zoomEnabled": true,
    "playheadPosition": 0.0,
    "autoZoomConfig": null,
    "zoomGenerated": false
  }
})";

Clock fixed_clock() {
  return [] { return at(2024y / March / 5, 14h + 7min + 9s + 500ms); };
}

TEST(ProjectManifest, NewManifestText) {
  int readings = 0;
  const ProjectManifest m = ProjectManifest::create([&] {
    ++readings;
    return fixed_clock()();
  });
  EXPECT_EQ(readings, 1);
  EXPECT_EQ(json::to_pretty(m), kNewManifestPretty);

  // The compact form holds the same keys in the same order.
  std::string squeezed;
  bool in_string = false;
  for (char ch : std::string(kNewManifestPretty)) {
    if (ch == '"') in_string = !in_string;
    if (!in_string && (ch == ' ' || ch == '\n')) continue;
    squeezed += ch;
  }
  EXPECT_EQ(json::to_compact(m), squeezed);

  auto back = json::from_text<ProjectManifest>(kNewManifestPretty);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(*back == m);
}

TEST(ProjectManifest, NewManifestFromTheSystemClock) {
  const ProjectManifest m = ProjectManifest::create();
  EXPECT_EQ(m.created_at, m.modified_at);
  EXPECT_EQ(m.created_at.substr(m.created_at.size() - 6), "+00:00");
  EXPECT_EQ(m.created_at[10], 'T');
  EXPECT_EQ(m.version, 3u);
  EXPECT_FALSE(m.merging);
  EXPECT_TRUE(m.editing == EditingState::defaults());
  EXPECT_TRUE(m.recording == RecordingMetadata{});
  EXPECT_TRUE(m.media == MediaPaths{});
  const std::string text = json::to_pretty(m);
  EXPECT_EQ(text.rfind("{\n  \"version\": 3,\n", 0), 0u);
  EXPECT_EQ(text.back(), '}');
}

std::string manifest_text(const std::string& root_extra, const std::vector<std::string>& drop = {}) {
  json::Value v = json::to_value(ProjectManifest::create(fixed_clock()));
  for (const auto& k : drop) v.as_object().erase(k);
  std::string text = json::write_compact(v);
  if (!root_extra.empty()) text.insert(text.size() - 1, "," + root_extra);
  return text;
}

TEST(ProjectManifest, ReadCases) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: reads
    bool merging = false;
  };
  const std::vector<Case> cases{
      {"new manifest", manifest_text(""), ""},
      {"merging true", manifest_text(R"("merging":true)"), "", true},
      {"merging false", manifest_text(R"("merging":false)"), ""},
      {"merging null", manifest_text(R"("merging":null)"), "invalid type: null, expected a boolean"},
      {"merging a text", manifest_text(R"("merging":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {"foreign root key", manifest_text(R"("thumbnail":"t.png")"), ""},
      {"editing absent", manifest_text("", {"editing"}), "missing field `editing`"},
      {"createdAt and media absent", manifest_text("", {"createdAt", "media"}), "missing field `createdAt`"},
      {"version 3.0", manifest_text(R"("version":3.0)", {"version"}),
       "invalid type: floating point `3.0`, expected u32"},
      {"any u32 version", manifest_text(R"("version":7)", {"version"}), ""},
      {"times are plain text", manifest_text(R"("createdAt":"yesterday")", {"createdAt"}), ""},
      {"appVersion a number", manifest_text(R"("appVersion":1)", {"appVersion"}),
       "invalid type: integer `1`, expected a string"},
      {"recording null", manifest_text(R"("recording":null)", {"recording"}),
       "invalid type: null, expected struct RecordingMetadata"},
      {"media list", manifest_text(R"("media":[])", {"media"}), "invalid type: sequence, expected struct MediaPaths"},
      {"root not an object", "[]", "invalid type: sequence, expected struct ProjectManifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::read<ProjectManifest>(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->merging, c.merging);
    const std::string pretty = json::to_pretty(*r);
    const std::string compact = json::to_compact(*r);
    EXPECT_EQ(pretty.find("thumbnail"), std::string::npos);
    if (c.merging) {
      // Written last, after editing.
      EXPECT_EQ(compact.substr(compact.size() - std::string(R"(},"merging":true})").size()), R"(},"merging":true})");
      EXPECT_EQ(pretty.substr(pretty.size() - std::string("\n  },\n  \"merging\": true\n}").size()),
                "\n  },\n  \"merging\": true\n}");
    } else {
      EXPECT_EQ(pretty.find("merging"), std::string::npos);
      EXPECT_EQ(compact.find("merging"), std::string::npos);
    }
  }
}

TEST(ProjectManifest, MergingIsLeftOutOfTheValueFormWhenFalse) {
  ProjectManifest m = ProjectManifest::create(fixed_clock());
  EXPECT_EQ(json::to_value(m).find("merging"), nullptr);
  m.merging = true;
  const json::Value v = json::to_value(m);
  ASSERT_NE(v.find("merging"), nullptr);
  EXPECT_EQ(*v.find("merging"), json::Value(true));
}

}  // namespace
}  // namespace quorvan::models
