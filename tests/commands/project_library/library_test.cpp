// The project listings, recovery of interrupted takes, deletion and copying, on real project folders
// in a private HOME; recovery and the listings also through quorvan-invoke.
#include "commands/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fmt/format.h>

#include <cmath>

#include "commands/take.hpp"

#include "support/media_fixture.hpp"

namespace {

using namespace quorvan::testing;
namespace library = quorvan::commands::library;
namespace models = quorvan::models;
namespace json = quorvan::json;

std::vector<std::string> ids(const std::vector<library::RecentProjectSummary>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}
std::vector<std::string> ids(const std::vector<library::RecoverableProject>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

// A stand-in track: the listing only looks at the names and the segments' boxes (each one empty
// fragment), and ffmpeg refuses it.
void fake_track(const fs::path& dir, int segments) {
  fs::create_directories(dir);
  spit(dir / "init.mp4", "i");
  for (int i = 0; i < segments; ++i) {
    spit(dir / ("seg_" + std::to_string(i) + ".m4s"), std::string("\0\0\0\x08moof\0\0\0\x08mdat", 16));
  }
}

using Library = TempHome;

namespace take = quorvan::commands::take;

// The first clips of a take: its screen track with the pauses cut out.
TEST(FirstCut, ClipsAroundThePauses) {
  constexpr std::int64_t S = 1'000'000'000;
  // A take whose screen track starts 0.1 s after the session and ends 10 s after its first frame.
  constexpr std::int64_t first = 1000 * S + S / 10;
  const auto at = [](double sec) { return first + static_cast<std::int64_t>(sec * S); };
  using Spans = std::vector<std::pair<double, double>>;
  const struct {
    const char* what;
    std::vector<std::pair<std::int64_t, std::int64_t>> pauses;
    std::int64_t open_pause;
    Spans clips;
  } cases[] = {
      {"no pause: one clip of the whole track", {}, 0, {{0, 10}}},
      {"one pause", {{at(3), at(5)}}, 0, {{0, 3}, {5, 10}}},
      {"two pauses", {{at(2), at(3)}, {at(6), at(7.5)}}, 0, {{0, 2}, {3, 6}, {7.5, 10}}},
      {"pauses out of order", {{at(6), at(7.5)}, {at(2), at(3)}}, 0, {{0, 2}, {3, 6}, {7.5, 10}}},
      {"overlapping pauses are joined", {{at(2), at(4)}, {at(3), at(5)}}, 0, {{0, 2}, {5, 10}}},
      {"a pause at the very start leaves no empty clip", {{at(0), at(1)}}, 0, {{1, 10}}},
      {"a pause before the first frame is cut at 0", {{at(-1), at(1)}}, 0, {{1, 10}}},
      {"a stop while paused ends the take at the pause", {{at(8), at(10)}}, 0, {{0, 8}}},
      {"a pause past the end is cut at the end", {{at(8), at(12)}}, 0, {{0, 8}}},
      {"a pause of zero or negative length is ignored", {{at(4), at(4)}, {at(6), at(5)}}, 0, {{0, 10}}},
      {"paused from start to end still gives one clip", {{at(0), at(10)}}, 0, {{0, 10}}},
      {"slivers shorter than a frame are left out", {{at(2), at(3)}, {at(3) + S / 120, at(4)}}, 0, {{0, 2}, {4, 10}}},
      {"a pause that never ended runs to the end", {{at(1), at(2)}}, at(6), {{0, 1}, {2, 6}}},
  };
  for (const auto& c : cases) {
    take::TakeTimes t{.session_start_ns = 1000 * S, .session_end_ns = at(10), .pauses = c.pauses,
                      .open_pause_start_ns = c.open_pause};
    const auto segs = take::segments_around_pauses(t, first, 10.1);
    Spans got;
    for (const auto& s : segs) got.emplace_back(std::round(s.start * 1000) / 1000, std::round(s.end * 1000) / 1000);
    EXPECT_EQ(got, c.clips) << c.what;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].id, "segment-" + std::to_string(i + 1)) << c.what;
      EXPECT_EQ(segs[i].time_scale, 1.0);
      EXPECT_EQ(segs[i].volume, 1.0);
      EXPECT_FALSE(segs[i].hide_cursor);
    }
  }
  // Without a session end (a take that never stopped) the track is as long as its duration, measured
  // from its first frame, or from the session start when it has none.
  EXPECT_NEAR(take::track_duration_seconds({.session_start_ns = 1000 * S, .session_end_ns = at(10)}, 0, 3), 10.1, 1e-6);
  EXPECT_NEAR(take::track_duration_seconds({}, first, 6.5), 6.5, 1e-9);
}

