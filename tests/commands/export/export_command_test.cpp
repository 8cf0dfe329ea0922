// export_project on real projects: previews made with ffmpeg, the real renderer of this machine,
// outputs checked with ffprobe; the errors found before the exporter runs; the progress events and
// the one progress slot of the process.
#include "commands/export.hpp"

#include <atomic>
#include <cstdio>
#include <map>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "commands/preview.hpp"
#include "support/media_fixture.hpp"
#include "commands/project.hpp"
#include "native-media/export/exporter.hpp"

namespace {

using namespace quorvan::testing;
namespace ex = quorvan::commands::export_;
namespace project = quorvan::commands::project;
namespace models = quorvan::models;
namespace json = quorvan::json;
namespace core = quorvan::core;
namespace mr = quorvan::native_media::renderer;
using namespace std::chrono_literals;

class RecordingSink : public core::EventSink {
 public:
  void emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard<std::mutex> g(lock_);
    events.push_back(std::string(event) + " " + std::string(payload_json));
  }
  void emit_to(std::string_view, std::string_view, std::string_view) override {}
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(lock_);
    return events;
  }
  std::vector<std::string> events;

 private:
  std::mutex lock_;
};

std::string probe_field(const fs::path& file, const char* stream, const char* entry) {
  auto r = run("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries", std::string("stream=") + entry,
                           "-of", "csv=p=0", file.string()});
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

// A renderer that paints the output grey, slowly, so that an export runs long enough to overlap.
class SlowRenderer final : public mr::MrRenderer {
 public:
  explicit SlowRenderer(mr::MrRendererSettings s, std::atomic<int>* frames) : MrRenderer(std::move(s)), frames_(frames) {}
  mr::MrBackend backend() const override { return mr::MrBackend::Gl; }
  std::pair<float, float> content_size(std::uint32_t w, std::uint32_t h) const override {
    return {float(w), float(h)};
  }
  mr::MrVideoLayout recording_layout(std::uint32_t w, std::uint32_t h, const mr::VexZoomState* zoom) const override {
    return video_layout(w, h, zoom);
  }
  bool render_frame(const mr::MrFrameInputs&, const mr::MrOutputFrame& out) override {
    for (std::uint32_t y = 0; y < out.height; ++y) std::memset(out.row(y), 128, out.width * 4);
    ++*frames_;
    std::this_thread::sleep_for(15ms);
    return true;
  }

 private:
  std::atomic<int>* frames_;
};

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ExportCommand : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    sink_ = std::make_shared<RecordingSink>();
    app_.events = sink_;
  }

  fs::path take(const std::string& name, double seconds, bool mic, std::function<void(models::ProjectManifest&)> edit = {}) {
    const fs::path dir = make_project(name, [&](models::ProjectManifest& m) {
      m.recording.duration_seconds = seconds;
      m.recording.original_width = 320;
      m.recording.original_height = 240;
      m.recording.fps = 30;
      m.media.screen_preview = "media/screen/preview.mp4";
      if (mic) m.media.mic_preview = "media/mic/preview.m4a";
      m.editing.video_style.background_type = models::BackgroundType::Color;
      m.editing.video_style.background_value = "#223344";
      if (edit) edit(m);
    });
    make_preview(dir / "media/screen/preview.mp4", seconds);
    if (mic) make_preview(dir / "media/mic/preview.m4a", seconds, false);
    return dir;
  }

  std::shared_ptr<RecordingSink> sink_;
  core::AppHandle app_;
};

TEST_F(ExportCommand, ExportsAProjectWithTheRealRenderer) {
  const fs::path dir = take("Take", 2, true, [](models::ProjectManifest& m) {
    m.recording.track_first_timestamps = {1'000'000'000, 0, 1'250'000'000, 1'000'000'000};
    m.editing.segments = {models::Segment{"a", 0, 2, 1}};
  });
  const fs::path out = root_ / "out.mp4";
  ex::ProjectExportOptions o;
  o.fps = 30;
  o.bitrate = 4'000'000;
  auto r = ex::export_project(app_, dir.string(), out.string(), o);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->success) << r->error.value_or("");
  EXPECT_EQ(r->output_path, out.string());
  EXPECT_EQ(r->total_frames, 60);
  EXPECT_NEAR(r->duration_seconds, 2, 0.05);
  EXPECT_GT(r->avg_frame_time_ms, 0);
  EXPECT_EQ(json::to_compact(*r).rfind("{\"success\":true,\"outputPath\":", 0), 0u);
  EXPECT_EQ(probe_field(out, "v:0", "width,height"), "320,240");
  EXPECT_EQ(probe_field(out, "v:0", "profile"), "High");
  EXPECT_EQ(probe_field(out, "a:0", "codec_name"), "aac");
  const auto events = sink_->snapshot();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "export-progress {\"progress\":0.0,\"phase\":\"Initializing\"}");
  EXPECT_EQ(events.back(), "export-progress {\"progress\":1.0,\"phase\":\"Complete\"}");
  EXPECT_NE(std::find(events.begin(), events.end(), "export-progress {\"progress\":0.9800000190734863,\"phase\":\"Merging audio...\"}"),
            events.end());
  EXPECT_FALSE(ex::export_progress_slot_filled());
  // Nothing in the project was written.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"media", "project.json"}));
}

