// Merging real takes (previews made with ffmpeg, joined by ffmpeg's concat demuxer and checked with
// ffprobe), their input files, the checks before anything is created, the clean-up of unfinished
// merges; and a merge through quorvan-invoke with its "merge:phase" events.
#include "commands/merge.hpp"

#include <mutex>

#include "support/media_fixture.hpp"
#include "commands/project.hpp"

namespace {

using namespace quorvan::testing;
namespace merge = quorvan::commands::merge;
namespace models = quorvan::models;
namespace json = quorvan::json;
namespace core = quorvan::core;

constexpr std::string_view kMissing[] = {"/nonexistent/quorvan-test/ffprobe"};

// Keeps every event it is given.
class RecordingSink : public core::EventSink {
 public:
  void emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard<std::mutex> g(lock_);
    events.push_back(std::string(event) + " " + std::string(payload_json));
  }
  void emit_to(std::string_view, std::string_view, std::string_view) override {}
  std::vector<std::string> events;

 private:
  std::mutex lock_;
};

std::string phase(const char* p, int index, int total) {
  // The payload's keys in the record's order: phase, index, total.
  return fmt::format("merge:phase {{\"phase\":\"{}\",\"index\":{},\"total\":{}}}", p, index, total);
}

struct Take {
  double seconds = 1;
  bool webcam = false;
  bool mic = false;
  double manifest_duration = -1;  // -1: the length of the preview
};

class Merge : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    sink_ = std::make_shared<RecordingSink>();
    app_.events = sink_;
  }

  // A finished take with real previews.
  fs::path take(const std::string& name, const Take& t) {
    const fs::path dir = make_project(name, [&](models::ProjectManifest& m) {
      m.recording.duration_seconds = t.manifest_duration >= 0 ? t.manifest_duration : t.seconds;
      m.media.screen_preview = "media/screen/preview.mp4";
      if (t.webcam) m.media.webcam_preview = "media/webcam/preview.mp4";
      if (t.mic) m.media.mic_preview = "media/mic/preview.m4a";
    });
    make_preview(dir / "media/screen/preview.mp4", t.seconds);
    if (t.webcam) make_preview(dir / "media/webcam/preview.mp4", t.seconds);
    if (t.mic) make_preview(dir / "media/mic/preview.m4a", t.seconds, false);
    return dir;
  }

  std::vector<std::string> folders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(projects_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<RecordingSink> sink_;
  core::AppHandle app_;
};