TEST(FirstCut, MicrophoneOffset) {
  constexpr std::int64_t S = 1'000'000'000;
  const struct {
    std::int64_t mic, screen;
    double offset;
  } cases[] = {{1000 * S + S / 4, 1000 * S + S / 10, 0.15}, {1000 * S, 1000 * S + S / 10, -0.1},
               {0, 1000 * S, 0},                            {1000 * S, 0, 0},
               {-5, 1000 * S, 0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(take::mic_offset_seconds({.screen = c.screen, .mic = c.mic}), c.offset, 1e-9) << c.mic << " " << c.screen;
  }
}

TEST_F(Library, SegmentFileRules) {
  const struct {
    std::vector<std::string> names;
    std::uint64_t count;
    bool recording;
  } cases[] = {
      {{"init.mp4", "seg_0.m4s"}, 1, true},
      {{"init.mp4", "seg_0.m4s", "seg_1.m4s", "playlist.m3u8"}, 2, true},
      {{"seg_0.m4s", "seg_1.m4s"}, 2, false},        // no init.mp4
      {{"init.mp4", "playlist.m3u8"}, 0, false},     // no segment
      {{"init.mp4", "Seg_0.m4s", "seg_0.mp4"}, 0, false},
      {{"init.mp4", "seg_.m4s"}, 1, true},
      {{"init.mp4", "seg_\xff.m4s"}, 0, false},      // not UTF-8
      // A take killed before its first segment was finished: the segment being made counts.
      {{"init.mp4", ".seg_0.m4s.partial"}, 1, true},
      {{"init.mp4", "seg_0.m4s", "seg_1.m4s", ".seg_2.m4s.partial"}, 3, true},
      {{".seg_0.m4s.partial"}, 1, false},            // no init.mp4
      {{"init.mp4", "seg_0.m4s.partial", ".seg_0.m4s"}, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = root_ / ("case" + std::to_string(n++));
    fs::create_directories(dir);
    // Each segment one empty fragment: the rules here are about the names.
    for (const auto& name : c.names) spit(dir / name, std::string("\0\0\0\x08moof\0\0\0\x08mdat", 16));
    EXPECT_EQ(library::count_segment_files(dir), c.count) << dir;
    EXPECT_EQ(library::segments_dir_has_recording(dir), c.recording) << dir;
  }
  EXPECT_EQ(library::count_segment_files(root_ / "missing"), 0u);
}

TEST_F(Library, EachFolderLandsInTheListItsStateSays) {
  // Finished: a preview that exists.
  const fs::path done = make_project("done", [](models::ProjectManifest& m) {
    m.media.screen_preview = "media/screen/preview.mp4";
    m.recording.duration_seconds = 12.5;
    m.recording.source_name = "Display 1";
  });
  spit(done / "media/screen/preview.mp4", "p");
  // Interrupted: preview named but missing, a track with one segment, a camera track too.
  const fs::path cut = make_project("cut", [](models::ProjectManifest& m) {
    m.media.screen_preview = "media/screen/preview.mp4";
    m.media.webcam_segments_dir = "media/webcam/segments";
    m.media.mic_segments_dir = "media/mic/segments";
  });
  fake_track(cut / "media/screen/segments", 1);
  fake_track(cut / "media/webcam/segments", 2);
  fs::create_directories(cut / "media/mic/segments");
  // An unfinished merge with a valid preview: in neither list... but recoverable ignores merging.
  const fs::path merging = make_project("merging", [](models::ProjectManifest& m) {
    m.media.screen_preview = "media/screen/preview.mp4";
    m.merging = true;
  });
  spit(merging / "media/screen/preview.mp4", "p");
  // No manifest, a broken one, a plain file.
  fake_track(projects_ / "bare" / "media/screen/segments", 3);
  spit(projects_ / "broken" / "project.json", "{not json");
  fake_track(projects_ / "broken" / "media/screen/segments", 3);
  spit(projects_ / "file.txt", "x");

  // A take whose project.json is broken without a backup is listed as damaged, with the reason.
  auto recent = library::list_recent_projects();
  std::sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  ASSERT_EQ(ids(recent), (std::vector<std::string>{"broken", "done"}));
  EXPECT_EQ(recent[1].display_name, "done");
  EXPECT_EQ(recent[1].path, done.string());
  EXPECT_EQ(recent[1].duration_seconds, 12.5);
  EXPECT_EQ(recent[1].source_name, "Display 1");
  EXPECT_EQ(recent[1].damaged, std::nullopt);
  EXPECT_EQ(json::to_compact(recent[1]).find("damaged"), std::string::npos) << "a sound take's record is as before";
  EXPECT_EQ(recent[0].path, (projects_ / "broken").string());
  ASSERT_TRUE(recent[0].damaged.has_value());
  EXPECT_TRUE(recent[0].damaged->starts_with("Failed to parse")) << *recent[0].damaged;
  EXPECT_NE(recent[0].damaged->find("backup unavailable"), std::string::npos) << *recent[0].damaged;
  EXPECT_EQ(recent[0].duration_seconds, 0.0);
  EXPECT_FALSE(recent[0].modified_at.empty());

  const auto recoverable = library::list_recoverable_projects();
  ASSERT_EQ(ids(recoverable), std::vector<std::string>{"cut"});
  EXPECT_EQ(recoverable[0].screen_segment_count, 1u);
  EXPECT_TRUE(recoverable[0].has_webcam);
  EXPECT_FALSE(recoverable[0].has_mic);
  EXPECT_EQ(json::to_compact(recoverable),
            "[{\"id\":\"cut\",\"path\":" + json::quote(cut.string()) + ",\"createdAt\":" +
                json::quote(recoverable[0].created_at) + ",\"screenSegmentCount\":1,\"hasWebcam\":true,\"hasMic\":false}]");
}

TEST_F(Library, ListsAreNewestFirstAndStable) {
  const struct {
    const char* name;
    const char* time;
  } projects[] = {
      {"a", "2025-03-07T09:00:00+00:00"},
      {"b", "2025-03-07T10:00:00+00:00"},
      {"c", "2025-03-07T09:00:00+00:00"},
      {"d", "2025-03-07T10:00:00.500+00:00"},
      // Longer texts that begin alike for 33 bytes, one of them the others' beginning.
      {"e",
       "2025-03-07T11:00:00.1234567890123"
       "4"},
      {"f",
       "2025-03-07T11:00:00.1234567890123"
       "5"},
      {"g", "2025-03-07T11:00:00.1234567890123"},
  };
  for (const auto& p : projects) {
    const fs::path dir = make_project(p.name, [&](models::ProjectManifest& m) {
      m.modified_at = p.time;
      m.created_at = p.time;
      m.media.screen_preview = "preview.mp4";
    });
    spit(dir / "preview.mp4", "p");
  }
  const auto all = ids(library::list_recent_projects());
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ((std::vector<std::string>{all[0], all[1], all[2]}), (std::vector<std::string>{"f", "e", "g"}));
  const std::vector<std::string> recent(all.begin() + 3, all.end());
  EXPECT_EQ(recent[0], "d");
  EXPECT_EQ(recent[1], "b");
  // a and c tie: they keep the order in which the directory lists them.
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(projects_)) listed.push_back(e.path().filename().string());
  std::vector<std::string> tie;
  for (const auto& n : listed) {
    if (n == "a" || n == "c") tie.push_back(n);
  }
  EXPECT_EQ((std::vector<std::string>{recent[2], recent[3]}), tie);
}

// Both listings over a library of every kind of folder a user can end up with (finished, interrupted,
// merging, damaged in each way a manifest can be, linked inside and out, previews and tracks missing
// or no files), answered as JSON exactly as pinned here. Each listing is asked twice: the first call
// migrates an old manifest and restores a broken one from its backup, and the second must answer the
// same. The damaged folders' own times stand in for their manifests', so those are set here.
TEST_F(Library, ListingsAnswerExactlyThisOverAVariedLibrary) {
  const fs::path outside = root_ / "outside";
  spit(outside / "secret.mp4", "s");
  fake_track(outside / "segments", 2);
  spit(outside / "project.json", json::to_pretty(models::ProjectManifest::create()));
  const std::string fragment("\0\0\0\x08moof\0\0\0\x08mdat", 16);
  const auto manifest = [](const char* created, const char* modified, auto edit) {
    models::ProjectManifest m = models::ProjectManifest::create();
    m.created_at = created;
    m.modified_at = modified;
    edit(m);
    return json::to_pretty(m);
  };
  const auto finished = [](models::ProjectManifest& m) { m.media.screen_preview = "media/screen/preview.mp4"; };
  const auto plain = [](models::ProjectManifest&) {};
  // A folder of the library as `make` makes it; `mtime` (seconds), when given, is set on it afterwards.
  struct Folder {
    const char* name;
    std::function<void(const fs::path& dir)> make;
    std::int64_t mtime = 0;
  };
  const Folder folders[] = {
      {"finished",
       [&](const fs::path& d) {
         spit(d / "project.json",
              manifest("2026-01-02T09:00:00Z", "2026-01-20T10:00:00Z", [](models::ProjectManifest& m) {
                m.media.screen_preview = "media/screen/preview.mp4";
                m.recording.duration_seconds = 12.5;
                m.recording.original_width = 2560;
                m.recording.original_height = 1440;
                m.recording.source_name = "Display \"1\" \\ é";
                m.recording.source_type = "window";
              }));
         spit(d / "media/screen/preview.mp4", "p");
         fake_track(d / "media/screen/segments", 2);  // a finished take keeps its track
       }},
      {"caf\xe9 \"odd\" name",
       [&](const fs::path& d) {
         spit(d / "project.json", manifest("2026-01-03T09:00:00Z", "2026-01-19T10:00:00Z", finished));
         spit(d / "media/screen/preview.mp4", "p");
       }},
      {"preview through a link inside",
       [&](const fs::path& d) {
         spit(d / "project.json", manifest("2026-01-04T09:00:00Z", "2026-01-18T10:00:00Z", finished));
         spit(d / "store/preview.mp4", "p");
         fs::create_directories(d / "media/screen/segments");
         fs::create_symlink("../../store/preview.mp4", d / "media/screen/preview.mp4");
       }},
      {"preview folder a link inside",
       [&](const fs::path& d) {
         spit(d / "project.json", manifest("2026-01-05T09:00:00Z", "2026-01-17T10:00:00Z", finished));
         spit(d / "store/preview.mp4", "p");
         fake_track(d / "store/segments", 1);
         fs::create_directories(d / "media");
         fs::create_directory_symlink("../store", d / "media/screen");
       }},
      {"preview a dangling link",
       [&](const fs::path& d) {
         spit(d / "project.json", manifest("2026-01-06T09:00:00Z", "2026-01-16T10:00:00Z", finished));
         fake_track(d / "media/screen/segments", 1);
         fs::create_symlink("gone.mp4", d / "media/screen/preview.mp4");
       }},
      {"preview leaves the folder",
       [&](const fs::path& d) {
         spit(d / "project.json",
              manifest("2026-01-07T09:00:00Z", "2026-01-15T10:00:00Z",
                       [](models::ProjectManifest& m) { m.media.screen_preview = "../../../outside/secret.mp4"; }));
       },
       1767225600},  // 2026-01-01T00:00:00Z
      {"preview linked outside",
       [&](const fs::path& d) {
         spit(d / "project.json", manifest("2026-01-08T09:00:00Z", "2026-01-14T10:00:00Z", finished));
         fs::create_directories(d / "media/screen");
         fs::create_symlink(outside / "secret.mp4", d / "media/screen/preview.mp4");
       },
       1767312000},  // 2026-01-02
      {"track linked outside",
       [&](const fs::path& d) {
         spit(d / "project.json", manifest("2026-01-09T09:00:00Z", "2026-01-13T10:00:00Z", plain));
         fs::create_directories(d / "media/screen");
         fs::create_directory_symlink(outside / "segments", d / "media/screen/segments");
       },
       1767398400},  // 2026-01-03
      {"merging",
       [&](const fs::path& d) {
         spit(d / "project.json",
              manifest("2026-01-10T09:00:00Z", "2026-01-12T10:00:00Z", [](models::ProjectManifest& m) {
                m.media.screen_preview = "media/screen/preview.mp4";
                m.merging = true;
              }));
         spit(d / "media/screen/preview.mp4", "p");
         fake_track(d / "media/screen/segments", 1);
       }},
      {"merging interrupted",
       [&](const fs::path& d) {
         spit(d / "project.json",
              manifest("2026-02-10T09:00:00Z", "2026-02-12T10:00:00Z", [](models::ProjectManifest& m) {
                m.media.screen_preview = "media/screen/preview.mp4";
                m.merging = true;
              }));
         fake_track(d / "media/screen/segments", 1);
       }},
      {"interrupted",
       [&](const fs::path& d) {
         spit(d / "project.json",
              manifest("2026-02-11T09:00:00Z", "2026-02-13T10:00:00Z", [](models::ProjectManifest& m) {
                m.media.webcam_segments_dir = "media/webcam/segments";
                m.media.mic_segments_dir = "media/mic/segments";
              }));
         fake_track(d / "media/screen/segments", 3);
         ASSERT_EQ(::mkfifo((d / "media/screen/segments/seg_3.m4s").c_str(), 0600), 0);  // named: counted
         fs::create_symlink("seg_0.m4s", d / "media/screen/segments/seg_4.m4s");
         spit(d / "media/screen/segments/playlist.m3u8", "#EXTM3U\n");
         fake_track(d / "media/webcam/segments", 1);
         spit(d / "media/mic/segments/seg_0.m4s", fragment);  // no init.mp4
       }},
      {"interrupted, preview missing",
       [&](const fs::path& d) {
         spit(d / "project.json",
              manifest("2026-02-12T09:00:00Z", "2026-02-14T10:00:00Z", [](models::ProjectManifest& m) {
                m.media.screen_preview = "media/screen/preview.mp4";
                m.media.webcam_segments_dir = "media/webcam/segments";  // missing
                m.media.mic_segments_dir = "media/mic/segments";
              }));
         fake_track(d / "media/screen/segments", 1);
         spit(d / "media/screen/segments/.seg_1.m4s.partial", fragment);
         fake_track(d / "media/mic/segments", 2);
       }},
      {"interrupted, first segment a link",
       [&](const fs::path& d) {
         spit(d / "project.json", manifest("2026-02-13T09:00:00Z", "2026-02-15T10:00:00Z", plain));
         fs::create_directories(d / "media/screen/segments");
         spit(d / "media/screen/segments/init.mp4", "i");
         spit(d / "keep/seg.m4s", fragment);
         fs::create_symlink("../../../keep/seg.m4s", d / "media/screen/segments/seg_0.m4s");
         spit(d / "media/screen/segments/seg_1.m4s", fragment);
       }},
      {"interrupted, track folder a link inside",
       [&](const fs::path& d) {
         spit(d / "project.json", manifest("2026-02-14T09:00:00Z", "2026-02-16T10:00:00Z", plain));
         fake_track(d / "store", 2);
         fs::create_directories(d / "media/screen");
         fs::create_directory_symlink("../../store", d / "media/screen/segments");
       }},
      {"track without init",
       [&](const fs::path& d) {
         spit(d / "project.json", manifest("2026-02-15T09:00:00Z", "2026-02-17T10:00:00Z", plain));
         spit(d / "media/screen/segments/seg_0.m4s", fragment);
       }},
      {"track init a link",
       [&](const fs::path& d) {
         spit(d / "project.json", manifest("2026-02-16T09:00:00Z", "2026-02-18T10:00:00Z", plain));
         spit(d / "media/screen/segments/seg_0.m4s", fragment);
         spit(d / "media/screen/real-init.mp4", "i");
         fs::create_symlink("../real-init.mp4", d / "media/screen/segments/init.mp4");
       }},
      {"track without a whole fragment",
       [&](const fs::path& d) {
         spit(d / "project.json", manifest("2026-02-17T09:00:00Z", "2026-02-19T10:00:00Z", plain));
         spit(d / "media/screen/segments/init.mp4", "i");
         spit(d / "media/screen/segments/seg_0.m4s", "not boxes");
         spit(d / "media/screen/segments/seg_1.m4s", std::string("\0\0\0\x08moof", 8));
       }},
      {"broken",
       [&](const fs::path& d) {
         spit(d / "project.json", "{not json");
         fake_track(d / "media/screen/segments", 3);
       },
       1767484800},  // 2026-01-04
      {"broken, with a good backup",
       [&](const fs::path& d) {
         spit(d / "project.json", "{\"version\": 3,");
         spit(d / "project.json.bak", manifest("2026-03-01T09:00:00Z", "2026-03-02T10:00:00Z", finished));
         spit(d / "media/screen/preview.mp4", "p");
       }},
      {"broken, backup broken too",
       [&](const fs::path& d) {
         spit(d / "project.json", "[]");
         spit(d / "project.json.bak", "{\"version\": 3}");
       },
       1767571200},  // 2026-01-05
      {"old schema",
       [&](const fs::path& d) {
         spit(d / "project.json",
              "{\"version\": 2, \"createdAt\": \"2026-03-03T09:00:00Z\", \"modifiedAt\": \"2026-03-04T10:00:00Z\", "
              "\"media\": {\"screenSegmentsDir\": \"media/screen/segments\", \"screenPreview\": \"p.mp4\", "
              "\"cursorDir\": \"cursor\"}, \"recording\": {\"durationSeconds\": 3.25, \"originalWidth\": 800, "
              "\"originalHeight\": 600, \"recordingScale\": 1.0, \"fps\": 30, \"sourceType\": \"area\", "
              "\"sessionStartTimeNs\": 0, \"trackFirstTimestamps\": {\"screen\": 0, \"webcam\": 0, \"mic\": 0}}}");
         spit(d / "p.mp4", "p");
       }},
      {"newer schema",
       [&](const fs::path& d) {
         spit(d / "project.json", "{\"version\": 4, \"whatever\": true}");
         fake_track(d / "media/screen/segments", 1);
       },
       1767657600},  // 2026-01-06
      {"wrong member type",
       [&](const fs::path& d) {
         spit(d / "project.json",
              "{\"version\": 3, \"createdAt\": \"t\", \"modifiedAt\": \"t\", \"appVersion\": \"x\", "
              "\"recording\": 5, \"media\": {}, \"editing\": {}}");
       },
       1767744000},  // 2026-01-07
      {"not UTF-8", [&](const fs::path& d) { spit(d / "project.json", "{\"version\": 3, \"createdAt\": \"\xff\"}"); },
       1767830400},  // 2026-01-08
      {"manifest too large",
       [&](const fs::path& d) {
         spit(d / "project.json", "");
         fs::resize_file(d / "project.json", (4u << 20) + 1);
       },
       1767916800},  // 2026-01-09
      {"manifest a folder", [&](const fs::path& d) { fs::create_directories(d / "project.json"); },
       1768003200},  // 2026-01-10
      {"manifest a FIFO",
       [&](const fs::path& d) {
         fs::create_directories(d);
         ASSERT_EQ(::mkfifo((d / "project.json").c_str(), 0600), 0);
       },
       1768089600},  // 2026-01-11
      {"manifest linked outside",
       [&](const fs::path& d) {
         fs::create_directories(d);
         fs::create_symlink(outside / "project.json", d / "project.json");
       },
       1768176000},  // 2026-01-12
      {"manifest a dangling link",
       [&](const fs::path& d) {
         fs::create_directories(d);
         fs::create_symlink("gone.json", d / "project.json");
         fake_track(d / "media/screen/segments", 1);
       }},
      {"no manifest", [&](const fs::path& d) { fake_track(d / "media/screen/segments", 1); }},
      {"empty", [&](const fs::path& d) { fs::create_directories(d); }},
      // Read as a JSON value first, as a project is opened: a member given twice is the later one (read
      // straight into the record, it would be refused).
      {"repeated member",
       [&](const fs::path& d) {
         std::string text = manifest("2026-03-05T09:00:00Z", "2026-03-06T10:00:00Z", finished);
         const std::string key = "\"modifiedAt\": ";
         const std::size_t at = text.find(key);
         ASSERT_NE(at, std::string::npos);
         text.insert(at + key.size(), "\"2099-01-01T00:00:00Z\", " + key);
         spit(d / "project.json", text);
         spit(d / "media/screen/preview.mp4", "p");
       }},
  };
  for (const auto& f : folders) {
    SCOPED_TRACE(f.name);
    const fs::path dir = projects_ / f.name;
    f.make(dir);
    if (f.mtime != 0) {
      const timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
    }
  }
  // Not folders of the library: a link to a project, a file, a FIFO.
  fs::create_directory_symlink(outside, projects_ / "linked project");
  spit(projects_ / "notes.txt", "x");
  ASSERT_EQ(::mkfifo((projects_ / "pipe").c_str(), 0600), 0);

  const std::string p = projects_.string() + "/";
  // "@" stands for the projects folder and a separator; U+FFFD replaces the name's byte that is not UTF-8.
  // clang-format off
  const std::vector<std::string> recent = {
      R"j({"id":"repeated member","displayName":"repeated member","path":"@repeated member","createdAt":"2026-03-05T09:00:00Z","modifiedAt":"2026-03-06T10:00:00Z","durationSeconds":0.0,"originalWidth":1920,"originalHeight":1080,"sourceName":null,"sourceType":"screen"})j",
      R"j({"id":"old schema","displayName":"old schema","path":"@old schema","createdAt":"2026-03-03T09:00:00Z","modifiedAt":"2026-03-04T10:00:00Z","durationSeconds":3.25,"originalWidth":800,"originalHeight":600,"sourceName":null,"sourceType":"area"})j",
      R"j({"id":"broken, with a good backup","displayName":"broken, with a good backup","path":"@broken, with a good backup","createdAt":"2026-03-01T09:00:00Z","modifiedAt":"2026-03-02T10:00:00Z","durationSeconds":0.0,"originalWidth":1920,"originalHeight":1080,"sourceName":null,"sourceType":"screen"})j",
      R"j({"id":"finished","displayName":"finished","path":"@finished","createdAt":"2026-01-02T09:00:00Z","modifiedAt":"2026-01-20T10:00:00Z","durationSeconds":12.5,"originalWidth":2560,"originalHeight":1440,"sourceName":"Display \"1\" \\ é","sourceType":"window"})j",
      R"j({"id":"caf� \"odd\" name","displayName":"caf� \"odd\" name","path":"@caf� \"odd\" name","createdAt":"2026-01-03T09:00:00Z","modifiedAt":"2026-01-19T10:00:00Z","durationSeconds":0.0,"originalWidth":1920,"originalHeight":1080,"sourceName":null,"sourceType":"screen"})j",
      R"j({"id":"preview through a link inside","displayName":"preview through a link inside","path":"@preview through a link inside","createdAt":"2026-01-04T09:00:00Z","modifiedAt":"2026-01-18T10:00:00Z","durationSeconds":0.0,"originalWidth":1920,"originalHeight":1080,"sourceName":null,"sourceType":"screen"})j",
      R"j({"id":"preview folder a link inside","displayName":"preview folder a link inside","path":"@preview folder a link inside","createdAt":"2026-01-05T09:00:00Z","modifiedAt":"2026-01-17T10:00:00Z","durationSeconds":0.0,"originalWidth":1920,"originalHeight":1080,"sourceName":null,"sourceType":"screen"})j",
      R"j({"id":"manifest linked outside","displayName":"manifest linked outside","path":"@manifest linked outside","createdAt":"2026-01-12T00:00:00+00:00","modifiedAt":"2026-01-12T00:00:00+00:00","durationSeconds":0.0,"originalWidth":0,"originalHeight":0,"sourceName":null,"sourceType":"screen","damaged":"Failed to read @manifest linked outside/project.json: the file is a symbolic link"})j",
      R"j({"id":"manifest a FIFO","displayName":"manifest a FIFO","path":"@manifest a FIFO","createdAt":"2026-01-11T00:00:00+00:00","modifiedAt":"2026-01-11T00:00:00+00:00","durationSeconds":0.0,"originalWidth":0,"originalHeight":0,"sourceName":null,"sourceType":"screen","damaged":"Failed to read @manifest a FIFO/project.json: Not a regular file"})j",
      R"j({"id":"manifest a folder","displayName":"manifest a folder","path":"@manifest a folder","createdAt":"2026-01-10T00:00:00+00:00","modifiedAt":"2026-01-10T00:00:00+00:00","durationSeconds":0.0,"originalWidth":0,"originalHeight":0,"sourceName":null,"sourceType":"screen","damaged":"Failed to read @manifest a folder/project.json: Is a directory (os error 21)"})j",
      R"j({"id":"manifest too large","displayName":"manifest too large","path":"@manifest too large","createdAt":"2026-01-09T00:00:00+00:00","modifiedAt":"2026-01-09T00:00:00+00:00","durationSeconds":0.0,"originalWidth":0,"originalHeight":0,"sourceName":null,"sourceType":"screen","damaged":"Failed to read @manifest too large/project.json: the file is larger than 4 MiB"})j",
      R"j({"id":"not UTF-8","displayName":"not UTF-8","path":"@not UTF-8","createdAt":"2026-01-08T00:00:00+00:00","modifiedAt":"2026-01-08T00:00:00+00:00","durationSeconds":0.0,"originalWidth":0,"originalHeight":0,"sourceName":null,"sourceType":"screen","damaged":"Failed to read @not UTF-8/project.json: stream did not contain valid UTF-8"})j",
      R"j({"id":"wrong member type","displayName":"wrong member type","path":"@wrong member type","createdAt":"2026-01-07T00:00:00+00:00","modifiedAt":"2026-01-07T00:00:00+00:00","durationSeconds":0.0,"originalWidth":0,"originalHeight":0,"sourceName":null,"sourceType":"screen","damaged":"Failed to deserialize manifest: missing field `segments`; backup unavailable at @wrong member type/project.json.bak: No such file or directory (os error 2)"})j",
      R"j({"id":"newer schema","displayName":"newer schema","path":"@newer schema","createdAt":"2026-01-06T00:00:00+00:00","modifiedAt":"2026-01-06T00:00:00+00:00","durationSeconds":0.0,"originalWidth":0,"originalHeight":0,"sourceName":null,"sourceType":"screen","damaged":"Unsupported manifest schema version 4 (max supported 3)"})j",
      R"j({"id":"broken, backup broken too","displayName":"broken, backup broken too","path":"@broken, backup broken too","createdAt":"2026-01-05T00:00:00+00:00","modifiedAt":"2026-01-05T00:00:00+00:00","durationSeconds":0.0,"originalWidth":0,"originalHeight":0,"sourceName":null,"sourceType":"screen","damaged":"Invalid manifest: root must be a JSON object; backup parse failed: Failed to deserialize manifest: missing field `createdAt`"})j",
      R"j({"id":"broken","displayName":"broken","path":"@broken","createdAt":"2026-01-04T00:00:00+00:00","modifiedAt":"2026-01-04T00:00:00+00:00","durationSeconds":0.0,"originalWidth":0,"originalHeight":0,"sourceName":null,"sourceType":"screen","damaged":"Failed to parse manifest JSON: key must be a string at line 1 column 2; backup unavailable at @broken/project.json.bak: No such file or directory (os error 2)"})j",
      R"j({"id":"track linked outside","displayName":"track linked outside","path":"@track linked outside","createdAt":"2026-01-03T00:00:00+00:00","modifiedAt":"2026-01-03T00:00:00+00:00","durationSeconds":0.0,"originalWidth":0,"originalHeight":0,"sourceName":null,"sourceType":"screen","damaged":"Media path `screenSegmentsDir` of @track linked outside/project.json leaves the project folder: media/screen/segments"})j",
      R"j({"id":"preview linked outside","displayName":"preview linked outside","path":"@preview linked outside","createdAt":"2026-01-02T00:00:00+00:00","modifiedAt":"2026-01-02T00:00:00+00:00","durationSeconds":0.0,"originalWidth":0,"originalHeight":0,"sourceName":null,"sourceType":"screen","damaged":"Media path `screenPreview` of @preview linked outside/project.json leaves the project folder: media/screen/preview.mp4"})j",
      R"j({"id":"preview leaves the folder","displayName":"preview leaves the folder","path":"@preview leaves the folder","createdAt":"2026-01-01T00:00:00+00:00","modifiedAt":"2026-01-01T00:00:00+00:00","durationSeconds":0.0,"originalWidth":0,"originalHeight":0,"sourceName":null,"sourceType":"screen","damaged":"Media path `screenPreview` of @preview leaves the folder/project.json leaves the project folder: ../../../outside/secret.mp4"})j",
  };
  const std::vector<std::string> recoverable = {
      R"j({"id":"interrupted, track folder a link inside","path":"@interrupted, track folder a link inside","createdAt":"2026-02-14T09:00:00Z","screenSegmentCount":2,"hasWebcam":false,"hasMic":false})j",
      R"j({"id":"interrupted, first segment a link","path":"@interrupted, first segment a link","createdAt":"2026-02-13T09:00:00Z","screenSegmentCount":2,"hasWebcam":false,"hasMic":false})j",
      R"j({"id":"interrupted, preview missing","path":"@interrupted, preview missing","createdAt":"2026-02-12T09:00:00Z","screenSegmentCount":2,"hasWebcam":false,"hasMic":true})j",
      R"j({"id":"interrupted","path":"@interrupted","createdAt":"2026-02-11T09:00:00Z","screenSegmentCount":5,"hasWebcam":true,"hasMic":false})j",
      R"j({"id":"merging interrupted","path":"@merging interrupted","createdAt":"2026-02-10T09:00:00Z","screenSegmentCount":1,"hasWebcam":false,"hasMic":false})j",
      R"j({"id":"preview a dangling link","path":"@preview a dangling link","createdAt":"2026-01-06T09:00:00Z","screenSegmentCount":1,"hasWebcam":false,"hasMic":false})j",
  };
  // clang-format on
  const auto filled = [&](const std::vector<std::string>& list) {
    std::string s = "[";
    for (const auto& e : list) s += (s.size() > 1 ? "," : "") + e;
    s += "]";
    for (std::size_t at = 0; (at = s.find('@', at)) != std::string::npos; at += p.size()) s.replace(at, 1, p);
    return s;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first listing" : "second listing");
    EXPECT_EQ(json::to_compact(library::list_recent_projects()), filled(recent));
    EXPECT_EQ(json::to_compact(library::list_recoverable_projects()), filled(recoverable));
  }
}