TEST_F(ExportCommand, ErrorsBeforeTheExporterRuns) {
  const fs::path no_preview = make_project("No preview");
  const fs::path gone = take("Gone", 1, false);
  fs::remove(gone / "media/screen/preview.mp4");
  struct Case {
    fs::path dir;
    std::string error;
  };
  const Case cases[] = {
      {projects_ / "Nothing here", ""},
      {no_preview, "No screen preview path in manifest. Run remux first."},
      {gone, "Screen preview file not found at: " + (gone / "media/screen/preview.mp4").string() +
                 ". The file may have been deleted or the project was not properly saved."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto r = ex::export_project(app_, c.dir.string(), (root_ / "x.mp4").string(), std::nullopt);
    ASSERT_FALSE(r.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_TRUE(sink_->snapshot().empty());
  EXPECT_FALSE(fs::exists(root_ / "x.mp4"));
}

// The request is checked before anything is opened: no manifest read (a project that is not there
// still answers the option's error), no event, no file.
TEST_F(ExportCommand, RequestsOutsideWhatTheExportMakesAreRefusedFirst) {
  const fs::path dir = take("Options", 1, false);
  const fs::path tiny = take("Tiny", 1, false, [](models::ProjectManifest& m) {
    m.recording.original_width = 1;
    m.recording.original_height = 1;
  });
  const fs::path huge = take("Huge", 1, false, [](models::ProjectManifest& m) {
    m.recording.original_width = 9000;
    m.recording.original_height = 5000;
  });
  const std::string fps_error = "is outside what the export can make: 1 to 60 frames a second";
  const std::string rate_error = "bit/s is outside what the export can make: 4000000 to 40000000 bit/s";
  const std::string size_error =
      "is outside what the export can make: 2 to 8192 pixels a side and at most 8192 × 4320 pixels";
  struct Case {
    const char* name;
    fs::path project;
    std::string output;
    std::optional<std::uint32_t> fps;
    std::optional<std::uint64_t> bitrate;
    std::string error;
  };
  const std::string out = (root_ / "x.mp4").string();
  const Case cases[] = {
      {"no output path", dir, "", std::nullopt, std::nullopt, "No output path given: the export needs a file to write"},
      {"fps 0", dir, out, 0u, std::nullopt, "The frame rate 0 " + fps_error},
      {"fps 61", dir, out, 61u, std::nullopt, "The frame rate 61 " + fps_error},
      {"fps 1000", dir, out, 1000u, std::nullopt, "The frame rate 1000 " + fps_error},
      {"fps 4294967295", dir, out, 4294967295u, std::nullopt, "The frame rate 4294967295 " + fps_error},
      {"fps 0 of a project that is not there", projects_ / "Nothing here", out, 0u, std::nullopt,
       "The frame rate 0 " + fps_error},
      {"bit rate 0", dir, out, std::nullopt, 0u, "The bit rate 0 " + rate_error},
      {"bit rate under 4 Mbit/s", dir, out, std::nullopt, 3'999'999u, "The bit rate 3999999 " + rate_error},
      {"bit rate over 40 Mbit/s", dir, out, std::nullopt, 40'000'001u, "The bit rate 40000001 " + rate_error},
      {"bit rate 2^64 - 1", dir, out, std::nullopt, std::numeric_limits<std::uint64_t>::max(),
       "The bit rate 18446744073709551615 " + rate_error},
      {"a recording of 1 × 1", tiny, out, std::nullopt, std::nullopt, "The output size 1 × 1 " + size_error},
      {"a recording of 9000 × 5000", huge, out, std::nullopt, std::nullopt,
       "The output size 9000 × 5000 " + size_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ex::ProjectExportOptions o;  // given: the recording's own size
    o.fps = c.fps;
    o.bitrate = c.bitrate;
    auto r = ex::export_project(app_, c.project.string(), c.output, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(sink_->snapshot().empty());
  EXPECT_EQ(entries(root_), (std::vector<std::string>{"home"}));
  // A GIF of the huge recording is rendered at the GIF's own size, which the export makes.
  ex::ProjectExportOptions fast;
  fast.fps = 10;
  auto gif = ex::export_project(app_, huge.string(), (root_ / "huge.gif").string(), fast);
  ASSERT_TRUE(gif.has_value()) << gif.error();
  EXPECT_TRUE(gif->success) << gif->error.value_or("");
}

// A camera preview that is there and cannot be decoded fails the export with its reason, as a junk
// microphone preview does; one that is missing is left out with a warning; with the overlay off a
// junk one is not needed.
TEST_F(ExportCommand, AnUnreadableCameraPreviewFailsTheExport) {
  struct Case {
    const char* name;
    bool junk;  // else missing
    bool overlay;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"junk, overlay on", true, true, "Failed to load the webcam video {}: Invalid data found when processing input"},
      {"junk, overlay off", true, false, ""},
      {"missing", false, true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = take(fmt::format("Camera {}", n++), 1, false, [&](models::ProjectManifest& m) {
      m.media.webcam_preview = "media/webcam/preview.mp4";
      models::WebcamSettings cam;
      cam.enabled = c.overlay;
      cam.size = 0.2;
      m.editing.webcam_settings = cam;
    });
    const fs::path preview = dir / "media/webcam/preview.mp4";
    if (c.junk) {
      std::string junk(20 * 1024, '\0');
      for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919 + 13) % 251);
      spit(preview, junk);
    }
    LogCapture log("quorvan::commands::export");
    ex::ProjectExportOptions o;
    o.fps = 10;
    const fs::path out = root_ / fmt::format("camera {}.mp4", n);
    auto r = ex::export_project(app_, dir.string(), out.string(), o);
    ASSERT_TRUE(r.has_value()) << r.error();
    if (!c.error.empty()) {
      EXPECT_FALSE(r->success);
      EXPECT_EQ(r->error, fmt::format(fmt::runtime(c.error), preview.string()));
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_TRUE(r->success) << r->error.value_or("");
      EXPECT_EQ(r->total_frames, 10);
    }
    EXPECT_EQ(log.has("warning [Export] Webcam preview not found at " + preview.string() + ", skipping"), !c.junk);
  }
}

// The answer's length is the written file's, not what the manifest says.
TEST_F(ExportCommand, TheAnswerGivesTheWrittenFilesLength) {
  const fs::path dir =
      take("Length", 2, false, [](models::ProjectManifest& m) { m.recording.duration_seconds = 1e300; });
  for (const char* name : {"length.mp4", "length.gif"}) {
    SCOPED_TRACE(name);
    ex::ProjectExportOptions o;
    o.fps = 15;
    const fs::path out = root_ / name;
    auto r = ex::export_project(app_, dir.string(), out.string(), o);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->success) << r->error.value_or("");
    const auto probed = probed_duration(out);
    ASSERT_TRUE(probed);
    EXPECT_EQ(r->duration_seconds, *probed);
    EXPECT_NEAR(r->duration_seconds, 2, 0.1);
  }
}

TEST_F(ExportCommand, DegradedInputsStillExport) {
  // A deleted wallpaper, missing webcam and microphone previews, a device frame that does not exist.
  const fs::path dir = take("Degraded", 1, false, [](models::ProjectManifest& m) {
    m.editing.video_style.background_type = models::BackgroundType::Wallpaper;
    m.editing.video_style.background_value = "backgrounds/gone.jpg";
    m.editing.video_style.device_frame = "no-such-frame";
    m.media.webcam_preview = "media/webcam/preview.mp4";
    m.media.mic_preview = "media/mic/preview.m4a";
    m.recording.original_width = 321;
    m.recording.original_height = 241;
  });
  const fs::path out = root_ / "degraded.mp4";
  ex::ProjectExportOptions o;
  o.fps = 10;
  auto r = ex::export_project(app_, dir.string(), out.string(), o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->success) << r->error.value_or("");
  EXPECT_EQ(r->total_frames, 10);
  // The recording's own odd size at "auto" is kept by the command; the writer rounds it to even.
  EXPECT_EQ(probe_field(out, "v:0", "width,height"), "320,240");
}

TEST_F(ExportCommand, AFailedExportIsAnAnswerNotAnError) {
  const fs::path dir = take("Fails", 1, false, [](models::ProjectManifest& m) {
    m.editing.segments = {models::Segment{"a", 0, 1, 1}};
  });
  ex::ExportHooks hooks;
  hooks.create_renderer = [](auto&, auto&, auto&) { return nullptr; };
  auto r = ex::export_project(app_, dir.string(), (root_ / "f.mp4").string(), std::nullopt, hooks);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(json::to_compact(*r),
            "{\"success\":false,\"outputPath\":null,\"error\":\"Failed to create Metal renderer\",\"totalFrames\":0,"
            "\"durationSeconds\":0.0,\"avgFrameTimeMs\":0.0}");
  const auto events = sink_->snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "export-progress {\"progress\":0.0,\"phase\":\"Initializing\"}");
  EXPECT_FALSE(ex::export_progress_slot_filled());
}

TEST_F(ExportCommand, ASecondExportLeavesTheRunningOnesProgressAlone) {
  const fs::path dir = take("Long", 2, false);
  std::atomic<int> frames{0};
  ex::ExportHooks slow;
  slow.create_renderer = [&frames](const mr::MrRendererSettings& s, auto&, auto&) {
    return std::make_unique<SlowRenderer>(s, &frames);
  };
  ex::ProjectExportOptions o;
  o.fps = 30;
  std::optional<quorvan::Result<ex::ExportResult>> first;
  std::thread running([&] { first = ex::export_project(app_, dir.string(), (root_ / "a.mp4").string(), o, slow); });
  while (frames.load() == 0) std::this_thread::sleep_for(1ms);

  auto other_sink = std::make_shared<RecordingSink>();
  core::AppHandle other{other_sink, nullptr, {}};
  auto second = ex::export_project(other, dir.string(), (root_ / "b.mp4").string(), o);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->success);
  EXPECT_EQ(second->error, "Export already in progress");
  EXPECT_TRUE(other_sink->snapshot().empty());
  EXPECT_TRUE(ex::export_progress_slot_filled());
  running.join();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_TRUE((*first)->success) << (*first)->error.value_or("");
  EXPECT_EQ(sink_->snapshot().back(), "export-progress {\"progress\":1.0,\"phase\":\"Complete\"}");
  EXPECT_FALSE(fs::exists(root_ / "b.mp4"));
}

// Every regular file under the folders, with its content.
std::map<fs::path, std::string> contents(std::initializer_list<fs::path> folders) {
  std::map<fs::path, std::string> out;
  for (const auto& folder : folders)
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out[e.path()] = slurp(e.path());
  return out;
}

// An output path that names a file the export reads, or any file of a take, is refused before anything
// is rendered (no progress at all), whatever way it is written; the take is left as it was. Another
// export over an earlier one, and one into the take's folder beside its media, are fine.
TEST_F(ExportCommand, AnOutputOnItsOwnTakeIsRefusedBeforeAnythingIsRendered) {
  const fs::path dir = take("Own", 1, true);
  spit(dir / "project.json.bak", slurp(dir / "project.json"));
  spit(dir / "cursor/mousemoves.json", "[]");
  const fs::path other = take("Other", 1, false);
  fs::create_symlink(dir / "media/screen/preview.mp4", root_ / "link-to-preview.mp4");
  fs::create_hard_link(dir / "media/mic/preview.m4a", root_ / "second-name.m4a");
  const auto before = contents({dir, other});
  const std::string own = "Cannot export to {}: it would replace a file of the take in " + dir.string() +
                          " (its project file, media or cursor data)";
  struct Case {
    std::string output;
    std::string error;  // "{}" stands for the output
  };
  const Case cases[] = {
      {(dir / "media/screen/preview.mp4").string(),
       "Cannot export to {}: it is the screen recording this export reads"},
      {(dir / "media/mic/preview.m4a").string(),
       "Cannot export to {}: it is the microphone recording this export reads"},
      {dir.string() + "/media/./screen/preview.mp4",
       "Cannot export to {}: it is the screen recording this export reads"},
      {dir.string() + "/media/mic/../screen/preview.mp4",
       "Cannot export to {}: it is the screen recording this export reads"},
      {(root_ / "link-to-preview.mp4").string(), "Cannot export to {}: it is the screen recording this export reads"},
      {(root_ / "second-name.m4a").string(), "Cannot export to {}: it is the microphone recording this export reads"},
      {(dir / "project.json").string(), own},
      {(dir / "project.json.bak").string(), own},
      {(dir / "media/screen/another.mp4").string(), own},
      {(dir / "cursor/mousemoves.json").string(),
       "Cannot export to {}: it lies in the recorded cursor folder this export reads"},
      {(other / "media/screen/preview.mp4").string(), "Cannot export to {}: it would replace a file of the take in " +
                                                          other.string() + " (its project file, media or cursor data)"},
      {(other / "project.json").string(), "Cannot export to {}: it would replace a file of the take in " +
                                              other.string() + " (its project file, media or cursor data)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto r = ex::export_project(app_, dir.string(), c.output, std::nullopt);
    ASSERT_FALSE(r.has_value()) << "the export ran";
    std::string expected = c.error;
    expected.replace(expected.find("{}"), 2, c.output);
    EXPECT_EQ(r.error(), expected);
  }
  EXPECT_TRUE(sink_->snapshot().empty()) << "something was rendered";
  EXPECT_TRUE(contents({dir, other}) == before) << "a file of a take changed";
  EXPECT_TRUE(project::load_manifest(dir).has_value());

  ex::ProjectExportOptions o;
  o.fps = 10;
  for (const fs::path& out : {root_ / "again.mp4", root_ / "again.mp4", dir / "export.mp4", dir / "export.mp4"}) {
    SCOPED_TRACE(out.string());
    auto r = ex::export_project(app_, dir.string(), out.string(), o);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->success) << r->error.value_or("");
  }
  EXPECT_EQ(probe_field(root_ / "again.mp4", "v:0", "width,height"), "320,240");
}

// The colour of the picture's top left corner (inside the padding: the background) in the first frame.
std::string corner_colour(const fs::path& video) {
  const auto r = run("ffmpeg", {"-v", "error", "-i", video.string(), "-vf", "crop=4:4:2:2,scale=1:1", "-frames:v", "1",
                                "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  if (r.exit_code != 0 || r.out.size() != 3) return "no frame: " + r.err;
  const auto* p = reinterpret_cast<const unsigned char*>(r.out.data());
  return p[0] > 200 && p[1] < 60 && p[2] < 60 ? "red" : fmt::format("{},{},{}", p[0], p[1], p[2]);
}

// A background picture outside the project, the wallpapers and the user's picks (an edit saved by an
// older version, or written by hand) is not read into the video: the export uses the default colour
// and says why. The same picture inside the project is used.
TEST_F(ExportCommand, ABackgroundPictureOutsideTheProgramsPlacesIsNotExported) {
  const fs::path red = root_ / "outside" / "red.png";
  fs::create_directories(red.parent_path());
  ASSERT_EQ(
      run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", red.string()})
          .exit_code,
      0);
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& dir)> value;  // the edit's backgroundValue
    std::string corner;
  };
  const Case cases[] = {
      {"a copy in the project",
       [&](const fs::path& dir) {
         fs::copy_file(red, dir / "backgrounds/red.png");
         return std::string("backgrounds/red.png");
       },
       "red"},
      {"an absolute path outside", [&](const fs::path&) { return red.string(); }, "26,26,46"},
      {"a way up and out", [&](const fs::path& dir) { return fs::relative(red, dir).string(); }, "26,26,46"},
      {"a link in the project leading out",
       [&](const fs::path& dir) {
         fs::create_symlink(red, dir / "backgrounds/link.png");
         return std::string("backgrounds/link.png");
       },
       "26,26,46"},
      {"a second name in the project of the picture outside",
       [&](const fs::path& dir) {
         fs::create_hard_link(red, dir / "backgrounds/hard.png");
         return std::string("backgrounds/hard.png");
       },
       "26,26,46"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = take(fmt::format("Background {}", n++), 1, false);
    fs::create_directories(dir / "backgrounds");
    const std::string value = c.value(dir);
    auto m = project::load_manifest(dir).value();
    m.editing.video_style.background_type = models::BackgroundType::Image;
    m.editing.video_style.background_value = value;
    spit(dir / "project.json", json::to_pretty(m));
    LogCapture log("quorvan::commands::export");
    ex::ProjectExportOptions o;
    o.fps = 10;
    const fs::path out = root_ / (std::string(c.name) + ".mp4");
    auto r = ex::export_project(app_, dir.string(), out.string(), o);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->success) << r->error.value_or("");
    const std::string got = corner_colour(out);
    if (c.corner == "red") {
      EXPECT_EQ(got, "red");
    } else {
      // The default colour #1a1a2e, give or take the video's rounding.
      int rgb[3] = {0, 0, 0};
      ASSERT_EQ(std::sscanf(got.c_str(), "%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]), 3) << got;
      EXPECT_NEAR(rgb[0], 26, 10) << got;
      EXPECT_NEAR(rgb[1], 26, 10) << got;
      EXPECT_NEAR(rgb[2], 46, 10) << got;
      bool warned = false;
      for (const auto& l : log.lines())
        if (l.find("[Export] Background file not found: " + (dir / value).string() + ", using default color") !=
            std::string::npos)
          warned = true;
      EXPECT_TRUE(warned) << "the export did not say it used the default colour";
    }
  }
}

TEST_F(ExportCommand, NulInAPathIsRefused) {
  const fs::path dir = take("Nul", 1, false);
  auto r = ex::export_project(app_, dir.string(), (root_ / "a").string() + std::string("\0b.mp4", 6), std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, "Export failed: the output path contains a NUL character");
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

// Starts `argv` as a child process with its output thrown away; its pid, or -1.
pid_t spawn_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Kills the child and waits for it, at most 30 s; true once it is reaped.
bool kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<std::string> hidden_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const std::string& n : entries(dir)) {
    if (n.front() == '.') names.push_back(n);
  }
  return names;
}

TEST_F(ExportCommand, AKilledExportLeavesNoPieceOnceTheNextHasRun) {
  // Long enough to be killed in the middle of each step.
  const fs::path dir = take("Killed", 10, true);
  struct Case {
    const char* name;
    const char* piece;  // the hidden piece whose appearance is the moment to kill
    std::uintmax_t least_size;
  };
  const Case cases[] = {
      {"while the video is written", ".video.mp4", 100'000},
      {"as the audio merge starts", ".audio.mp4", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / fmt::format("exports {}", n++);
    fs::create_directories(folder);
    const std::string args = json::write_compact(json::Value(json::Object{
        {"projectPath", dir.string()}, {"outputPath", (folder / "out.mp4").string()}}));
    const pid_t pid = spawn_quiet({QUORVAN_INVOKE, "export_project", args});
    ASSERT_GT(pid, 0);
    bool seen = false;
    for (int i = 0; i < 60'000 && !seen; ++i) {
      for (const std::string& name : hidden_entries(folder)) {
        std::error_code ec;
        if (name.ends_with(c.piece) && fs::file_size(folder / name, ec) >= c.least_size && !ec) seen = true;
      }
      if (!seen) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(kill_and_reap(pid));
    ASSERT_TRUE(seen) << "the export never wrote " << c.piece;
    // The killed export left its pieces behind...
    EXPECT_FALSE(hidden_entries(folder).empty());
    EXPECT_FALSE(fs::exists(folder / "out.mp4"));
    // ...and the next export into the folder removes them.
    auto r = ex::export_project(app_, dir.string(), (folder / "again.mp4").string(), std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->success) << r->error.value_or("");
    EXPECT_EQ(hidden_entries(folder), std::vector<std::string>{});
    EXPECT_EQ(entries(folder), std::vector<std::string>{"again.mp4"});
    EXPECT_EQ(stream_types(folder / "again.mp4"), (std::vector<std::string>{"video", "audio"}));
  }
}

// ---------------------------------------------------------------- through quorvan-invoke

// A process as /proc shows it.
struct Proc {
  pid_t pid = 0, ppid = 0;
  char state = '?';
  std::string comm, cmdline;  // the command line with its NULs as spaces
};

std::vector<Proc> processes() {
  std::vector<Proc> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    Proc p;
    p.pid = std::stoi(name);
    p.comm = stat.substr(open + 1, close - open - 1);
    p.state = stat[close + 2];
    p.ppid = std::atoi(stat.c_str() + close + 4);
    p.cmdline = slurp(e.path() / "cmdline");
    std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
    out.push_back(std::move(p));
  }
  return out;
}

// The processes still running whose command line names `text`: an ffmpeg of an export names its take
// and its output.
std::vector<std::string> running_naming(const std::string& text) {
  std::vector<std::string> found;
  for (const Proc& p : processes()) {
    if (p.state != 'Z' && p.pid != ::getpid() && p.cmdline.find(text) != std::string::npos) {
      found.push_back(fmt::format("{} {}", p.pid, p.cmdline));
    }
  }
  return found;
}

bool runs(pid_t pid) {
  for (const Proc& p : processes()) {
    if (p.pid == pid) return p.state != 'Z';
  }
  return false;
}

struct Invoked {
  bool timed_out = false;
  int code = -1;
  std::string out, err;
};

// export_project through quorvan-invoke in a process of its own, ended after `limit` seconds at most.
Invoked invoke_export(const fs::path& project, const std::string& output, const json::Object& options,
                      std::uint64_t limit = 120) {
  json::Object args{{"projectPath", project.string()}, {"outputPath", output}};
  if (!options.empty()) args["options"] = json::Value(options);
  auto r = quorvan::commands::process_util::run_with_timeout(
      QUORVAN_INVOKE, {"export_project", json::write_compact(json::Value(args))}, limit);
  Invoked i;
  if (!r) {
    i.err = r.error();
    return i;
  }
  i.timed_out = r->timed_out;
  i.code = WIFEXITED(r->wait_status) ? WEXITSTATUS(r->wait_status) : -1;
  i.out = r->out;
  i.err = r->err;
  while (!i.out.empty() && i.out.back() == '\n') i.out.pop_back();
  return i;
}

// Hostile edits and options of a real take: each is answered promptly (well within the time-out of
// the run), none leaves an ffmpeg of ours behind.
TEST_F(ExportCommand, HostileEditsAndOptionsAnswerPromptlyAndLeaveNoChild) {
  using Edit = std::function<void(models::ProjectManifest&)>;
  auto clips = [](std::vector<models::Segment> s) -> Edit {
    return [s](models::ProjectManifest& m) { m.editing.segments = s; };
  };
  std::vector<models::Segment> tiny;
  for (int i = 0; i < 10000; ++i) tiny.push_back(models::Segment{fmt::format("c{}", i), i * 0.0001, (i + 1) * 0.0001});
  models::Segment loud{"a", 0, 2};
  loud.volume = 1e9;
  models::Segment extreme{"a", 0, 2};
  extreme.volume = 1e300;
  extreme.fade_in_sec = 1e300;
  extreme.fade_out_sec = 1e300;
  const json::Object fast{{"fps", 10}};
  const std::string fps_error = " is outside what the export can make: 1 to 60 frames a second";
  struct Case {
    const char* name;
    Edit edit;
    json::Object options;
    bool no_output = false;
    std::int64_t frames = 0;   // > 0: succeeds with this many frames
    std::string answer_error;  // an ExportResult whose success is false
    std::string error;         // the command's error text
  };
  const Case cases[] = {
      {"clip volume 1e9", clips({loud}), fast, false, 20},
      {"volume and fades of 1e300", clips({extreme}), fast, false, 20},
      {"speed 2.002 (a tempo under 0.5)", clips({models::Segment{"a", 0, 2, 2.002}}), fast, false, 40},
      {"speed 1e9", clips({models::Segment{"a", 0, 2, 1e9}}), fast, false, 0,
       "Export failed: the edit is 2000000000 s long on the output, longer than the 24 hours an export can be"},
      {"10000 back-to-back clips of 0.1 ms", clips(tiny), fast, false, 10},
      {"fps 0", {}, {{"fps", 0}}, false, 0, "", "The frame rate 0" + fps_error},
      {"fps 1000", {}, {{"fps", 1000}}, false, 0, "", "The frame rate 1000" + fps_error},
      {"fps 4294967295", {}, {{"fps", 4294967295u}}, false, 0, "", "The frame rate 4294967295" + fps_error},
      {"no output path", {}, fast, true, 0, "", "No output path given: the export needs a file to write"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = take(fmt::format("Hostile {}", n), 2, true, c.edit);
    const fs::path out = root_ / fmt::format("hostile {}.mp4", n++);
    const auto started = std::chrono::steady_clock::now();
    const Invoked r = invoke_export(dir, c.no_output ? "" : out.string(), c.options);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.timed_out) << "no answer in 120 s";
    EXPECT_LT(took, 90s);
    EXPECT_EQ(running_naming(root_.string()), std::vector<std::string>{});
    if (!c.error.empty()) {
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_EQ(r.out, c.error);
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto answer = json::parse(r.out);
    ASSERT_TRUE(answer && answer->is_object()) << r.out;
    if (!c.answer_error.empty()) {
      EXPECT_FALSE(answer->find("success")->as_bool());
      EXPECT_EQ(answer->find("error")->as_string(), c.answer_error);
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    EXPECT_TRUE(answer->find("success")->as_bool()) << r.out;
    EXPECT_EQ(answer->find("totalFrames")->as_number(), c.frames);
    EXPECT_NEAR(answer->find("durationSeconds")->as_number(), c.frames / 10.0, 0.05);
    EXPECT_EQ(stream_types(out), (std::vector<std::string>{"video", "audio"}));
  }
}

// An export killed with SIGKILL while ffmpeg merges its sound takes that ffmpeg with it.
TEST_F(ExportCommand, AKilledExportTakesItsFfmpegWithIt) {
  // A long take with the sound cleaned up: the merge runs long enough to be caught.
  const fs::path dir = take("Killed in the merge", 30, true,
                            [](models::ProjectManifest& m) { m.editing.audio_settings.enhance_audio = true; });
  const std::string args = json::write_compact(
      json::Value(json::Object{{"projectPath", dir.string()},
                               {"outputPath", (root_ / "merged.mp4").string()},
                               {"options", json::Value(json::Object{{"fps", 5}, {"resolution", "480p"}})}}));
  const pid_t pid = spawn_quiet({QUORVAN_INVOKE, "export_project", args});
  ASSERT_GT(pid, 0);
  pid_t ffmpeg = -1;
  for (int i = 0; i < 120'000 && ffmpeg < 0; ++i) {
    for (const Proc& p : processes()) {
      if (p.ppid == pid && p.comm == "ffmpeg" && p.state != 'Z') ffmpeg = p.pid;
    }
    if (ffmpeg < 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(kill_and_reap(pid));
  ASSERT_GT(ffmpeg, 0) << "the export never ran ffmpeg";
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = !runs(ffmpeg);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "ffmpeg " << ffmpeg << " outlived its export";
  EXPECT_EQ(running_naming(root_.string()), std::vector<std::string>{});
}

// Two processes export at once. To one file: the second is answered at once that an export is in
// progress, and the file is the first one's. To two files: both are written.
TEST_F(ExportCommand, OneExportToAFileAtATimeAmongProcesses) {
  const fs::path dir = take("Shared", 10, true);
  struct Case {
    const char* name;
    bool same_file;
  };
  for (const Case c : {Case{"same file", true}, Case{"other files", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / (c.same_file ? "same" : "other");
    fs::create_directories(folder);
    const fs::path first_out = folder / "out.mp4";
    const fs::path second_out = c.same_file ? first_out : folder / "second.mp4";
    auto first = std::async(std::launch::async, [&] {
      return invoke_export(dir, first_out.string(), {{"fps", 60}, {"resolution", "720p"}}, 300);
    });
    bool rendering = false;
    for (int i = 0; i < 60'000 && !rendering; ++i) {
      for (const std::string& name : hidden_entries(folder)) rendering = rendering || name.ends_with(".video.mp4");
      if (!rendering) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(rendering) << "the first export never started writing";
    const Invoked second = invoke_export(dir, second_out.string(), {{"fps", 30}}, 300);
    const bool first_still_running = first.wait_for(0s) != std::future_status::ready;
    const Invoked one = first.get();
    ASSERT_EQ(one.code, 0) << one.out << one.err;
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    auto a = json::parse(one.out);
    auto b = json::parse(second.out);
    ASSERT_TRUE(a && b) << one.out << second.out;
    EXPECT_TRUE(a->find("success")->as_bool()) << one.out;
    EXPECT_EQ(a->find("totalFrames")->as_number(), 600);
    if (c.same_file) {
      EXPECT_TRUE(first_still_running) << "the second export waited for the first";
      EXPECT_FALSE(b->find("success")->as_bool());
      EXPECT_EQ(json::write_compact(*b->find("error")), "\"Export already in progress\"");
    } else {
      EXPECT_TRUE(b->find("success")->as_bool()) << second.out;
      EXPECT_EQ(b->find("totalFrames")->as_number(), 300);
      EXPECT_EQ(probe_field(second_out, "v:0", "nb_frames"), "300");
    }
    EXPECT_EQ(probe_field(first_out, "v:0", "nb_frames"), "600");
    EXPECT_EQ(probe_field(first_out, "v:0", "width,height"), "1280,720");
  }
}

}  // namespace