TEST_F(Merge, ThreeTakesBecomeOneProject) {
  const fs::path a = take("a", {.seconds = 2, .webcam = true, .mic = true});
  const fs::path b = take("b", {.seconds = 3, .webcam = false, .mic = true});
  const fs::path c = take("c", {.seconds = 1, .webcam = true, .mic = true});
  spit(a / "cursor" / "mousemoves.json", R"([{"x":1,"processTimeMs":1500,"recordingTimeMs":1400}])");
  spit(b / "cursor" / "mousemoves.json", "{\"x\":2,\"processTimeMs\":1500,\"recordingTimeMs\":1400}\nbroken\n");
  spit(c / "cursor" / "mousemoves.json", R"([{"x":3,"processTimeMs":10}])");
  spit(b / "cursor" / "mouseclicks.json", R"([{"type":"mouseDown","processTimeMs":0}])");
  spit(a / "cursor" / "cursors.json", R"([{"id":"arrow","k":"first"},{"id":"iBeam"}])");
  spit(c / "cursor" / "cursors.json", R"([{"id":"arrow","k":"third"},{"id":"move"},{"no":"id"}])");
  spit(a / "cursor" / "recording_bounds.json", R"({"x":0,"y":0,"width":1920,"height":1080})");
  // The takes' edits: a cut around a pause, none at all (the whole take), a zoom and a mask.
  auto edit = [](const fs::path& dir, auto change) {
    auto m = quorvan::commands::project::load_manifest(dir);
    ASSERT_TRUE(m.has_value()) << m.error();
    change(m->editing);
    ASSERT_TRUE(quorvan::commands::project::save_manifest(dir, *m, false).has_value());
  };
  edit(a, [](models::EditingState& e) {
    e.segments = {{.id = "segment-1", .start = 0, .end = 0.8}, {.id = "segment-2", .start = 1.3, .end = 2}};
    e.zoom_keyframes = {{.id = "z", .timestamp = 1.0, .duration = 0.5}};
  });
  edit(c, [](models::EditingState& e) {
    e.segments = {{.id = "segment-1", .start = 0.25, .end = 1, .time_scale = 2}};
    e.zoom_keyframes = {{.id = "z", .timestamp = 0.5, .duration = 0.2}};
    e.masks = {{.id = "m", .start_time = 0.1, .end_time = 0.9}};
  });
  const auto before = folders();

  auto merged = merge::merge_projects(app_, {a.string(), b.string(), c.string()});
  ASSERT_TRUE(merged.has_value()) << merged.error();
  const fs::path dir = *merged;
  EXPECT_EQ(dir.parent_path(), projects_);
  EXPECT_EQ(dir.filename(), "a merged") << "the library shows the folder's name";

  // The media: screen and mic of all three, no camera since b has none.
  EXPECT_NEAR(probed_duration(dir / "media/screen/preview.mp4").value_or(0), 6.0, 0.15);
  EXPECT_EQ(stream_types(dir / "media/screen/preview.mp4"), std::vector<std::string>{"video"});
  EXPECT_TRUE(decodes_cleanly(dir / "media/screen/preview.mp4"));
  EXPECT_NEAR(probed_duration(dir / "media/mic/preview.m4a").value_or(0), 6.0, 0.2);
  EXPECT_EQ(stream_types(dir / "media/mic/preview.m4a"), std::vector<std::string>{"audio"});
  EXPECT_FALSE(fs::exists(dir / "media/webcam/preview.mp4"));
  EXPECT_FALSE(fs::exists(dir / "media/screen/preview.concat.txt"));

  // The manifest: finished, no backup that still says merging.
  auto m = quorvan::commands::project::load_manifest(dir);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_FALSE(m->merging);
  EXPECT_EQ(m->recording.duration_seconds, 6.0);
  EXPECT_EQ(m->media.screen_preview, "media/screen/preview.mp4");
  EXPECT_EQ(m->media.mic_preview, "media/mic/preview.m4a");
  EXPECT_FALSE(m->media.webcam_preview.has_value());
  EXPECT_EQ(m->media.input_dir, "cursor");
  EXPECT_FALSE(fs::exists(dir / "project.json.bak"));
  EXPECT_EQ(slurp(dir / "project.json").find("\"merging\""), std::string::npos);

  // The edit: the takes' edits one after the other, each moved by the takes before it (a: 2 s, b: 3 s).
  std::vector<std::tuple<std::string, double, double, double>> clips;
  for (const auto& seg : m->editing.segments) clips.emplace_back(seg.id, seg.start, seg.end, seg.time_scale);
  EXPECT_EQ(clips, (std::vector<std::tuple<std::string, double, double, double>>{
                       {"segment-1", 0, 0.8, 1}, {"segment-2", 1.3, 2, 1}, {"segment-3", 2, 5, 1},
                       {"segment-4", 5.25, 6, 2}}));
  ASSERT_EQ(m->editing.zoom_keyframes.size(), 2u);
  EXPECT_EQ(m->editing.zoom_keyframes[0].timestamp, 1.0);
  EXPECT_EQ(m->editing.zoom_keyframes[1].timestamp, 5.5);
  EXPECT_NE(m->editing.zoom_keyframes[0].id, m->editing.zoom_keyframes[1].id);
  ASSERT_EQ(m->editing.masks.size(), 1u);
  EXPECT_DOUBLE_EQ(m->editing.masks[0].start_time, 5.1);
  EXPECT_DOUBLE_EQ(m->editing.masks[0].end_time, 5.9);

  // Input records follow their take: b's moved by 2 s, c's by 5 s; both time keys moved.
  EXPECT_EQ(slurp(dir / "cursor" / "mousemoves.json"),
            R"([{"processTimeMs":1500,"recordingTimeMs":1400,"x":1},)"
            R"({"processTimeMs":3500.0,"recordingTimeMs":3400.0,"x":2},{"processTimeMs":5010.0,"x":3}])");
  EXPECT_EQ(slurp(dir / "cursor" / "mouseclicks.json"), R"([{"processTimeMs":2000.0,"type":"mouseDown"}])");
  EXPECT_FALSE(fs::exists(dir / "cursor" / "keystrokes.json"));
  EXPECT_EQ(slurp(dir / "cursor" / "cursors.json"),
            R"([{"id":"arrow","k":"first"},{"id":"iBeam"},{"id":"move"},{"no":"id"}])");
  EXPECT_EQ(slurp(dir / "cursor" / "recording_bounds.json"), slurp(a / "cursor" / "recording_bounds.json"));

  EXPECT_EQ(sink_->events, (std::vector<std::string>{
                               phase("screen", 0, 3), phase("screen", 3, 3), phase("mic", 0, 3), phase("mic", 3, 3),
                               phase("events", 0, 3), phase("events", 1, 3), phase("events", 2, 3),
                               phase("events", 3, 3), phase("finalize", 0, 1), phase("finalize", 1, 1)}));
  // The takes are only read.
  auto after = folders();
  after.erase(std::remove(after.begin(), after.end(), dir.filename().string()), after.end());
  EXPECT_EQ(after, before);
  EXPECT_TRUE(fs::exists(b / "media/screen/preview.mp4"));
}