TEST_F(Library, EmptyOrUnreadableProjectsDirectoryListsNothing) {
  EXPECT_TRUE(library::list_recent_projects().empty());
  EXPECT_TRUE(library::list_recoverable_projects().empty());
  fs::remove_all(projects_);
  spit(projects_, "a file where the folder should be");
  EXPECT_EQ(json::to_compact(library::list_recent_projects()), "[]");
  EXPECT_EQ(json::to_compact(library::list_recoverable_projects()), "[]");
}

TEST_F(Library, RecoverRebuildsEveryTrackFromItsSegments) {
  const fs::path dir = make_project("take", [](models::ProjectManifest& m) {
    m.media.webcam_segments_dir = "media/webcam/segments";
    m.media.mic_segments_dir = "media/mic/segments";
    m.modified_at = "2000-01-01T00:00:00+00:00";
  });
  make_track(dir / "media/screen/segments", 3.0);
  make_track(dir / "media/webcam/segments", 3.0);
  make_track(dir / "media/mic/segments", 3.0, true);

  auto m = library::recover_project(dir.string());
  ASSERT_TRUE(m.has_value()) << m.error();
  // The editor plays the screen preview with the microphone's sound in it, as after a stop.
  EXPECT_EQ(m->media.screen_preview, "media/screen/preview_muxed.mp4");
  EXPECT_EQ(m->media.webcam_preview, "media/webcam/preview.mp4");
  EXPECT_EQ(m->media.mic_preview, "media/mic/preview.m4a");
  EXPECT_NEAR(m->recording.duration_seconds, 3.0, 0.1) << "probed, since the manifest said 0";
  EXPECT_NE(m->modified_at, "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(stream_types(dir / "media/screen/preview.mp4"), std::vector<std::string>{"video"});
  EXPECT_EQ(stream_types(dir / "media/screen/preview_muxed.mp4"), (std::vector<std::string>{"video", "audio"}));
  EXPECT_EQ(stream_types(dir / "media/mic/preview.m4a"), std::vector<std::string>{"audio"});
  EXPECT_TRUE(decodes_cleanly(dir / "media/webcam/preview.mp4"));
  EXPECT_EQ(json::to_pretty(static_cast<const models::ProjectManifest&>(*m)), slurp(dir / "project.json"));
  EXPECT_TRUE(fs::exists(dir / "project.json.bak"));
  EXPECT_EQ(m->warnings, std::vector<std::string>{}) << "nothing was left out";

  // Now a finished project.
  EXPECT_TRUE(library::list_recoverable_projects().empty());
  EXPECT_EQ(ids(library::list_recent_projects()), std::vector<std::string>{"take"});
}

// The cursor folder's lists a crash left only as journals are made whole again: each whole line of the
// journal one element, owner-only; a link left at a list's name is replaced, never written through; a
// list that exists is kept as it is.
TEST_F(Library, RecoverRebuildsTheCursorListsFromTheirJournals) {
  const fs::path dir = make_project("crashed");
  make_track(dir / "media/screen/segments", 1.0);
  const fs::path cursor = dir / "cursor";
  fs::create_directories(cursor);
  spit(cursor / "mousemoves.journal", "{\"x\":1}\n{\"x\":2}\nnot json\n{\"x\":3");
  spit(cursor / "mouseclicks.journal", "{\"button\":0}\n");
  const fs::path elsewhere = root_ / "elsewhere.json";
  fs::create_symlink(elsewhere, cursor / "mouseclicks.json");
  spit(cursor / "keystrokes.journal", "{\"key\":\"a\"}\n");
  spit(cursor / "keystrokes.json", "[]");

  auto m = library::recover_project(dir.string());
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(slurp(cursor / "mousemoves.json"), R"([{"x":1},{"x":2}])");
  EXPECT_EQ(slurp(cursor / "mouseclicks.json"), R"([{"button":0}])");
  EXPECT_FALSE(fs::is_symlink(cursor / "mouseclicks.json"));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(slurp(cursor / "keystrokes.json"), "[]");
  for (const char* name : {"mousemoves.json", "mouseclicks.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((cursor / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // No temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cursor)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keystrokes.journal", "keystrokes.json", "mouseclicks.journal",
                                             "mouseclicks.json", "mousemoves.journal", "mousemoves.json"}));
}

TEST_F(Library, RecoverKeepsAKnownDurationAndOnlyLogsACameraFailure) {
  const fs::path dir = make_project("take", [](models::ProjectManifest& m) {
    m.recording.duration_seconds = 99.0;
    m.media.webcam_segments_dir = "media/webcam/segments";
  });
  make_track(dir / "media/screen/segments", 1.0);
  fake_track(dir / "media/webcam/segments", 2);  // not media: ffmpeg refuses it
  LogCapture log("quorvan::commands::library");
  auto m = library::recover_project(dir.string());
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->recording.duration_seconds, 99.0);
  EXPECT_EQ(m->media.screen_preview, "media/screen/preview.mp4");
  EXPECT_FALSE(m->media.webcam_preview.has_value());
  EXPECT_NE(log.all().find("warning [Recover] Webcam remux failed: FFmpeg remux failed: "), std::string::npos)
      << log.all();
  ASSERT_EQ(m->warnings.size(), 1u);
  EXPECT_TRUE(m->warnings[0].starts_with("The camera recording could not be prepared: FFmpeg remux failed: "))
      << m->warnings[0];
  EXPECT_TRUE(log.has("info [Recover] Recovered project at " + dir.string())) << log.all();
}

TEST_F(Library, RecoverFailures) {
  const fs::path empty = make_project("empty");
  auto a = library::recover_project(empty.string());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "No screen segments to recover in this project");

  auto b = library::recover_project((projects_ / "nothing").string());
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().starts_with("Failed to read ")) << b.error();

  // A screen track ffmpeg cannot read: its text, and the manifest on disk untouched.
  const fs::path bad = make_project("bad");
  fake_track(bad / "media/screen/segments", 1);
  const std::string before = slurp(bad / "project.json");
  auto c = library::recover_project(bad.string());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().starts_with("FFmpeg remux failed: ")) << c.error();
  EXPECT_EQ(slurp(bad / "project.json"), before);
}