TEST_F(Merge, ChecksComeBeforeAnythingIsCreated) {
  const fs::path a = take("a", {});
  const fs::path b = take("b", {});
  const fs::path fps = take("fps", {});
  const fs::path scale = take("scale", {});
  const fs::path wide = take("wide", {});
  const fs::path unknown = take("unknown", {.manifest_duration = 0});
  const fs::path no_preview = make_project("no-preview");
  auto edit = [](const fs::path& dir, auto change) {
    auto m = quorvan::commands::project::load_manifest(dir).value();
    change(m);
    ASSERT_TRUE(quorvan::commands::project::save_manifest(dir, m, false).has_value());
  };
  edit(fps, [](models::ProjectManifest& m) { m.recording.fps = 30; });
  edit(scale, [](models::ProjectManifest& m) { m.recording.recording_scale = 2.0000000001; });
  spit(a / "cursor" / "recording_bounds.json", R"({"x":0,"y":0,"width":1920,"height":1080})");
  spit(wide / "cursor" / "recording_bounds.json", R"({"x":0,"y":0,"width":1921.5,"height":1080})");
  spit(b / "cursor" / "recording_bounds.json", R"({"x":0,"y":1,"width":1921,"height":1080})");
  const std::string outside = (root_ / "elsewhere").string();
  const std::string dotted = (projects_ / "a" / ".." / "b").string();
  const std::string format =
      "Cannot merge projects with different resolutions, fps, or scale. All selected recordings must share the same "
      "format.";

  const struct {
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {{a.string()}, "Merge requires at least 2 projects"},
      {{a.string(), b.string(), a.string()}, "Cannot merge the same project twice (duplicated path: " + a.string() + ")"},
      {{a.string(), outside}, "Refusing to merge path outside of projects dir: " + outside},
      {{a.string(), dotted}, "Refusing to merge path outside of projects dir: " + dotted},
      {{a.string(), (projects_ / "none").string()}, "Not a project directory: " + (projects_ / "none").string()},
      {{a.string(), no_preview.string()}, "Project has no screen preview: " + no_preview.string()},
      {{a.string(), fps.string()}, format},
      {{a.string(), scale.string()}, format},
      {{a.string(), wide.string()},
       "Cannot merge projects with different recording bounds. All selected recordings must cover the same screen "
       "area."},
      {{a.string(), unknown.string()},
       "Could not determine duration for " + (unknown / "media/screen/preview.mp4").string()},
  };
  const auto before = folders();
  for (const auto& c : cases) {
    auto r = merge::merge_projects(app_, c.paths, {.ffprobe = kMissing});
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(folders(), before);
  EXPECT_TRUE(sink_->events.empty());

  // Bounds within 1.0 pass; a trailing separator makes a different text, not a duplicate; a take
  // whose manifest says 0 s is probed.
  auto ok = merge::merge_projects(app_, {a.string(), b.string(), unknown.string(), a.string() + "/"});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_NEAR(quorvan::commands::project::load_manifest(fs::path(*ok))->recording.duration_seconds, 4.0, 0.1);
}

TEST_F(Merge, AFailedJoinRemovesTheNewFolder) {
  const fs::path a = take("a", {});
  const fs::path b = take("b", {});
  const std::string failing = fake_program(root_ / "bin" / "ffmpeg", "echo 'Invalid data' >&2; exit 1").string();
  const std::string_view candidates[] = {failing};
  const auto before = folders();
  auto r = merge::merge_projects(app_, {a.string(), b.string()}, {.ffmpeg = candidates});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Screen merge failed: ffmpeg concat failed: Invalid data\n");
  EXPECT_EQ(folders(), before);
  EXPECT_EQ(sink_->events, std::vector<std::string>{phase("screen", 0, 2)});

  const std::string_view none[] = {"/nonexistent/quorvan-test/ffmpeg"};
  auto missing = merge::merge_projects(app_, {a.string(), b.string()}, {.ffmpeg = none});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "Screen merge failed: Failed to execute /nonexistent/quorvan-test/ffmpeg: No such file or directory (os "
            "error 2)");
  const std::string hanging = fake_program(root_ / "bin" / "slow", "exec sleep 30").string();
  const std::string_view slow[] = {hanging};
  auto timed = merge::merge_projects(app_, {a.string(), b.string()}, {.ffmpeg = slow, .limit_secs = 1});
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error(), "Screen merge failed: ffmpeg concat timed out");
  EXPECT_EQ(folders(), before);
}