// The journal a take kept as it ran gives recovery what the stop would have: the first timestamps
// place the microphone, and every pause (one still open when the take was killed too) is cut out of
// the first edit.
TEST_F(Library, RecoverCutsThePausesTheJournalNoted) {
  constexpr std::int64_t S = 1'000'000'000, T = 5000 * S;
  const struct {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::pair<double, double>> clips;
  } cases[] = {
      {"no pause", {}, {{0, 6}}},
      {"one pause, resumed",
       {fmt::format("{{\"pauseStartNs\":{}}}", T + 2 * S), fmt::format("{{\"pausedIntervalNs\":[{},{}]}}", T + 2 * S, T + 3 * S)},
       {{0, 2}, {3, 6}}},
      {"killed while paused", {fmt::format("{{\"pauseStartNs\":{}}}", T + 4 * S)}, {{0, 4}}},
      {"two pauses, the last one open",
       {fmt::format("{{\"pausedIntervalNs\":[{},{}]}}", T + 1 * S, T + 2 * S), fmt::format("{{\"pauseStartNs\":{}}}", T + 5 * S),
        "{\"pausedIntervalNs\":[1,"},  // the line the kill cut short
       {{0, 1}, {2, 5}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = make_project("take" + std::to_string(n++), [&](models::ProjectManifest& m) {
      m.media.mic_segments_dir = "media/mic/segments";
      m.recording.session_start_time_ns = T - S / 10;
    });
    make_track(dir / "media/screen/segments", 6.0);
    make_track(dir / "media/mic/segments", 6.0, true);
    std::string journal = fmt::format("{{\"track\":\"screen\",\"firstTimestampNs\":{}}}\n", T) +
                          fmt::format("{{\"track\":\"mic\",\"firstTimestampNs\":{}}}\n", T + S / 4);
    for (const auto& l : c.lines) journal += l + (l.ends_with(",") ? "" : "\n");
    spit(dir / "take_journal.jsonl", journal);

    auto m = library::recover_project(dir.string());
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->recording.track_first_timestamps.mic, T + S / 4);
    std::vector<std::pair<double, double>> clips;
    for (const auto& seg : m->editing.segments) clips.emplace_back(seg.start, seg.end);
    ASSERT_EQ(clips.size(), c.clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i) {
      EXPECT_NEAR(clips[i].first, c.clips[i].first, 0.1) << i;
      EXPECT_NEAR(clips[i].second, c.clips[i].second, 0.1) << i;
    }
    // Sound in the preview the editor plays, and the cut saved in project.json.
    EXPECT_EQ(m->media.screen_preview, "media/screen/preview_muxed.mp4");
    EXPECT_EQ(stream_types(dir / *m->media.screen_preview), (std::vector<std::string>{"video", "audio"}));
    EXPECT_EQ(json::to_pretty(static_cast<const models::ProjectManifest&>(*m)), slurp(dir / "project.json"));
  }
}

TEST_F(Library, DeleteOnlyInsideTheProjectsDirectory) {
  const fs::path outside = root_ / "outside";
  spit(outside / "keep.txt", "k");
  const fs::path victim = make_project("victim");
  fs::create_symlink(outside, projects_ / "link-to-outside");
  fs::create_symlink(outside, projects_ / "via");
  spit(outside / "sub" / "keep.txt", "k");
  // A project holding a link that points outside: the link goes, what it points at stays.
  const fs::path holder = make_project("holder");
  fs::create_symlink(outside, holder / "escape");

  const struct {
    std::string path;
    std::string error;
  } refused[] = {
      {outside.string(), "Refusing to delete path outside of projects dir: " + outside.string()},
      {projects_.string(), "Refusing to delete path outside of projects dir: " + projects_.string()},
      {projects_.string() + "/", "Refusing to delete path outside of projects dir: " + projects_.string() + "/"},
      {(projects_ / ".." / "outside").string(),
       "Refusing to delete path outside of projects dir: " + (projects_ / ".." / "outside").string()},
      {(projects_ / "victim" / ".." / "victim").string(),
       "Refusing to delete path outside of projects dir: " + (projects_ / "victim" / ".." / "victim").string()},
      {(projects_ / "link-to-outside").string(),
       "Refusing to delete symbolic link: " + (projects_ / "link-to-outside").string()},
      {(projects_ / "via" / "sub").string(),
       "Refusing to delete path outside of projects dir: " + (projects_ / "via" / "sub").string()},
      {"relative/victim", "Refusing to delete path outside of projects dir: relative/victim"},
  };
  for (const auto& r : refused) {
    auto result = library::delete_project(r.path);
    ASSERT_FALSE(result.has_value()) << r.path;
    EXPECT_EQ(result.error(), r.error);
  }
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "keep.txt"));
  EXPECT_TRUE(fs::exists(victim / "project.json"));
  EXPECT_TRUE(fs::is_symlink(projects_ / "link-to-outside"));

  ASSERT_TRUE(library::delete_project((projects_ / "." / "victim" / "").string()).has_value());
  EXPECT_FALSE(fs::exists(victim));
  ASSERT_TRUE(library::delete_project(holder.string()).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(holder)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  auto gone = library::delete_project(victim.string());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "Failed to delete project: No such file or directory (os error 2)");
}

// A copy goes into a folder it makes: whatever is at the destination (another project, a folder, a
// file, a link to one of them, a dangling link) is refused and left exactly as it was.
TEST_F(Library, CopyOntoAnExistingPathIsRefused) {
  const fs::path source = make_project("src");
  spit(source / "media" / "a.bin", "new");
  const fs::path other = make_project("other");
  spit(other / "media" / "a.bin", "the other take");
  const std::string other_manifest = slurp(other / "project.json");
  const fs::path saved = root_ / "saved";
  spit(saved / "folder" / "other.txt", "mine");
  spit(saved / "file", "a file");
  fs::create_directory_symlink(other, saved / "link-to-project");
  fs::create_symlink(root_ / "nowhere", saved / "dangling");
  struct Case {
    const char* name;
    fs::path dest;
  };
  const Case cases[] = {
      {"an existing project", other},
      {"an existing folder", saved / "folder"},
      {"a file", saved / "file"},
      {"a link to a project", saved / "link-to-project"},
      {"a dangling link", saved / "dangling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = library::copy_project(source.string(), c.dest.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Refusing to copy onto an existing path: " + c.dest.string());
  }
  EXPECT_EQ(slurp(other / "media" / "a.bin"), "the other take");
  EXPECT_EQ(slurp(other / "project.json"), other_manifest);
  EXPECT_EQ(slurp(saved / "folder" / "other.txt"), "mine");
  EXPECT_FALSE(fs::exists(saved / "folder" / "project.json"));
  EXPECT_EQ(slurp(saved / "file"), "a file");
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));

  // A new folder, its parents made as needed, gets the whole project with its permission bits.
  spit(source / "run.sh", "#!/bin/sh\n");
  fs::permissions(source / "run.sh", fs::perms(0750));
  const fs::path dest = saved / "new" / "copy";
  auto r = library::copy_project(source.string(), dest.string());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, dest.string());
  EXPECT_EQ(slurp(dest / "media" / "a.bin"), "new");
  EXPECT_EQ(slurp(dest / "project.json"), slurp(source / "project.json"));
  EXPECT_EQ(fs::status(dest / "run.sh").permissions() & fs::perms::all, fs::perms(0750));
}