TEST(ConcatList, LinesQuoteTheirPathsAndRefuseLineBreaks) {
  EXPECT_EQ(merge::concat_list_line("/p/a.mp4").value(), "file '/p/a.mp4'\n");
  EXPECT_EQ(merge::concat_list_line("/p/it's.mp4").value(), "file '/p/it'\\''s.mp4'\n");
  EXPECT_EQ(merge::concat_list_line("/p/#1 \\ x.mp4").value(), "file '/p/#1 \\ x.mp4'\n");
  for (const std::string& bad : {std::string("/p/a'\nfile '/etc/passwd.mp4"), std::string("/p/a\r.mp4"),
                                std::string("/p/a\0b.mp4", 10)}) {
    auto r = merge::concat_list_line(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Refusing to concat path with a line break: ")) << r.error();
  }
}

TEST_F(Merge, NamesWithQuotesJoinAndNamesWithLineBreaksAreRefused) {
  const fs::path a = take("it's a take", {});
  const fs::path b = take("b", {});
  auto merged = merge::merge_projects(app_, {a.string(), b.string()});
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_NEAR(probed_duration(fs::path(*merged) / "media/screen/preview.mp4").value_or(0), 2.0, 0.1);

  const fs::path c = take("line\nbreak", {});
  const auto before = folders();
  auto refused = merge::merge_projects(app_, {b.string(), c.string()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Screen merge failed: Refusing to concat path with a line break: " +
                                 (c / "media/screen/preview.mp4").string());
  EXPECT_EQ(folders(), before);
}

TEST_F(Merge, ShiftedEventsKeepTheirRecords) {
  const fs::path file = root_ / "moves.json";
  std::vector<json::Value> records;
  spit(file, R"([{"processTimeMs":1500,"recordingTimeMs":2,"unixTimeMs":7},"text",{"processTimeMs":"x"}])");
  merge::collect_shifted_events(file, records, 60000);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(json::write_compact(json::Value(json::Array(records))),
            R"([{"processTimeMs":61500.0,"recordingTimeMs":60002.0,"unixTimeMs":7},"text",{"processTimeMs":"x"}])");
  records.clear();
  merge::collect_shifted_events(file, records, 0);
  EXPECT_EQ(json::write_compact(records[0]), R"({"processTimeMs":1500,"recordingTimeMs":2,"unixTimeMs":7})");
  for (const char* text : {"", "  ", "[broken", "[1] 2"}) {
    records.clear();
    spit(file, text);
    merge::collect_shifted_events(file, records, 10);
    EXPECT_TRUE(records.empty()) << text;
  }
  merge::collect_shifted_events(root_ / "missing.json", records, 10);
  EXPECT_TRUE(records.empty());
}

TEST_F(Merge, StartUpRemovesOnlyUnfinishedMerges) {
  const fs::path done = make_project("done");
  const fs::path unfinished = make_project("proj_unfinished", [](models::ProjectManifest& m) { m.merging = true; });
  spit(unfinished / "media" / "screen" / "preview.concat.txt", "file 'x'\n");
  // A link to a folder outside that looks like an unfinished merge: never followed.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  spit(outside / "project.json", slurp(unfinished / "project.json"));
  fs::create_directory_symlink(outside, projects_ / "linked");
  spit(projects_ / "broken" / "project.json", "{");
  LogCapture log("quorvan::commands::merge");
  merge::cleanup_unfinished_merges();
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_TRUE(fs::exists(done / "project.json"));
  EXPECT_TRUE(fs::exists(outside / "project.json"));
  EXPECT_TRUE(fs::exists(projects_ / "broken" / "project.json"));
  EXPECT_TRUE(log.has("info [Merge] Cleaning up unfinished merge: " + unfinished.string())) << log.all();
}

// ---- through quorvan-invoke ----

TEST_F(Merge, TwoTakesThroughQuorvanInvoke) {
  const fs::path a = take("first", {.seconds = 2, .mic = true});
  const fs::path b = take("second", {.seconds = 3, .mic = true});
  const std::string args = "{\"projectPaths\":[" + json::quote(a.string()) + "," + json::quote(b.string()) + "]}";
  const auto r = run(QUORVAN_INVOKE, {"merge_projects", args}, 120);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto answer = json::parse(r.out);
  ASSERT_TRUE(answer && answer->is_string()) << r.out;
  const fs::path dir = answer->as_string();
  EXPECT_NEAR(probed_duration(dir / "media/screen/preview.mp4").value_or(0), 5.0, 0.15);
  EXPECT_NEAR(probed_duration(dir / "media/mic/preview.m4a").value_or(0), 5.0, 0.2);
  EXPECT_EQ(stream_types(dir / "media/screen/preview.mp4"), std::vector<std::string>{"video"});

  std::vector<std::string> events;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) {
    if (line.starts_with("event ")) events.push_back(line.substr(6));
  }
  EXPECT_EQ(events, (std::vector<std::string>{phase("screen", 0, 2), phase("screen", 2, 2), phase("mic", 0, 2),
                                              phase("mic", 2, 2), phase("events", 0, 2), phase("events", 1, 2),
                                              phase("events", 2, 2), phase("finalize", 0, 1),
                                              phase("finalize", 1, 1)}));
  const auto listed = run(QUORVAN_INVOKE, {"list_recent_projects", "{}"}, 60);
  EXPECT_NE(listed.out.find(json::quote(dir.string())), std::string::npos) << listed.out;
}

}  // namespace