TEST_F(Library, CopyKeepsLinksAsLinksAndRefusesItsOwnInside) {
  const fs::path source = make_project("src");
  const fs::path outside = root_ / "outside.txt";
  spit(outside, "outside");
  fs::create_directory_symlink(".", source / "loop");  // would recurse forever if followed
  fs::create_symlink(outside, source / "external");
  const fs::path dest = root_ / "copy";
  auto r = library::copy_project(source.string(), dest.string());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(fs::is_symlink(dest / "loop"));
  EXPECT_EQ(fs::read_symlink(dest / "loop"), ".");
  ASSERT_TRUE(fs::is_symlink(dest / "external"));
  EXPECT_EQ(fs::read_symlink(dest / "external"), outside);

  // A copy over an earlier copy is refused, and writes nothing through its links.
  auto again = library::copy_project(source.string(), dest.string());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Refusing to copy onto an existing path: " + dest.string());
  EXPECT_EQ(slurp(outside), "outside");

  for (const fs::path& inside : {source / "backup", source, source / "deeper" / "still"}) {
    auto refused = library::copy_project(source.string(), inside.string());
    ASSERT_FALSE(refused.has_value()) << inside;
    EXPECT_EQ(refused.error(), "Refusing to copy a project into itself: " + inside.string());
  }
  EXPECT_FALSE(fs::exists(source / "backup"));
  EXPECT_FALSE(fs::exists(source / "deeper"));

  auto missing = library::copy_project((root_ / "none").string(), (root_ / "c2").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to read dir: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root_ / "c2")) << "a failed copy leaves the folder it made";
}

// ---- through quorvan-invoke ----

class LibraryInvoke : public TempHome {
 protected:
  Ran invoke(const std::string& command, const std::string& args = "{}") {
    auto r = run(QUORVAN_INVOKE, {command, args}, 120);
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r;
  }
};

TEST_F(LibraryInvoke, AnInterruptedTakeIsListedAndRecovered) {
  const auto created = invoke("create_project");
  ASSERT_EQ(created.exit_code, 0) << created.out;
  const fs::path dir = json::parse(created.out)->as_string();
  make_track(dir / "media/screen/segments", 2.0);
  const std::string arg = "{\"projectPath\":" + json::quote(dir.string()) + "}";

  EXPECT_EQ(invoke("list_recent_projects").out, "[]");
  const auto listed = invoke("list_recoverable_projects");
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  auto list = json::parse(listed.out);
  ASSERT_TRUE(list && list->is_array() && list->as_array().size() == 1) << listed.out;
  EXPECT_EQ(list->as_array()[0].find("path")->as_string(), dir.string());
  EXPECT_EQ(list->as_array()[0].find("screenSegmentCount")->as_uint(), 2u);

  const auto recovered = invoke("recover_project", arg);
  ASSERT_EQ(recovered.exit_code, 0) << recovered.out;
  auto manifest = json::from_text<models::ProjectManifest>(recovered.out);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->media.screen_preview, "media/screen/preview.mp4");
  const fs::path preview = dir / "media/screen/preview.mp4";
  EXPECT_TRUE(decodes_cleanly(preview));
  EXPECT_NEAR(probed_duration(preview).value_or(0), 2.0, 0.1);
  EXPECT_NEAR(manifest->recording.duration_seconds, 2.0, 0.1);

  EXPECT_EQ(invoke("list_recoverable_projects").out, "[]");
  const auto recent = invoke("list_recent_projects");
  EXPECT_NE(recent.out.find(json::quote(dir.string())), std::string::npos) << recent.out;

  const auto deleted = invoke("delete_project", arg);
  EXPECT_EQ(deleted.exit_code, 0);
  EXPECT_EQ(deleted.out, "null");
  EXPECT_FALSE(fs::exists(dir));
  const auto refused = invoke("delete_project", "{\"projectPath\":\"/etc\"}");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "Refusing to delete path outside of projects dir: /etc");
}

}  // namespace

namespace {

// A crafted folder (a project can come from someone else) is recovered without harm to anything
// else: nothing is written through a link, every box walk ends, and a damaged segment loses only
// itself. Through quorvan-invoke, so that a recovery that never ends is killed at the time limit.
TEST_F(LibraryInvoke, CraftedFoldersAreRecoveredWithoutHarm) {
  env_.set("QUORVAN_LOG", "warn");
  const fs::path victim = root_ / "victim.txt";
  const struct {
    const char* what;
    double seconds;
    void (*craft)(const fs::path& dir, const fs::path& victim);
    double min_seconds;
    const char* logged;  // what the log says was dropped
  } cases[] = {
      {"links at the temporary, the preview and the manifest's backup", 2.0,
       [](const fs::path& dir, const fs::path& victim) {
         fs::create_symlink(victim, dir / "media/screen/segments/temp_combined.mp4");
         fs::create_symlink(victim, dir / "media/screen/preview.mp4");
         fs::create_symlink(victim, dir / "project.json.bak");
       },
       1.9, nullptr},
      {"a box size that wraps the position", 2.0,
       [](const fs::path& dir, const fs::path&) {
         // A 16-byte box, then a box whose 64-bit size is 2^64-16: 48 bytes.
         std::string bytes("\0\0\0\x10" "free" "\0\0\0\0\0\0\0\0" "\0\0\0\x01" "moof" "\xff\xff\xff\xff\xff\xff\xff\xf0",
                           32);
         bytes += std::string(16, '\0');
         spit(dir / "media/screen/segments/.seg_2.m4s.partial", bytes);
       },
       1.9, nullptr},
      {"a segment cut in half", 6.0,
       [](const fs::path& dir, const fs::path&) {
         const fs::path seg = dir / "media/screen/segments/seg_1.m4s";
         fs::resize_file(seg, fs::file_size(seg) / 2);
       },
       4.5, "seg_1.m4s is damaged"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spit(victim, "precious");
    const fs::path dir = make_project("crafted" + std::to_string(n++));
    make_track(dir / "media/screen/segments", c.seconds);
    c.craft(dir, victim);

    const auto recovered = invoke("recover_project", "{\"projectPath\":" + json::quote(dir.string()) + "}");
    ASSERT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;
    EXPECT_EQ(slurp(victim), "precious") << "written through a link";
    const fs::path preview = dir / "media/screen/preview.mp4";
    EXPECT_FALSE(fs::is_symlink(preview));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "media/screen/segments/temp_combined.mp4")));
    for (const auto& e : fs::directory_iterator(dir / "media/screen/segments")) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".partial")) << e.path();
    }
    const double d = probed_duration(preview).value_or(0);
    EXPECT_GE(d, c.min_seconds) << "of " << c.seconds << " s";
    EXPECT_LE(d, c.seconds + 0.1);
    if (c.logged) {
      EXPECT_NE(recovered.err.find(c.logged), std::string::npos) << recovered.err;
    }
  }
}

}  // namespace
