// Recordings through the recording commands, end to end: a private X server (recorded, with the
// pointer moved by xdotool), the PulseAudio sine source of the test run as microphone, the project
// library for the folder and project.json, and ffmpeg/ffprobe for the previews.
#include "commands/recording.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <spawn.h>
#include <random>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <xcb/xcb.h>

#include "core/command_table.hpp"
#include "core/state.hpp"
#include "native-media/coordinator/coordinator.hpp"
#include "native-media/pause/pause_flag.hpp"
#include "support/library_fixture.hpp"
#include "commands/library.hpp"
#include "commands/preview.hpp"
#include "commands/project.hpp"
#include "commands/settings.hpp"
#include "display/test_windows.hpp"
#include "display/x_server.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "native-media/av_capture/av_capture.hpp"
#include "support/env.hpp"
#include "support/private_pulse.hpp"
#include "support/recording.hpp"
#include "platform/display/display.hpp"
#include "platform/system/clock.hpp"
#include "types/models.hpp"

namespace rec = quorvan::commands::recording;
namespace project = quorvan::commands::project;
namespace preview = quorvan::commands::preview;
namespace core = quorvan::core;
namespace json = quorvan::json;
namespace qt = quorvan::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

template <class T>
std::string error_of(const quorvan::Result<T>& r) {
  return r ? std::string("<no error>") : r.error();
}

std::int64_t i64(const json::Value& v) {
  return v.type() == json::Value::Type::UInt ? static_cast<std::int64_t>(v.as_uint()) : v.as_int();
}

struct Probe {
  std::string r_frame_rate;
  double avg_fps = 0;
  long frames = 0;
  std::vector<double> packet_pts;
  bool has_audio = false;
};

double ratio(const std::string& r) {
  const auto slash = r.find('/');
  if (slash == std::string::npos) return std::strtod(r.c_str(), nullptr);
  const double d = std::strtod(r.c_str() + slash + 1, nullptr);
  return d > 0 ? std::strtod(r.c_str(), nullptr) / d : 0;
}

Probe probe_video(const fs::path& file) {
  Probe p;
  auto s = qt::run_program({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=r_frame_rate,avg_frame_rate,nb_read_frames", "-of", "json", file.string()});
  if (auto v = json::parse(s.out); v && v->find("streams") && !v->find("streams")->as_array().empty()) {
    const auto& st = v->find("streams")->as_array()[0];
    p.r_frame_rate = qt::str(st, "r_frame_rate");
    p.avg_fps = ratio(qt::str(st, "avg_frame_rate"));
    p.frames = std::strtol(qt::str(st, "nb_read_frames").c_str(), nullptr, 10);
  }
  auto pk = qt::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                             "-of", "csv=p=0", file.string()});
  std::istringstream lines(pk.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) p.packet_pts.push_back(std::strtod(line.c_str(), nullptr));
  }
  std::sort(p.packet_pts.begin(), p.packet_pts.end());
  auto a = qt::run_program({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_type",
                            "-of", "csv=p=0", file.string()});
  p.has_audio = a.out.find("audio") != std::string::npos;
  return p;
}

// The audio of a file as mono 16-bit samples at 8 kHz.
std::vector<std::int16_t> decode_audio(const fs::path& file) {
  const fs::path raw = file.parent_path() / (file.filename().string() + ".s16");
  auto r = qt::run_program({"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-vn", "-ac", "1", "-ar", "8000", "-f",
                            "s16le", raw.string()});
  std::vector<std::int16_t> out;
  if (r.exit_code != 0) return out;
  const std::string bytes = qt::read_text(raw);
  out.resize(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Root mean square of the samples in [from, to) seconds, as a fraction of full scale.
double rms(const std::vector<std::int16_t>& s, double from, double to) {
  const auto a = static_cast<std::size_t>(std::max(0.0, from) * 8000);
  const auto b = std::min(s.size(), static_cast<std::size_t>(std::max(0.0, to) * 8000));
  if (b <= a) return 0;
  double sum = 0;
  for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(b - a)) / 32768.0;
}

// The first time (seconds) at which the sound is clearly on.
double onset(const std::vector<std::int16_t>& s) {
  for (std::size_t i = 0; i + 80 <= s.size(); i += 40) {
    if (rms(s, static_cast<double>(i) / 8000, static_cast<double>(i + 80) / 8000) > 0.05) {
      return static_cast<double>(i) / 8000;
    }
  }
  return -1;
}

// The screen track holds one frame per 1/60 s slot from its first frame until it closed, which
// is a few milliseconds after the stop's end time; frames still waiting for a busy encoder when the
// stop comes (at most 30 queued, and the few the encoder holds) are let go.
void expect_sixty_per_second(std::int64_t frames, std::int64_t first_ns, std::int64_t end_ns) {
  const double slots = static_cast<double>(end_ns - first_ns) / 1e9 * 60;
  EXPECT_GE(static_cast<double>(frames), slots - 40) << "first " << first_ns << " end " << end_ns;
  EXPECT_LE(static_cast<double>(frames), slots + 6) << "first " << first_ns << " end " << end_ns;
}

// Constant 60 frames a second: every frame 1/60 s after the one before, no slot left empty.
void expect_constant_rate(const std::vector<double>& pts) {
  ASSERT_GE(pts.size(), 2u);
  std::size_t uneven = 0;
  for (std::size_t i = 1; i < pts.size(); ++i) uneven += std::fabs(pts[i] - pts[i - 1] - 1.0 / 60) > 0.0015;
  EXPECT_EQ(uneven, 0u) << "of " << pts.size() << " frames";
}

bool have_sine_microphone() {
  auto info = quorvan::native_media::av_capture::avc_find_microphone_device("test_sine");
  return info && info->unique_id == "test_sine";
}

bool follows_path(const json::Array& moves, const std::vector<std::pair<double, double>>& path) {
  std::size_t next = 0;
  for (const auto& m : moves) {
    if (next < path.size() && qt::num(m, "x") == path[next].first && qt::num(m, "y") == path[next].second) ++next;
  }
  return next == path.size();
}

class RecordingFlow : public qt::TempHomeTest {
 protected:
  void SetUp() override {
    X_TEST_SETUP();
    if (!qt::have_program("xdotool") || !qt::have_program("ffprobe")) GTEST_SKIP() << "needs xdotool and ffmpeg";
    qt::TempHomeTest::SetUp();
    auto displays = quorvan::platform::display::list_displays();
    ASSERT_TRUE(displays && !displays->empty());
    display_id_ = displays->front().id;
    // A move to where the pointer is already would wait for a motion that never comes.
    const auto at = qt::run_program({"xdotool", "getmouselocation", "--shell"}, 10s);
    if (at.out.find("X=10\nY=10\n") == std::string::npos) {
      ASSERT_TRUE(qt::move_pointer(10, 10));
    }
  }

  rec::StartRequest request(const std::string& source_id) const {
    rec::StartRequest r;
    r.source_id = source_id;
    r.source_name = "Flow Test";
    return r;
  }

  std::uint32_t display_id_ = 0;
  core::RecorderState state_;
};

struct Take {
  rec::MultiTrackStartResult start;
  rec::MultiTrackStopResult stop;
};

// Three seconds of recording with the second one paused; the pointer visits `before` during the first
// second, `during` while paused and `after` in the last second (screen pixels).
Take record_with_pause(core::RecorderState& state, const rec::StartRequest& req,
                       const std::vector<std::pair<int, int>>& before, const std::vector<std::pair<int, int>>& during,
                       const std::vector<std::pair<int, int>>& after) {
  Take t;
  auto started = rec::start_multi_track_recording(req.source_id, req.source_name, req.webcam_enabled,
                                                  req.webcam_device_id, req.mic_enabled, req.mic_device_id,
                                                  req.cursor_enabled, req.crop_rect, state);
  EXPECT_TRUE(started.has_value()) << error_of(started);
  if (!started) return t;
  t.start = *started;
  auto visit = [](const std::vector<std::pair<int, int>>& points, std::chrono::milliseconds total) {
    const auto end = std::chrono::steady_clock::now() + total;
    for (auto [x, y] : points) {
      EXPECT_TRUE(qt::move_pointer(x, y));
      std::this_thread::sleep_for(total / static_cast<long>(points.size() + 1));
    }
    std::this_thread::sleep_until(end);
  };
  visit(before, 1000ms);
  EXPECT_TRUE(rec::pause_multi_track_recording().has_value());
  visit(during, 1000ms);
  EXPECT_TRUE(rec::resume_multi_track_recording().has_value());
  visit(after, 1000ms);
  auto stopped = rec::stop_multi_track_recording(state);
  EXPECT_TRUE(stopped.has_value()) << error_of(stopped);
  if (stopped) t.stop = *stopped;
  return t;
}

struct SourceCase {
  std::string name;
  std::string kind;  // screen, window, area
  std::optional<rec::CropRect> crop;
  // The recorded area in points, top-left-origin: what recording_bounds.json says in the other system.
  double x, y, width, height;
};

TEST_F(RecordingFlow, DisplayWindowAndAreaGiveProjectsWithConstantRatePreviews) {
  qt::TestWindows wins({"title=Quorvan Flow Window,x=300,y=200,w=800,h=500,color=3070d0"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  const SourceCase cases[] = {
      {"display", "screen", std::nullopt, 0, 0, 1920, 1080},
      {"window", "window", std::nullopt, 300, 200, 800, 500},
      {"area", "area", rec::CropRect{100, 50, 640, 480}, 100, 50, 640, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t id = c.kind == "window" ? wins.id(0) : display_id_;
    rec::StartRequest req = request(c.kind + ":" + std::to_string(id) + ":0");
    req.crop_rect = c.crop;
    const std::vector<std::pair<int, int>> before{{400, 300}, {500, 350}};
    const std::vector<std::pair<int, int>> during{{777, 333}};
    const std::vector<std::pair<int, int>> after{{600, 400}, {700, 450}};
    Take t = record_with_pause(state_, req, before, during, after);
    ASSERT_FALSE(t.start.project_path.empty());
    EXPECT_FALSE(state_.is_recording());
    const fs::path project_dir = t.start.project_path;
    EXPECT_EQ(project_dir.parent_path(), quorvan::commands::settings::get_projects_dir());
    EXPECT_TRUE(t.start.screen_started);
    EXPECT_TRUE(t.start.cursor_started);
    EXPECT_FALSE(t.start.webcam_started);
    EXPECT_FALSE(t.start.mic_started);
    EXPECT_EQ(t.start.original_width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(t.start.original_height, static_cast<std::uint32_t>(c.height));
    EXPECT_EQ(t.start.recording_scale, 1.0);

    // project.json as the library loads it.
    auto manifest = project::load_manifest(project_dir);
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->recording.source_type, c.kind);
    EXPECT_EQ(manifest->recording.source_name, std::optional<std::string>("Flow Test"));
    EXPECT_EQ(manifest->recording.session_start_time_ns, t.start.session_start_time_ns);
    EXPECT_EQ(manifest->recording.original_width, t.start.original_width);
    EXPECT_EQ(manifest->recording.fps, 60u);
    // The stop finishes the take: its length is in the manifest, as the stop answered it.
    EXPECT_EQ(manifest->recording.duration_seconds, t.stop.duration_seconds);
    EXPECT_EQ(manifest->media.screen_segments_dir, "media/screen/segments");
    EXPECT_EQ(manifest->media.webcam_segments_dir, std::nullopt);
    EXPECT_EQ(manifest->media.mic_segments_dir, std::nullopt);
    EXPECT_EQ(manifest->media.cursor_dir, "cursor");
    EXPECT_EQ(manifest->media.input_dir, std::optional<std::string>("cursor"));
    EXPECT_EQ(qt::file_mode(project_dir / "cursor"), 0700u);

    // The stop answer: the pause, the first timestamps, the frames.
    const auto& intervals = t.stop.paused_intervals_ns.as_array();
    ASSERT_EQ(intervals.size(), 1u);
    const std::int64_t ps = i64(intervals[0].as_array()[0]), pe = i64(intervals[0].as_array()[1]);
    EXPECT_GE(pe - ps, 1'000'000'000);
    EXPECT_GT(ps, t.stop.session_start_time_ns);
    EXPECT_LT(pe, t.stop.session_end_time_ns);
    EXPECT_GT(t.stop.screen_first_timestamp_ns, 0);
    EXPECT_GT(t.stop.cursor_first_timestamp_ns, 0);
    EXPECT_GE(t.stop.duration_seconds, 2.9);
    EXPECT_EQ(t.stop.webcam_frame_count, 0);

    // The screen segments join into a preview of about 180 frames at a constant 60 per second.
    const fs::path preview_file = project_dir / "media/screen/preview.mp4";
    auto remuxed = preview::remux_segments_to_mp4((project_dir / "media/screen/segments").string(), preview_file.string());
    ASSERT_TRUE(remuxed.has_value()) << remuxed.error();
    const Probe p = probe_video(preview_file);
    EXPECT_EQ(p.r_frame_rate, "60/1");
    EXPECT_NEAR(p.avg_fps, 60.0, 0.5);
    // One frame per 1/60 s from the first frame to the stop, so about 180 for the three seconds.
    EXPECT_EQ(p.frames, t.stop.screen_frame_count);
    expect_sixty_per_second(t.stop.screen_frame_count, t.stop.screen_first_timestamp_ns, t.stop.session_end_time_ns);
    EXPECT_GE(p.frames, 150);
    EXPECT_LE(p.frames, 200);
    expect_constant_rate(p.packet_pts);

    // The pointer path, in the bottom-left-origin system, without the positions of the pause.
    auto moves = qt::read_json(project_dir / "cursor/mousemoves.json");
    ASSERT_TRUE(moves && moves->is_array());
    std::vector<std::pair<double, double>> want;
    for (const auto* part : {&before, &after}) {
      for (auto [x, y] : *part) want.emplace_back(x, 1080 - y);
    }
    EXPECT_TRUE(follows_path(moves->as_array(), want)) << qt::read_text(project_dir / "cursor/mousemoves.json");
    // Nothing is sampled inside the pause (the first tick after the resume may find the pointer
    // still where it went while paused, and records it then).
    const double pause_from_ms = static_cast<double>(ps - t.stop.cursor_first_timestamp_ns) / 1e6;
    const double pause_to_ms = static_cast<double>(pe - t.stop.cursor_first_timestamp_ns) / 1e6;
    for (const auto& m : moves->as_array()) {
      const double at = qt::num(m, "processTimeMs");
      EXPECT_FALSE(at > pause_from_ms + 1 && at < pause_to_ms - 1) << "sampled while paused at " << at;
    }
    auto bounds = qt::read_json(project_dir / "cursor/recording_bounds.json");
    ASSERT_TRUE(bounds);
    EXPECT_EQ(qt::num(*bounds, "x"), c.x);
    EXPECT_EQ(qt::num(*bounds, "y"), 1080 - c.y - c.height);
    EXPECT_EQ(qt::num(*bounds, "width"), c.width);
    EXPECT_EQ(qt::num(*bounds, "height"), c.height);
  }
}

TEST_F(RecordingFlow, TheSineMicrophoneIsRecordedAndMuxedAtItsOffset) {
  if (!have_sine_microphone()) GTEST_SKIP() << "no PulseAudio sine source (scripts/test starts one)";
  rec::StartRequest req = request("screen:" + std::to_string(display_id_) + ":0");
  req.mic_enabled = true;
  req.mic_device_id = "test_sine";
  req.cursor_enabled = false;
  auto started = rec::start_multi_track_recording(req.source_id, req.source_name, false, std::nullopt, true,
                                                  req.mic_device_id, false, std::nullopt, state_);
  ASSERT_TRUE(started.has_value()) << error_of(started);
  ASSERT_TRUE(started->mic_started);
  EXPECT_FALSE(started->cursor_started);
  std::this_thread::sleep_for(3s);
  auto stopped = rec::stop_multi_track_recording(state_);
  ASSERT_TRUE(stopped.has_value()) << error_of(stopped);
  const fs::path project_dir = started->project_path;
  auto manifest = project::load_manifest(project_dir);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->media.mic_segments_dir, std::optional<std::string>("media/mic/segments"));
  EXPECT_FALSE(fs::exists(project_dir / "cursor" / "mousemoves.json"));
  ASSERT_GT(stopped->mic_first_timestamp_ns, 0);
  ASSERT_GT(stopped->screen_first_timestamp_ns, 0);

  const fs::path video = project_dir / "media/screen/preview.mp4";
  const fs::path audio = project_dir / "media/mic/preview.m4a";
  ASSERT_TRUE(preview::remux_segments_to_mp4((project_dir / "media/screen/segments").string(), video.string()));
  ASSERT_TRUE(preview::remux_segments_to_mp4((project_dir / "media/mic/segments").string(), audio.string()));

  // The microphone track holds the sine from its first sample on. (The test source hands its samples
  // over in blocks of up to 2 s, so the track's length follows those blocks, not the wall clock.)
  const auto mic = decode_audio(audio);
  const double mic_seconds = static_cast<double>(mic.size()) / 8000;
  ASSERT_GT(mic_seconds, 1.5);
  EXPECT_NEAR(onset(mic), 0.0, 0.03);
  EXPECT_GT(rms(mic, 0.05, std::min(mic_seconds, 3.0) - 0.05), 0.2);

  // The muxed preview: the picture with the microphone placed at its offset from the screen track.
  const double offset =
      static_cast<double>(stopped->mic_first_timestamp_ns - stopped->screen_first_timestamp_ns) / 1e9;
  // (The stop has made the take's own muxed preview already, and a mux replaces no file: this one is
  // written beside it.)
  auto muxed = preview::mux_preview_audio_into_video(video.string(), audio.string(), offset,
                                                     (project_dir / "media/screen/muxed_again.mp4").string());
  ASSERT_TRUE(muxed.has_value()) << muxed.error();
  const Probe mp = probe_video(*muxed);
  EXPECT_TRUE(mp.has_audio);
  EXPECT_EQ(mp.frames, stopped->screen_frame_count);
  expect_constant_rate(mp.packet_pts);
  const auto mixed = decode_audio(*muxed);
  const double expected_onset = std::max(0.0, offset);
  EXPECT_NEAR(onset(mixed), expected_onset, 0.03) << "offset " << offset;
  EXPECT_GT(rms(mixed, expected_onset + 0.05, expected_onset + 1.4), 0.2);
}

TEST_F(RecordingFlow, OverlappingStartsMakeOneProject) {
  rec::StartRequest req = request("screen:" + std::to_string(display_id_) + ":0");
  req.cursor_enabled = false;
  std::atomic<bool> go{false};
  quorvan::Result<rec::MultiTrackStartResult> a = quorvan::fail(""), b = quorvan::fail("");
  auto run = [&](quorvan::Result<rec::MultiTrackStartResult>& out) {
    while (!go) std::this_thread::yield();
    out = rec::start_multi_track_recording(req.source_id, req.source_name, false, std::nullopt, false, std::nullopt,
                                           false, std::nullopt, state_);
  };
  std::thread ta(run, std::ref(a)), tb(run, std::ref(b));
  go = true;
  ta.join();
  tb.join();
  ASSERT_EQ(a.has_value() + b.has_value(), 1);
  EXPECT_EQ((a ? b : a).error(), "Already recording");
  EXPECT_TRUE(state_.is_recording());
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(quorvan::commands::settings::get_projects_dir())) {
    (void)e;
    ++folders;
  }
  EXPECT_EQ(folders, 1u);
  EXPECT_EQ(rec::is_multi_track_recording().value_or(false), true);
  EXPECT_EQ(rec::pause_multi_track_recording().has_value(), true);
  EXPECT_EQ(error_of(rec::pause_multi_track_recording()), "rc_pause failed: code -2");
  EXPECT_TRUE(rec::resume_multi_track_recording().has_value());
  EXPECT_EQ(error_of(rec::resume_multi_track_recording()), "rc_resume failed: code -2");
  auto stopped = rec::stop_multi_track_recording(state_);
  ASSERT_TRUE(stopped.has_value()) << error_of(stopped);
  EXPECT_FALSE(state_.is_recording());
  EXPECT_EQ(rec::is_multi_track_recording().value_or(true), false);
}

// The recording commands as the page calls them: through the command table, with the registered cells.
class RecordingCommands {
 public:
  RecordingCommands() {
    quorvan::commands::register_recording_commands(table_);
    core::register_app_state(states_, core::AppHandle{});
  }
  quorvan::Result<std::string> call(const std::string& name, const std::string& args = "{}") {
    const core::CommandDef* def = table_.find(name);
    if (!def) return quorvan::fail("no such command " + name);
    auto v = json::parse(args);
    if (!v) return quorvan::fail("bad arguments " + args);
    return def->invoke(core::Payload(*v), states_);
  }
  bool recording() const { return states_.get<core::RecorderState>().is_recording(); }

 private:
  core::CommandTable table_;
  core::States states_;
};

using quorvan::native_media::coordinator::rc_get_phase;
using quorvan::native_media::coordinator::TakePhase;

// Waits (bounded) until the take's phase is `want`.
bool reach_phase(TakePhase want, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (rc_get_phase() != want) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

std::size_t project_folders() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(quorvan::commands::settings::get_projects_dir(), ec)) {
    (void)e;
    ++n;
  }
  return n;
}

// Two starts, a stop and a pause while a start is under way, and pauses during a stop: the take's one
// phase answers them all, and what the commands say always matches what the take is.
TEST_F(RecordingFlow, CommandsThatOverlapAreAnsweredByTheTakesPhase) {
  RecordingCommands cmd;
  const std::string start_args = fmt::format(
      R"({{"sourceId":"screen:{}:0","sourceName":"Race","webcamEnabled":false,"micEnabled":false}})", display_id_);

  // Two starts at once: one take, one folder; the other start is refused and makes nothing.
  {
    std::atomic<bool> go{false};
    quorvan::Result<std::string> a = quorvan::fail(""), b = quorvan::fail("");
    auto run = [&](quorvan::Result<std::string>& out) {
      while (!go) std::this_thread::yield();
      out = cmd.call("start_multi_track_recording", start_args);
    };
    std::thread ta(run, std::ref(a)), tb(run, std::ref(b));
    go = true;
    ta.join();
    tb.join();
    ASSERT_EQ(a.has_value() + b.has_value(), 1) << error_of(a) << " / " << error_of(b);
    EXPECT_EQ(error_of(a ? b : a), "Already recording");
    EXPECT_TRUE(cmd.recording());
    EXPECT_EQ(project_folders(), 1u);
    auto stopped = cmd.call("stop_multi_track_recording");
    ASSERT_TRUE(stopped.has_value()) << error_of(stopped);
    EXPECT_FALSE(cmd.recording());
  }

  // Stops and pauses sent while a start is under way find no recording, however late in the start
  // they come; once the start answers, the take records and stops as any other. (A stop may land
  // just after the start let the take record: that is an ordinary stop, and the loop ends there.)
  {
    std::atomic<bool> started{false};
    quorvan::Result<std::string> start = quorvan::fail("");
    std::thread starter([&] {
      start = cmd.call("start_multi_track_recording", start_args);
      started = true;
    });
    ASSERT_TRUE(reach_phase(TakePhase::Starting));
    int refused = 0;
    bool late_stop = false;
    std::vector<std::string> odd;
    while (rc_get_phase() == TakePhase::Starting) {
      auto pause = cmd.call("pause_multi_track_recording");
      // The phase never comes back to Starting: still Starting now, the pause came during the start.
      if (rc_get_phase() == TakePhase::Starting && error_of(pause) != "rc_pause failed: code -1") {
        odd.push_back("pause: " + error_of(pause));
      }
      auto stop = cmd.call("stop_multi_track_recording");
      if (stop) {
        late_stop = true;
        break;
      }
      if (error_of(stop) != "No recording in progress") odd.push_back("stop: " + error_of(stop));
      ++refused;
    }
    starter.join();
    ASSERT_TRUE(start.has_value()) << error_of(start);
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(odd.empty()) << odd.front();
    if (!late_stop) {
      EXPECT_TRUE(cmd.recording());
      EXPECT_EQ(cmd.call("is_multi_track_recording").value_or("?"), "true");
      EXPECT_EQ(rc_get_phase(), TakePhase::Recording);
      std::this_thread::sleep_for(500ms);
      auto stopped = cmd.call("stop_multi_track_recording");
      ASSERT_TRUE(stopped.has_value()) << error_of(stopped);
      auto answer = json::parse(*stopped);
      ASSERT_TRUE(answer.has_value());
      EXPECT_GT(qt::num(*answer, "screenFrameCount"), 0);
    }
    // Whichever stop ended it, the take is stopped for everyone.
    EXPECT_FALSE(cmd.recording());
    EXPECT_EQ(rc_get_phase(), TakePhase::Idle);
    EXPECT_EQ(error_of(cmd.call("stop_multi_track_recording")), "No recording in progress");
  }

  // Pauses sent while a stop runs: one may come before the stop takes the take (the stop then closes
  // it at its end), none after; the flag the tracks read is clear once the stop has answered.
  {
    auto start = cmd.call("start_multi_track_recording", start_args);
    ASSERT_TRUE(start.has_value()) << error_of(start);
    std::this_thread::sleep_for(300ms);
    std::atomic<bool> stopped_flag{false};
    quorvan::Result<std::string> stop = quorvan::fail("");
    std::thread stopper([&] {
      stop = cmd.call("stop_multi_track_recording");
      stopped_flag = true;
    });
    int paused = 0;
    bool refused_stopping = false;
    std::vector<std::string> odd;
    while (!stopped_flag) {
      auto p = cmd.call("pause_multi_track_recording");
      const std::string e = error_of(p);
      if (p) {
        ++paused;
        if (refused_stopping) odd.push_back("a pause succeeded after one was refused for the stop");
      } else if (e == "rc_pause failed: code -2") {
        // paused already, by the pause before
      } else if (e == "rc_pause failed: code -1") {
        refused_stopping = true;
      } else {
        odd.push_back(e);
      }
    }
    stopper.join();
    ASSERT_TRUE(stop.has_value()) << error_of(stop);
    EXPECT_TRUE(odd.empty()) << odd.front();
    EXPECT_LE(paused, 1);
    EXPECT_FALSE(quorvan::native_media::pause::rc_is_paused());
    EXPECT_EQ(error_of(cmd.call("pause_multi_track_recording")), "rc_pause failed: code -1");
    auto answer = json::parse(*stop);
    ASSERT_TRUE(answer.has_value());
    const auto& intervals = answer->find("pausedIntervalsNs")->as_array();
    EXPECT_EQ(intervals.size(), static_cast<std::size_t>(paused));
    if (!intervals.empty()) {
      EXPECT_EQ(i64(intervals[0].as_array()[1]), i64(*answer->find("sessionEndTimeNs")))
          << "the pause the stop found open ends at the stop";
    }
    EXPECT_FALSE(cmd.recording());
  }
  EXPECT_EQ(project_folders(), 3u);
}

TEST_F(RecordingFlow, ASourceThatScreenCaptureRefusesFailsWithTheReasonAndLeavesNoFolder) {
  struct Case {
    const char* source;
    const char* error;
  };
  const Case cases[] = {
      {"foo:1:0", "Failed to start screen recording (error: -3): There is no source of the type \"foo\""},
      {"screen:4000000000:0", "Failed to start screen recording (error: -3): There is no display 4000000000"},
      {"area:4000000000:0", "Failed to start screen recording (error: -3): There is no display 4000000000"},
      {"window:4000000000:0", "Failed to start screen recording (error: -3): There is no window 4000000000"},
  };
  const fs::path projects = quorvan::commands::settings::get_projects_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = rec::start_multi_track_recording(c.source, std::string("Odd"), false, std::nullopt, false, std::nullopt,
                                              std::nullopt, std::nullopt, state_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(state_.is_recording());
    // Nothing of the start is left in the library: no folder, no background, no reserve.
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(projects, ec)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << (left.empty() ? "" : left[0]);
  }
}

TEST_F(RecordingFlow, APhoneSourceMakesTheCursorFolderButRecordsNoCursor) {
  env_.set("QUORVAN_SIMULATED_PHONE", "1");
  auto phone = quorvan::native_media::av_capture::avc_find_ios_device("");
  ASSERT_TRUE(phone);
  auto started = rec::start_multi_track_recording(std::string("iphone:") + phone->unique_id, std::string("Phone"), false,
                                                  std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, state_);
  ASSERT_TRUE(started.has_value()) << error_of(started);
  EXPECT_TRUE(started->screen_started);
  EXPECT_FALSE(started->cursor_started);
  EXPECT_EQ(started->recording_scale, 1.0);
  EXPECT_EQ(started->original_width, 540u);
  EXPECT_EQ(started->original_height, 1170u);
  std::this_thread::sleep_for(500ms);
  auto stopped = rec::stop_multi_track_recording(state_);
  ASSERT_TRUE(stopped.has_value()) << error_of(stopped);
  const fs::path project_dir = started->project_path;
  auto manifest = project::load_manifest(project_dir);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->recording.source_type, "iphone");
  EXPECT_EQ(manifest->media.screen_segments_dir, "media/screen/segments");
  EXPECT_TRUE(fs::is_directory(project_dir / "cursor"));
  EXPECT_FALSE(fs::exists(project_dir / "cursor" / "mousemoves.json"));
  EXPECT_TRUE(fs::exists(project_dir / "media/screen/segments/init.mp4"));
  EXPECT_EQ(stopped->cursor_first_timestamp_ns, 0);
}

TEST_F(RecordingFlow, ThroughQuorvanInvokeStartSleepStop) {
  const fs::path script = tmp_ / "session.txt";
  qt::write_file(script, "start_multi_track_recording {\"sourceId\":\"screen:" + std::to_string(display_id_) +
                         ":0\",\"sourceName\":\"Invoked\",\"webcamEnabled\":false,\"micEnabled\":false}\n"
                         "sleep 3\n"
                         "stop_multi_track_recording\n");
  auto r = qt::run_program({QUORVAN_INVOKE}, 60s, script.string());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::istringstream lines(r.out);
  std::string start_line, stop_line;
  std::getline(lines, start_line);
  std::getline(lines, stop_line);
  ASSERT_EQ(start_line.rfind("ok ", 0), 0u) << start_line;
  ASSERT_EQ(stop_line.rfind("ok ", 0), 0u) << stop_line;
  auto start = json::parse(start_line.substr(3));
  auto stop = json::parse(stop_line.substr(3));
  ASSERT_TRUE(start && stop);
  // Keys in the order the page reads them.
  EXPECT_EQ(start_line.substr(3, 40).rfind("{\"success\":true,\"screenStarted\":true", 0), 0u) << start_line;
  EXPECT_EQ(stop_line.find("\"pausedIntervalsNs\":[]"), stop_line.find("\"pausedIntervalsNs\""));
  EXPECT_NE(stop_line.find(",\"error\":null}"), std::string::npos) << stop_line;
  const fs::path project_dir = qt::str(*start, "projectPath");
  EXPECT_EQ(project_dir.filename().string().rfind("Invoked ", 0), 0u);
  auto manifest = project::load_manifest(project_dir);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->recording.session_start_time_ns, qt::num(*start, "sessionStartTimeNs"));
  expect_sixty_per_second(static_cast<std::int64_t>(qt::num(*stop, "screenFrameCount")),
                          static_cast<std::int64_t>(qt::num(*stop, "screenFirstTimestampNs")),
                          static_cast<std::int64_t>(qt::num(*stop, "sessionEndTimeNs")));
  EXPECT_GE(qt::num(*stop, "durationSeconds"), 2.9) << stop_line;
  const fs::path preview_file = project_dir / "media/screen/preview.mp4";
  ASSERT_TRUE(preview::remux_segments_to_mp4((project_dir / "media/screen/segments").string(), preview_file.string()));
  const Probe p = probe_video(preview_file);
  EXPECT_EQ(p.r_frame_rate, "60/1");
  expect_constant_rate(p.packet_pts);
  EXPECT_TRUE(fs::exists(project_dir / "cursor/mousemoves.json"));
}

// A small tmpfs of the test's own, unmounted at the end; none when mounting is not allowed here.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where, const char* size) : dir_(where) {
    fs::create_directories(dir_);
    auto r = qt::run_program({"mount", "-t", "tmpfs", "-o", std::string("size=") + size + ",mode=0755", "tmpfs",
                              dir_.string()},
                             20s);
    mounted_ = r.exit_code == 0;
    why_ = r.err.empty() ? r.out : r.err;
  }
  ~SmallDisk() {
    if (mounted_) qt::run_program({"umount", "-l", dir_.string()}, 20s);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& dir() const { return dir_; }

  // Takes every byte left: big blocks first, then small ones until the disk refuses.
  void fill(const fs::path& file) const {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (std::size_t block : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{512}}) {
      const std::vector<char> bytes(block, 'x');
      while (::write(fd, bytes.data(), bytes.size()) > 0) {
      }
    }
    ::close(fd);
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string why_;
};

double media_duration(const fs::path& file) {
  auto r = qt::run_program({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                            file.string()});
  return std::strtod(r.out.c_str(), nullptr);
}

// The segments a playlist lists.
std::vector<std::string> listed_segments(const fs::path& playlist) {
  std::vector<std::string> out;
  std::istringstream lines(qt::read_text(playlist));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// The disk fills early in a take (while its first screen segment is being made) or late (after two
// were stored): every track ends at the first write that does not fit and keeps the complete
// fragments before it as its last segment, the take stops in the core at once whichever track met
// the full disk (the page is told with "menu-stop-recording"), and the page's stop answers what was
// stored, names the failures, and finds the playlists and the cursor and input files written.
// Filled just after the screen stored the first fragment of a segment (its key frame), a still
// screen writes only a few bytes a fragment, which the file's last page still takes: the
// microphone, writing kilobytes every fragment, meets the full disk first, and the take must stop
// all the same.
struct FullDiskCase {
  const char* name;
  const char* fill_after;     // the screen segments file whose appearance fills the disk
  std::size_t min_listed;     // screen segments the playlist lists at least
  const char* first_to_fail;  // the track the stop's error names; null: whichever met it
};

TEST_F(RecordingFlow, AFullDiskEndsTheTakeAndKeepsWhatWasStored) {
  const FullDiskCase cases[] = {
      {"early, in the first segment", ".seg_0.m4s.partial", 1, nullptr},
      {"late, after two segments", "seg_1.m4s", 2, nullptr},
      {"met first by the microphone", ".seg_2.m4s.partial", 2, "The microphone recording stopped: "},
  };
  const bool mic = have_sine_microphone();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.first_to_fail && !mic) continue;  // needs the test's microphone
    SmallDisk disk(root_ / (std::string("disk-") + c.fill_after), "20m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    const fs::path projects = disk.dir() / "Recordings";
    const fs::path script = tmp_ / "session.txt";
    // The take asks whether it still records 6 s in: by then it stopped by itself.
    qt::write_file(script, "set_recordings_dir {\"path\":" + json::quote(projects.string()) + "}\n"
                           "start_multi_track_recording {\"sourceId\":\"screen:" + std::to_string(display_id_) +
                           ":0\",\"sourceName\":\"Full\",\"webcamEnabled\":false,\"micEnabled\":" +
                           (mic ? "true,\"micDeviceId\":\"test_sine\"" : std::string("false")) + "}\n"
                           "sleep 6\n"
                           "is_multi_track_recording\n"
                           "sleep 1\n"
                           "stop_multi_track_recording\n");
    qt::RunResult session;
    std::thread run([&] { session = qt::run_program({QUORVAN_INVOKE}, 90s, script.string()); });

    fs::path take;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (take.empty() && std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(projects, ec)) {
        if (fs::exists(e.path() / "media/screen/segments" / c.fill_after)) take = e.path();
      }
      std::this_thread::sleep_for(5ms);
    }
    if (!take.empty()) {
      // Early: a few fragments into the first segment.
      if (c.min_listed == 1) std::this_thread::sleep_for(400ms);
      disk.fill(disk.dir() / "filler");
      EXPECT_TRUE(take.filename().string().starts_with("Full "));
    }
    run.join();
    ASSERT_FALSE(take.empty()) << session.out << session.err;
    ASSERT_EQ(session.exit_code, 0) << session.out << session.err;

    std::vector<std::string> lines;
    {
      std::istringstream in(session.out);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4u) << session.out;
    EXPECT_EQ(lines[2], "ok false") << "the take stopped in the core when a track met the full disk";
    // Events go to the tool's stderr.
    EXPECT_NE(session.err.find("event menu-stop-recording null\n"), std::string::npos)
        << "the page is told when a track ends\n"
        << session.err.substr(0, 2000);
    ASSERT_EQ(lines[3].rfind("ok ", 0), 0u) << lines[3];
    auto stop = json::parse(lines[3].substr(3));
    ASSERT_TRUE(stop.has_value());
    const json::Value* error = stop->find("error");
    ASSERT_TRUE(error && error->is_string()) << lines[3];
    EXPECT_NE(error->as_string().find(" recording stopped: "), std::string::npos) << error->as_string();
    EXPECT_NE(error->as_string().find("No space left on device"), std::string::npos) << error->as_string();
    if (c.first_to_fail) {
      EXPECT_NE(error->as_string().find(c.first_to_fail), std::string::npos) << error->as_string();
    }

    // Every track has the playlist of exactly what it stored; nothing else lies beside it.
    for (const char* track : {"screen", "mic"}) {
      if (std::string_view(track) == "mic" && !mic) continue;
      SCOPED_TRACE(track);
      const fs::path dir = take / "media" / track / "segments";
      ASSERT_TRUE(fs::exists(dir / "init.mp4"));
      ASSERT_TRUE(fs::exists(dir / "playlist.m3u8"));
      const auto listed = listed_segments(dir / "playlist.m3u8");
      EXPECT_GE(listed.size(), std::string_view(track) == "screen" ? c.min_listed : 1u);
      std::size_t on_disk = 0;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name == "init.mp4" || name == "playlist.m3u8") continue;
        ++on_disk;
        EXPECT_TRUE(name.starts_with("seg_") && name.ends_with(".m4s")) << "left behind: " << name;
      }
      EXPECT_EQ(on_disk, listed.size());
      for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], fmt::format("seg_{}.m4s", i));
    }
    for (const char* file : {"mousemoves.json", "mouseclicks.json", "keystrokes.json", "recording_bounds.json",
                             "cursors.json"}) {
      EXPECT_TRUE(fs::exists(take / "cursor" / file)) << file;
    }
    EXPECT_FALSE(fs::exists(take / ".quorvan-space-reserve"));

    // A start on the full disk answers its error and leaves no folder behind.
    const auto again = qt::run_program(
        {QUORVAN_INVOKE, "start_multi_track_recording",
         "{\"sourceId\":\"screen:" + std::to_string(display_id_) + ":0\",\"webcamEnabled\":false,\"micEnabled\":false}"},
        60s);
    EXPECT_EQ(again.exit_code, 1) << again.out;
    std::size_t projects_left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(projects)) ++projects_left;
    EXPECT_EQ(projects_left, 1u) << again.out;

    // What was stored plays to its end (the playlist's durations) and holds the frames the stop
    // counted.
    fs::remove(disk.dir() / "filler");
    const fs::path preview_file = tmp_ / "full.mp4";
    fs::remove(preview_file);
    ASSERT_TRUE(preview::remux_segments_to_mp4((take / "media/screen/segments").string(), preview_file.string()));
    const Probe p = probe_video(preview_file);
    EXPECT_EQ(p.frames, static_cast<long>(qt::num(*stop, "screenFrameCount")));
    EXPECT_GT(p.frames, c.min_listed == 1 ? 10 : 60);
    // The playlist's durations are those of the media.
    double listed_seconds = 0;
    std::istringstream playlist(qt::read_text(take / "media/screen/segments/playlist.m3u8"));
    for (std::string line; std::getline(playlist, line);) {
      if (line.starts_with("#EXTINF:")) listed_seconds += std::strtod(line.c_str() + 8, nullptr);
    }
    EXPECT_NEAR(media_duration(preview_file), listed_seconds, 0.05);
  }
}

// quorvan-invoke recording until it is killed: its pid, and where its output goes.
struct KilledTake {
  std::int64_t killed_at_ns = 0;  // host clock
  std::string out;
};

// The take is killed `after` the moment its screen track stored its second segment (late in the
// segment being made then, which a crash used to lose whole), or `wait_for` appeared, or, with an
// empty `wait_for`, `after` the start answered.
KilledTake record_until_killed(const fs::path& script, const fs::path& out_file, std::chrono::milliseconds after,
                               const std::string& wait_for = "seg_1.m4s",
                               const std::function<void(const fs::path& take)>& meanwhile = nullptr) {
  KilledTake k;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string program = QUORVAN_INVOKE;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    k.out = fmt::format("cannot start {}: {}", program, std::strerror(rc));
    return k;
  }
  // The take starts with the first line of output (the start's answer); it is killed `after` that.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (qt::read_text(out_file).find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string first = qt::read_text(out_file);
  if (auto start = json::parse(first.rfind("ok ", 0) == 0 ? first.substr(3, first.find('\n') - 3) : "null");
      start && start->is_object() && !wait_for.empty()) {
    const fs::path seg = fs::path(qt::str(*start, "projectPath")) / "media/screen/segments" / wait_for;
    while (!fs::exists(seg) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(after);
  if (meanwhile) {
    if (auto start = json::parse(first.rfind("ok ", 0) == 0 ? first.substr(3, first.find('\n') - 3) : "null");
        start && start->is_object()) {
      meanwhile(fs::path(qt::str(*start, "projectPath")));
    }
  }
  k.killed_at_ns = quorvan::platform::system::host_time_ns();
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  k.out = qt::read_text(out_file);
  return k;
}

// Killed at a random moment, a take is recovered with every track's first timestamp, so that its
// camera, microphone and cursor are placed where they were. The test's desktop does not change (the
// pointer is not in the picture): the screen track is a still one, whose repeats are made without
// the encoder, and it loses no more than a moving one.
TEST_F(RecordingFlow, AKilledTakeIsRecoveredWithItsFirstTimestamps) {
  const bool mic = have_sine_microphone();
  const fs::path script = tmp_ / "session.txt";
  qt::write_file(script, "start_multi_track_recording {\"sourceId\":\"screen:" + std::to_string(display_id_) +
                             ":0\",\"sourceName\":\"Killed\",\"webcamEnabled\":false,\"micEnabled\":" +
                             (mic ? "true,\"micDeviceId\":\"test_sine\"" : std::string("false")) + "}\n"
                             "sleep 30\n"
                             "stop_multi_track_recording\n");
  std::mt19937 random(std::random_device{}());
  const auto after = std::chrono::milliseconds(std::uniform_int_distribution<int>(600, 900)(random));
  SCOPED_TRACE(fmt::format("killed {} ms after the second segment", after.count()));
  // The pointer keeps moving until the take is killed, so the cursor data runs up to the kill.
  std::atomic<bool> moving{true};
  std::thread mover([&moving] {
    for (int i = 0; moving; ++i) {
      qt::move_pointer(100 + (i % 40) * 10, 200 + (i % 2) * 50);
      std::this_thread::sleep_for(30ms);
    }
  });
  const KilledTake k = record_until_killed(script, tmp_ / "out.txt", after);
  moving = false;
  mover.join();
  ASSERT_GT(k.killed_at_ns, 0);
  ASSERT_EQ(k.out.rfind("ok ", 0), 0u) << k.out;
  auto start = json::parse(k.out.substr(3, k.out.find('\n') - 3));
  ASSERT_TRUE(start.has_value()) << k.out;
  const fs::path take = qt::str(*start, "projectPath");

  const auto recovered = qt::run_program({QUORVAN_INVOKE, "recover_project",
                                          "{\"projectPath\":" + json::quote(take.string()) + "}"},
                                         120s);
  std::string files;
  for (const auto& e : fs::directory_iterator(take / "media/screen/segments")) {
    files += fmt::format(" {} ({} bytes)", e.path().filename().string(), fs::file_size(e.path()));
  }
  ASSERT_EQ(recovered.exit_code, 0) << recovered.out << "\nsegments:" << files;
  auto manifest = project::load_manifest(take);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  const auto& firsts = manifest->recording.track_first_timestamps;
  const std::int64_t session = manifest->recording.session_start_time_ns;
  EXPECT_GT(firsts.screen, session);
  EXPECT_LT(firsts.screen, k.killed_at_ns);
  EXPECT_GT(firsts.cursor, session);
  if (mic) {
    EXPECT_GT(firsts.mic, session);
  }
  EXPECT_EQ(firsts.webcam, 0);

  // Each track loses at most half a second: the fragments of the segment that was being made when
  // the take was killed are kept.
  auto duration = [](const fs::path& file) {
    auto r = qt::run_program({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                              file.string()});
    return std::strtod(r.out.c_str(), nullptr);
  };
  const double screen_recorded = duration(take / "media/screen/preview.mp4");
  const double screen_ran = static_cast<double>(k.killed_at_ns - firsts.screen) / 1e9;
  EXPECT_GT(screen_recorded, 1.0);
  std::printf("killed take: screen recorded %.3f s of %.3f s\n", screen_recorded, screen_ran);
  // At most the last fragment (0.2 s) and what the encoder is behind the capture; the open segment
  // lost whole would be 0.6 s or more here.
  EXPECT_LE(screen_ran - screen_recorded, 0.5) << "recorded " << screen_recorded << " s of " << screen_ran
                                                << " s";
  if (mic) {
    const double mic_recorded = duration(take / "media/mic/preview.m4a");
    const double mic_ran = static_cast<double>(k.killed_at_ns - firsts.mic) / 1e9;
    EXPECT_LE(mic_ran - mic_recorded, 0.5) << "recorded " << mic_recorded << " s of " << mic_ran << " s";
  }
  for (const auto& e : fs::directory_iterator(take / "media/screen/segments")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".partial")) << e.path();
  }

  // The cursor samples reach to within half a second of the kill, and the files the page and the
  // export read are all there, owner-only.
  auto moves = json::parse(qt::read_text(take / "cursor/mousemoves.json"));
  ASSERT_TRUE(moves && moves->is_array() && !moves->as_array().empty()) << "no cursor samples kept";
  const double last_ms = qt::num(moves->as_array().back(), "processTimeMs");
  const double cursor_lost = static_cast<double>(k.killed_at_ns - firsts.cursor) / 1e9 - last_ms / 1000;
  EXPECT_LE(cursor_lost, 0.5) << moves->as_array().size() << " samples";
  for (const char* file : {"mousemoves.json", "mouseclicks.json", "keystrokes.json", "recording_bounds.json",
                           "cursors.json"}) {
    EXPECT_TRUE(fs::exists(take / "cursor" / file)) << file;
    EXPECT_EQ(qt::file_mode(take / "cursor" / file), 0600u) << file;
  }
  EXPECT_FALSE(fs::exists(take / ".quorvan-space-reserve")) << "recovery lets the room kept for the stop go";
}

// A take killed before its first screen segment was finished holds only the segment being made:
// the library offers it for recovery all the same, and recovery keeps its complete fragments.
TEST_F(RecordingFlow, ATakeKilledBeforeItsFirstSegmentIsOfferedAndRecovered) {
  const fs::path script = tmp_ / "session.txt";
  qt::write_file(script, "start_multi_track_recording {\"sourceId\":\"screen:" + std::to_string(display_id_) +
                             ":0\",\"sourceName\":\"Killed early\",\"webcamEnabled\":false,\"micEnabled\":false}\n"
                             "sleep 30\n"
                             "stop_multi_track_recording\n");
  const KilledTake k = record_until_killed(script, tmp_ / "out.txt", 100ms, ".seg_0.m4s.partial");
  ASSERT_GT(k.killed_at_ns, 0);
  ASSERT_EQ(k.out.rfind("ok ", 0), 0u) << k.out;
  auto start = json::parse(k.out.substr(3, k.out.find('\n') - 3));
  ASSERT_TRUE(start.has_value()) << k.out;
  const fs::path take = qt::str(*start, "projectPath");
  const fs::path segments = take / "media/screen/segments";
  ASSERT_TRUE(fs::exists(segments / ".seg_0.m4s.partial"));
  ASSERT_FALSE(fs::exists(segments / "seg_0.m4s")) << "the first segment was finished before the kill";

  const auto listed = qt::run_program({QUORVAN_INVOKE, "list_recoverable_projects"}, 60s);
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  auto list = json::parse(listed.out);
  ASSERT_TRUE(list && list->is_array()) << listed.out;
  const json::Value* entry = nullptr;
  for (const auto& p : list->as_array()) {
    if (qt::str(p, "path") == take.string()) entry = &p;
  }
  ASSERT_NE(entry, nullptr) << "not offered for recovery: " << listed.out;
  EXPECT_EQ(qt::num(*entry, "screenSegmentCount"), 1);

  const auto recovered = qt::run_program({QUORVAN_INVOKE, "recover_project",
                                          "{\"projectPath\":" + json::quote(take.string()) + "}"},
                                         120s);
  ASSERT_EQ(recovered.exit_code, 0) << recovered.out;
  EXPECT_TRUE(fs::exists(segments / "seg_0.m4s"));
  EXPECT_FALSE(fs::exists(segments / ".seg_0.m4s.partial"));
  const Probe p = probe_video(take / "media/screen/preview.mp4");
  EXPECT_GE(p.frames, 10) << "the complete fragments of the first segment are kept";
}

// Processes that keep every core busy while they live (a machine under load); killed and reaped at
// the end.
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (unsigned long k = 0;; ++k) asm volatile("" : : "r"(k));
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The bench's busy painter, when it is built: the whole display changes everywhere 60 times a
// second, so every picture costs a full encode. It ends when its input closes.
class BusyPainter {
 public:
  BusyPainter() {
#ifdef QUORVAN_BUSY_PAINTER
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string program = QUORVAN_BUSY_PAINTER;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    input_ = in[1];
    std::this_thread::sleep_for(500ms);  // its first pictures are up
#endif
  }
  ~BusyPainter() {
    if (input_ >= 0) ::close(input_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  BusyPainter(const BusyPainter&) = delete;
  BusyPainter& operator=(const BusyPainter&) = delete;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// With twelve busy loops on the machine, takes killed at random instants of their first seconds (later
// by the run's time scale) are all recoverable, and each loses at most a second of its screen track: the
// picture reaches the disk on time whatever the load.
TEST_F(RecordingFlow, TakesKilledUnderLoadAreRecoverableAndLoseAtMostASecond) {
  const fs::path script = tmp_ / "session.txt";
  qt::write_file(script, "start_multi_track_recording {\"sourceId\":\"screen:" + std::to_string(display_id_) +
                             ":0\",\"sourceName\":\"Loaded\",\"webcamEnabled\":false,\"micEnabled\":false}\n"
                             "sleep 30\n"
                             "stop_multi_track_recording\n");
  const BusyPainter painter;
  std::mt19937 random(std::random_device{}());
  std::vector<int> instants_ms;
  // A sanitizer tree's take starts the time scale times slower: its kills come as much later (its
  // first fragment is on disk by then), over the same four and a half seconds.
  const int from_ms = static_cast<int>(1000 * quorvan::testing::time_scale());
  for (int i = 0; i < 10; ++i)
    instants_ms.push_back(std::uniform_int_distribution<int>(from_ms, from_ms + 4500)(random));
  for (const int ms : instants_ms) {
    SCOPED_TRACE(fmt::format("killed {} ms after the start", ms));
    KilledTake k;
    {
      BusyLoops load(12);
      k = record_until_killed(script, tmp_ / "out.txt", std::chrono::milliseconds(ms), "");
    }
    ASSERT_GT(k.killed_at_ns, 0);
    ASSERT_EQ(k.out.rfind("ok ", 0), 0u) << k.out;
    auto start = json::parse(k.out.substr(3, k.out.find('\n') - 3));
    ASSERT_TRUE(start.has_value()) << k.out;
    const fs::path take = qt::str(*start, "projectPath");
    std::string files;
    for (const auto& e : fs::directory_iterator(take / "media/screen/segments")) {
      files += fmt::format(" {} ({} bytes)", e.path().filename().string(), fs::file_size(e.path()));
    }
    EXPECT_TRUE(fs::exists(take / "media/screen/segments/init.mp4")) << files;
    const auto recovered = qt::run_program({QUORVAN_INVOKE, "recover_project",
                                            "{\"projectPath\":" + json::quote(take.string()) + "}"},
                                           120s);
    ASSERT_EQ(recovered.exit_code, 0) << recovered.out << "\nsegments:" << files;
    auto manifest = project::load_manifest(take);
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    const std::int64_t first = manifest->recording.track_first_timestamps.screen;
    ASSERT_GT(first, 0);
    const double ran = static_cast<double>(k.killed_at_ns - first) / 1e9;
    const double recorded = media_duration(take / "media/screen/preview.mp4");
    std::printf("killed take under load: screen recorded %.3f s of %.3f s\n", recorded, ran);
    // The loss is a matter of speed: a sanitizer tree's program, a few times slower beside the busy
    // loops, is held only to recoverable takes (its kill and recovery paths are what it checks).
    if (quorvan::testing::time_scale() == 1) {
      EXPECT_LE(ran - recorded, 1.0) << "recorded " << recorded << " s of " << ran << " s; segments:" << files;
    }
    fs::remove_all(take);
  }
}

// The seconds of media a track's folder holds on disk: "init.mp4", the stored segments and the one
// being made, played as one file (none: 0).
double stored_seconds(const fs::path& segments, const fs::path& scratch) {
  std::vector<std::pair<int, fs::path>> parts;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(segments, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("seg_") && name.ends_with(".m4s"))
      parts.emplace_back(std::atoi(name.c_str() + 4) * 2, e.path());
    if (name.starts_with(".seg_") && name.ends_with(".m4s.partial")) {
      parts.emplace_back(std::atoi(name.c_str() + 5) * 2 + 1, e.path());
    }
  }
  if (!fs::exists(segments / "init.mp4") || parts.empty()) return 0;
  std::sort(parts.begin(), parts.end());
  std::string bytes = qt::read_text(segments / "init.mp4");
  for (const auto& [order, file] : parts) bytes += qt::read_text(file);
  qt::write_file(scratch, bytes);
  const double seconds = media_duration(scratch);
  fs::remove(scratch);
  return seconds;
}

// Takes with the microphone killed at set instants of their first seconds, on a quiet machine and
// under twelve busy loops: the microphone's samples are on disk up to half a second before the kill
// (they reach it within a few tenths of a second of their capture, its "init.mp4" from the track's
// start), as the screen's are, and recovery keeps them.
TEST_F(RecordingFlow, TakesWithTheMicrophoneKilledEarlyKeepItsSamplesUpToTheKill) {
  if (!have_sine_microphone()) GTEST_SKIP() << "no PulseAudio sine source (scripts/test starts one)";
  const fs::path script = tmp_ / "session.txt";
  qt::write_file(script, "start_multi_track_recording {\"sourceId\":\"screen:" + std::to_string(display_id_) +
                             ":0\",\"sourceName\":\"Mic killed\",\"webcamEnabled\":false,\"micEnabled\":true,"
                             "\"micDeviceId\":\"test_sine\"}\n"
                             "sleep 30\n"
                             "stop_multi_track_recording\n");
  std::mt19937 random(std::random_device{}());
  struct Case {
    int busy_loops;
    int after_ms;  // after the start answered
  };
  std::vector<Case> cases;
  std::uniform_int_distribution<int> later(1000, 5500);
  for (const int load : {0, 12}) {
    for (const int ms : {300, 700, later(random), later(random), later(random)}) cases.push_back({load, ms});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} busy loops, killed {} ms after the start", c.busy_loops, c.after_ms));
    KilledTake k;
    {
      BusyLoops load(c.busy_loops);
      k = record_until_killed(script, tmp_ / "out.txt", std::chrono::milliseconds(c.after_ms), "");
    }
    ASSERT_GT(k.killed_at_ns, 0) << k.out;
    ASSERT_EQ(k.out.rfind("ok ", 0), 0u) << k.out;
    auto start = json::parse(k.out.substr(3, k.out.find('\n') - 3));
    ASSERT_TRUE(start.has_value()) << k.out;
    const json::Value* mic_started = start->find("micStarted");
    ASSERT_TRUE(mic_started && mic_started->is_bool() && mic_started->as_bool()) << k.out;
    const fs::path take = qt::str(*start, "projectPath");
    std::string files;
    for (const auto& e : fs::directory_iterator(take / "media/mic/segments")) {
      files += fmt::format(" {} ({} bytes)", e.path().filename().string(), fs::file_size(e.path()));
    }
    EXPECT_TRUE(fs::exists(take / "media/mic/segments/init.mp4")) << files;
    const auto firsts = project::read_take_journal(take).first_timestamps;
    ASSERT_GT(firsts.mic, 0) << "the microphone's first timestamp is journaled";
    const double mic_ran = static_cast<double>(k.killed_at_ns - firsts.mic) / 1e9;
    const double mic_stored = stored_seconds(take / "media/mic/segments", tmp_ / "mic.mp4");
    const double screen_ran = firsts.screen > 0 ? static_cast<double>(k.killed_at_ns - firsts.screen) / 1e9 : 0;
    const double screen_stored = stored_seconds(take / "media/screen/segments", tmp_ / "screen.mp4");
    std::printf("killed take (%d busy loops, %d ms): screen lost %.3f s of %.3f s, microphone lost %.3f s of %.3f s\n",
                c.busy_loops, c.after_ms, screen_ran - screen_stored, screen_ran, mic_ran - mic_stored, mic_ran);
    EXPECT_LE(mic_ran - mic_stored, 0.5) << "stored " << mic_stored << " s of " << mic_ran << " s:" << files;

    // Recovery (which needs the screen's first fragment) keeps what the microphone stored.
    if (screen_stored > 0) {
      const auto recovered = qt::run_program(
          {QUORVAN_INVOKE, "recover_project", "{\"projectPath\":" + json::quote(take.string()) + "}"}, 120s);
      ASSERT_EQ(recovered.exit_code, 0) << recovered.out << "\nmic segments:" << files;
      auto manifest = project::load_manifest(take);
      ASSERT_TRUE(manifest.has_value()) << manifest.error();
      ASSERT_TRUE(manifest->media.mic_preview.has_value()) << "no microphone recovered:" << files;
      EXPECT_NEAR(media_duration(take / *manifest->media.mic_preview), mic_stored, 0.1);
    }
    fs::remove_all(take);
  }
}

// The take's sound server dies 3 s in (its PulseAudio killed): the take stops by itself at once (the
// page is told), the stop names the cause, and the microphone keeps the seconds it recorded.
TEST_F(RecordingFlow, AMicrophoneWhoseSoundServerDiesEndsTheTakeAndKeepsWhatItRecorded) {
  if (!qt::have_program("pulseaudio")) GTEST_SKIP() << "needs pulseaudio";
  qt::PrivatePulse pulse;
  ASSERT_TRUE(pulse.up()) << pulse.log();
  env_.set("PULSE_SERVER", pulse.server());
  const fs::path script = tmp_ / "session.txt";
  qt::write_file(script, "start_multi_track_recording {\"sourceId\":\"screen:" + std::to_string(display_id_) +
                             ":0\",\"sourceName\":\"Server lost\",\"webcamEnabled\":false,\"micEnabled\":true,"
                             "\"micDeviceId\":\"private_sine\"}\n"
                             "sleep 7\n"
                             "is_multi_track_recording\n"
                             "stop_multi_track_recording\n");
  qt::RunResult session;
  std::thread run([&] { session = qt::run_program({QUORVAN_INVOKE}, 90s, script.string()); });
  fs::path take;
  qt::eventually(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(quorvan::commands::settings::get_projects_dir(), ec)) {
          if (fs::exists(e.path() / "media/mic/segments/init.mp4")) take = e.path();
        }
        return !take.empty();
      },
      30s);
  std::this_thread::sleep_for(3s);
  const std::int64_t killed_at_ns = quorvan::platform::system::host_time_ns();
  pulse.kill();
  run.join();
  ASSERT_FALSE(take.empty()) << session.out << session.err;
  ASSERT_EQ(session.exit_code, 0) << session.out << session.err;
  std::vector<std::string> lines;
  {
    std::istringstream in(session.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u) << session.out;
  EXPECT_EQ(lines[1], "ok false") << "the take stopped by itself when its microphone was lost";
  EXPECT_NE(session.err.find("event menu-stop-recording null\n"), std::string::npos) << session.err.substr(0, 2000);
  ASSERT_EQ(lines[2].rfind("ok ", 0), 0u) << lines[2];
  auto stop = json::parse(lines[2].substr(3));
  ASSERT_TRUE(stop.has_value()) << lines[2];
  EXPECT_EQ(qt::str(*stop, "error").rfind("The microphone recording stopped: the sound server was lost", 0), 0u)
      << lines[2];
  // What the microphone recorded until its server died is kept: the sine from its first sample to
  // within half a second of the kill.
  auto manifest = project::load_manifest(take);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  ASSERT_TRUE(manifest->media.mic_preview.has_value());
  const std::int64_t mic_first = manifest->recording.track_first_timestamps.mic;
  ASSERT_GT(mic_first, 0);
  const double mic_ran = static_cast<double>(killed_at_ns - mic_first) / 1e9;
  const auto mic = decode_audio(take / *manifest->media.mic_preview);
  const double mic_seconds = static_cast<double>(mic.size()) / 8000;
  EXPECT_GT(mic_ran, 1.0);
  EXPECT_GT(mic_seconds, mic_ran - 0.5) << "the microphone ran " << mic_ran << " s";
  EXPECT_GT(rms(mic, 0.1, mic_ran - 0.6), 0.2);
  EXPECT_TRUE(fs::exists(take / "media/mic/segments/playlist.m3u8"));
}

// The camera is unplugged 2 s into a take: the take stops by itself, its stop names the camera, and
// the camera's frames until then are kept.
TEST_F(RecordingFlow, ALostCameraEndsTheTakeAndKeepsWhatItRecorded) {
  env_.set("QUORVAN_SIMULATED_CAMERA", "1");
  const fs::path cable = tmp_ / "camera-cable";
  qt::write_file(cable, "plugged");
  env_.set("QUORVAN_SIMULATED_CAMERA_CABLE", cable.string());
  auto camera = quorvan::native_media::av_capture::avc_find_camera_device("quorvan-simulated-camera");
  ASSERT_TRUE(camera);
  rec::StartRequest req = request("screen:" + std::to_string(display_id_) + ":0");
  auto started = rec::start_multi_track_recording(req.source_id, req.source_name, true, camera->unique_id, false,
                                                  std::nullopt, false, std::nullopt, state_);
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(started->webcam_started);
  std::this_thread::sleep_for(2s);
  fs::remove(cable);
  EXPECT_TRUE(qt::eventually(
      [] {
        auto r = rec::is_multi_track_recording();
        return r && !*r;
      },
      30s))
      << "the take went on";
  auto stopped = rec::stop_multi_track_recording(state_);
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  ASSERT_TRUE(stopped->error.has_value());
  EXPECT_EQ(*stopped->error, "The camera recording stopped: the camera was disconnected");
  EXPECT_GT(stopped->webcam_frame_count, 10) << "the frames before the camera was lost are kept";
  const fs::path take = started->project_path;
  EXPECT_TRUE(fs::exists(take / "media/webcam/segments/playlist.m3u8"));
}

// A take that is being recorded is neither deleted, nor copied, nor merged, whether this process or
// another one records it; once stopped, it can be deleted.
TEST_F(RecordingFlow, ATakeBeingRecordedIsNotDeletedCopiedOrMerged) {
  struct Attempt {
    const char* what;
    std::function<std::optional<std::string>(const fs::path& take)> refusal;  // none: it went through
  };
  const fs::path copies = tmp_ / "copies";
  // A stopped take to merge the running one with.
  fs::path stopped_take;
  {
    rec::StartRequest req = request("screen:" + std::to_string(display_id_) + ":0");
    auto started = rec::start_multi_track_recording(req.source_id, req.source_name, false, std::nullopt, false,
                                                    std::nullopt, false, std::nullopt, state_);
    ASSERT_TRUE(started.has_value()) << started.error();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(rec::stop_multi_track_recording(state_).has_value());
    stopped_take = started->project_path;
  }
  const auto invoke = [](std::vector<std::string> args) -> std::optional<std::string> {
    args.insert(args.begin(), QUORVAN_INVOKE);
    auto r = qt::run_program(args, 60s);
    if (r.exit_code == 0) return std::nullopt;
    return r.out + r.err;
  };
  const std::vector<Attempt> attempts = {
      {"delete here",
       [](const fs::path& take) -> std::optional<std::string> {
         auto r = quorvan::commands::library::delete_project(take.string());
         return r ? std::nullopt : std::optional<std::string>(r.error());
       }},
      {"copy here",
       [&copies](const fs::path& take) -> std::optional<std::string> {
         auto r = quorvan::commands::library::copy_project(take.string(), (copies / "here").string());
         return r ? std::nullopt : std::optional<std::string>(r.error());
       }},
      {"delete from another process",
       [&invoke](const fs::path& take) {
         return invoke({"delete_project", "{\"projectPath\":" + json::quote(take.string()) + "}"});
       }},
      {"copy from another process",
       [&invoke, &copies](const fs::path& take) {
         return invoke({"copy_project", "{\"sourcePath\":" + json::quote(take.string()) +
                                            ",\"destPath\":" + json::quote((copies / "there").string()) + "}"});
       }},
      {"merge from another process",
       [&invoke, &stopped_take](const fs::path& take) {
         return invoke({"merge_projects", "{\"projectPaths\":[" + json::quote(stopped_take.string()) + "," +
                                              json::quote(take.string()) + "]}"});
       }},
  };
  const auto try_all = [&](const fs::path& take) {
    for (const auto& a : attempts) {
      SCOPED_TRACE(a.what);
      const auto refused = a.refusal(take);
      ASSERT_TRUE(refused.has_value()) << "went through";
      EXPECT_NE(refused->find("that is being recorded"), std::string::npos) << *refused;
      EXPECT_TRUE(fs::exists(take / "project.json"));
      EXPECT_TRUE(fs::exists(take / "media/screen/segments/init.mp4"));
    }
    EXPECT_FALSE(fs::exists(copies / "here"));
    EXPECT_FALSE(fs::exists(copies / "there"));
  };

  {
    SCOPED_TRACE("recorded by this process");
    rec::StartRequest req = request("screen:" + std::to_string(display_id_) + ":0");
    auto started = rec::start_multi_track_recording(req.source_id, req.source_name, false, std::nullopt, false,
                                                    std::nullopt, false, std::nullopt, state_);
    ASSERT_TRUE(started.has_value()) << started.error();
    const fs::path take = started->project_path;
    try_all(take);
    auto stopped = rec::stop_multi_track_recording(state_);
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_FALSE(stopped->error.has_value()) << *stopped->error;
    EXPECT_TRUE(quorvan::commands::library::delete_project(take.string()).has_value()) << "a stopped take";
    EXPECT_FALSE(fs::exists(take));
  }
  {
    SCOPED_TRACE("recorded by another process");
    const fs::path script = tmp_ / "session.txt";
    qt::write_file(script, "start_multi_track_recording {\"sourceId\":\"screen:" + std::to_string(display_id_) +
                               ":0\",\"sourceName\":\"Elsewhere\",\"webcamEnabled\":false,\"micEnabled\":false}\n"
                               "sleep 30\n"
                               "stop_multi_track_recording\n");
    const KilledTake k =
        record_until_killed(script, tmp_ / "out.txt", 0ms, "", [&](const fs::path& take) { try_all(take); });
    ASSERT_EQ(k.out.rfind("ok ", 0), 0u) << k.out;
    auto start = json::parse(k.out.substr(3, k.out.find('\n') - 3));
    ASSERT_TRUE(start.has_value());
    // Killed: no process records it any more, so it can go.
    EXPECT_TRUE(quorvan::commands::library::delete_project(qt::str(*start, "projectPath")).has_value());
  }
}

// Under load the slot grid stays full: pictures the encoder cannot take in time are dropped and
// their slots repeat the picture before, and slots that waited too long for the writer go to it as
// repeats, so the track is 60 frames a second with no hole, however busy the machine.
TEST_F(RecordingFlow, UnderLoadTheScreenTrackStaysSixtyFramesASecond) {
  const BusyPainter painter;
  for (const int busy_loops : {12, 24}) {
    SCOPED_TRACE(fmt::format("{} busy loops", busy_loops));
    rec::StartRequest req = request("screen:" + std::to_string(display_id_) + ":0");
    req.cursor_enabled = false;
    quorvan::Result<rec::MultiTrackStartResult> started = quorvan::fail("not started");
    quorvan::Result<rec::MultiTrackStopResult> stopped = quorvan::fail("not stopped");
    {
      BusyLoops load(busy_loops);
      started = rec::start_multi_track_recording(req.source_id, req.source_name, false, std::nullopt, false,
                                                 std::nullopt, false, std::nullopt, state_);
      if (started) {
        std::this_thread::sleep_for(5s);
        stopped = rec::stop_multi_track_recording(state_);
      }
    }
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    const fs::path take = started->project_path;
    const fs::path preview_file = take / "media/screen/preview.mp4";
    auto remuxed = preview::remux_segments_to_mp4((take / "media/screen/segments").string(), preview_file.string());
    ASSERT_TRUE(remuxed.has_value()) << remuxed.error();
    const Probe p = probe_video(preview_file);
    EXPECT_EQ(p.r_frame_rate, "60/1");
    expect_constant_rate(p.packet_pts);
    EXPECT_EQ(p.frames, stopped->screen_frame_count);
    expect_sixty_per_second(stopped->screen_frame_count, stopped->screen_first_timestamp_ns,
                            stopped->session_end_time_ns);
    fs::remove_all(take);
  }
}

// The stop's camera frame count is what the camera track stored: the frames of its preview.
TEST_F(RecordingFlow, TheCameraFrameCountIsTheFramesOfItsPreview) {
  env_.set("QUORVAN_SIMULATED_CAMERA", "1");
  auto camera = quorvan::native_media::av_capture::avc_find_camera_device("");
  ASSERT_TRUE(camera);
  rec::StartRequest req = request("screen:" + std::to_string(display_id_) + ":0");
  auto started = rec::start_multi_track_recording(req.source_id, req.source_name, true, camera->unique_id, false,
                                                  std::nullopt, false, std::nullopt, state_);
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(started->webcam_started);
  std::this_thread::sleep_for(2500ms);
  auto stopped = rec::stop_multi_track_recording(state_);
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  const fs::path take = started->project_path;
  const fs::path preview_file = take / "media/webcam/preview.mp4";
  auto remuxed = preview::remux_segments_to_mp4((take / "media/webcam/segments").string(), preview_file.string());
  ASSERT_TRUE(remuxed.has_value()) << remuxed.error();
  const Probe p = probe_video(preview_file);
  EXPECT_GT(stopped->webcam_frame_count, 0);
  EXPECT_EQ(p.frames, stopped->webcam_frame_count);
}

// ---------------------------------------------------------------- sound and picture in step

// A PulseAudio module loaded into the test run's server for one test, unloaded when it ends.
class PulseModule {
 public:
  explicit PulseModule(std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "load-module"});
    auto r = qt::run_program(args, 10s);
    if (r.exit_code == 0) index_ = std::strtol(r.out.c_str(), nullptr, 10);
    else why_ = r.err.empty() ? "pactl failed" : r.err;
  }
  ~PulseModule() {
    if (index_ >= 0) qt::run_program({"pactl", "unload-module", std::to_string(index_)}, 10s);
  }
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;
  bool loaded() const { return index_ >= 0; }
  const std::string& why() const { return why_; }

 private:
  long index_ = -1;
  std::string why_;
};

// Plays into a sink: silence all the time, and once asked, a short tone. It tells the host-clock
// moment the tone's first sample is played, from the stream's own latency.
class TonePlayer {
 public:
  explicit TonePlayer(const char* sink) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    int err = 0;
    pa_ = pa_simple_new(nullptr, "Quorvan sync test", PA_STREAM_PLAYBACK, sink, "tone", &spec, nullptr, &attr, &err);
    if (!pa_) {
      why_ = pa_strerror(err);
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~TonePlayer() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (pa_) pa_simple_free(pa_);
  }
  bool ok() const { return pa_ != nullptr; }
  const std::string& why() const { return why_; }
  void play_tone() { tone_asked_ = true; }
  // 0 until the tone is on its way.
  std::int64_t tone_played_at_ns() const { return played_at_ns_.load(); }

 private:
  static constexpr std::uint32_t kRate = 48000;
  void run() {
    std::vector<float> silence(kRate / 200, 0.0f);  // 5 ms
    std::vector<float> tone(kRate / 10);            // 100 ms at 1 kHz
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / kRate));
    int err = 0;
    while (running_) {
      if (tone_asked_.exchange(false)) {
        const pa_usec_t latency = pa_simple_get_latency(pa_, &err);
        played_at_ns_ = quorvan::platform::system::host_time_ns() + static_cast<std::int64_t>(latency) * 1000;
        if (pa_simple_write(pa_, tone.data(), tone.size() * sizeof(float), &err) < 0) break;
      } else if (pa_simple_write(pa_, silence.data(), silence.size() * sizeof(float), &err) < 0) {
        break;
      }
    }
  }
  pa_simple* pa_ = nullptr;
  std::string why_;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::atomic<bool> tone_asked_{false};
  std::atomic<std::int64_t> played_at_ns_{0};
};

// A window over the whole screen, black until it flashes white; the flash is on the screen when
// the server has answered a round trip after the fill.
class FlashWindow {
 public:
  FlashWindow(int width, int height) : width_(width), height_(height) {
    conn_ = xcb_connect(nullptr, nullptr);
    if (!conn_ || xcb_connection_has_error(conn_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    win_ = xcb_generate_id(conn_);
    const std::uint32_t values[2] = {screen->black_pixel, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win_, screen->root, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    gc_ = xcb_generate_id(conn_);
    const std::uint32_t white = screen->white_pixel;
    xcb_create_gc(conn_, gc_, win_, XCB_GC_FOREGROUND, &white);
    xcb_map_window(conn_, win_);
    sync();
    ok_ = true;
  }
  ~FlashWindow() {
    if (conn_) xcb_disconnect(conn_);
  }
  bool ok() const { return ok_; }
  // Fills the window white; answers the host-clock moment it was drawn (between the request and the
  // server's answer).
  std::int64_t flash() {
    const std::int64_t before = quorvan::platform::system::host_time_ns();
    const xcb_rectangle_t r{0, 0, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_)};
    xcb_poly_fill_rectangle(conn_, win_, gc_, 1, &r);
    sync();
    const std::int64_t after = quorvan::platform::system::host_time_ns();
    return before + (after - before) / 2;
  }

 private:
  void sync() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t win_ = 0;
  xcb_gcontext_t gc_ = 0;
  int width_, height_;
  bool ok_ = false;
};

// The mean brightness (0-255) of every frame of a file's picture, in presentation order.
std::vector<double> frame_brightness(const fs::path& file) {
  auto r = qt::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode",
                            "passthrough", "-vf", "scale=32:18", "-pix_fmt", "gray", "-f", "rawvideo", "-"},
                           120s);
  std::vector<double> out;
  constexpr std::size_t kFrame = 32 * 18;
  for (std::size_t at = 0; at + kFrame <= r.out.size(); at += kFrame) {
    double sum = 0;
    for (std::size_t i = 0; i < kFrame; ++i) sum += static_cast<std::uint8_t>(r.out[at + i]);
    out.push_back(sum / kFrame);
  }
  return out;
}

// A take paused once comes out the same whether it was stopped or killed and recovered: the sound in
// the screen preview the editor plays, the pause cut out of the first edit. Merged, the two keep their
// cuts one after the other, in a project named after the first.
TEST_F(RecordingFlow, APausedTakeComesOutTheSameStoppedOrRecoveredAndMergesWithItsCuts) {
  const bool mic = have_sine_microphone();
  auto script_for = [&](const char* name, bool stop) {
    const fs::path script = tmp_ / (std::string(name) + ".txt");
    qt::write_file(script, "start_multi_track_recording {\"sourceId\":\"screen:" + std::to_string(display_id_) +
                               ":0\",\"sourceName\":\"" + name + "\",\"webcamEnabled\":false,\"micEnabled\":" +
                               (mic ? "true,\"micDeviceId\":\"test_sine\"" : std::string("false")) + "}\n"
                               "sleep 2\n"
                               "pause_multi_track_recording\n"
                               "sleep 1.5\n"
                               "resume_multi_track_recording\n" +
                               (stop ? "sleep 2.5\nstop_multi_track_recording\n" : "sleep 30\n"));
    return script;
  };
  auto project_of = [](const std::string& first_line) {
    auto start = json::parse(first_line.rfind("ok ", 0) == 0 ? first_line.substr(3, first_line.find('\n') - 3) : "null");
    return start && start->is_object() ? fs::path(qt::str(*start, "projectPath")) : fs::path();
  };

  // Stopped.
  const auto ran = qt::run_program({QUORVAN_INVOKE}, 90s, script_for("Stopped", true).string());
  ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  ASSERT_EQ(ran.out.find("error "), std::string::npos) << ran.out;
  const fs::path stopped = project_of(ran.out);
  ASSERT_FALSE(stopped.empty()) << ran.out;
  // Killed after the pause, then recovered.
  const KilledTake k = record_until_killed(script_for("Killed", false), tmp_ / "killed.txt", 800ms, "seg_4.m4s");
  const fs::path killed = project_of(k.out);
  ASSERT_FALSE(killed.empty()) << k.out;
  const auto recovered = qt::run_program({QUORVAN_INVOKE, "recover_project",
                                          "{\"projectPath\":" + json::quote(killed.string()) + "}"},
                                         120s);
  ASSERT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;

  auto length = [](const std::vector<quorvan::models::Segment>& segs) {
    double t = 0;
    for (const auto& s : segs) t += s.end - s.start;
    return t;
  };
  double edits = 0;
  for (const fs::path& take : {stopped, killed}) {
    SCOPED_TRACE(take.filename().string());
    auto m = project::load_manifest(take);
    ASSERT_TRUE(m.has_value()) << m.error();
    const auto& segs = m->editing.segments;
    ASSERT_EQ(segs.size(), 2u) << "cut around the one pause";
    EXPECT_NEAR(segs[0].start, 0.0, 0.05);
    EXPECT_NEAR(segs[1].start - segs[0].end, 1.5, 0.4) << "the pause";
    EXPECT_GT(segs[0].end, 1.0);
    edits += length(segs);
    if (mic) {
      ASSERT_EQ(m->media.screen_preview, "media/screen/preview_muxed.mp4");
      auto types = qt::run_program({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                    (take / *m->media.screen_preview).string()});
      EXPECT_EQ(types.out, "video\naudio\n") << "the preview the editor plays has its sound";
    } else {
      EXPECT_EQ(m->media.screen_preview, "media/screen/preview.mp4");
    }
  }

  // Merged.
  const auto merged = qt::run_program({QUORVAN_INVOKE, "merge_projects",
                                       "{\"projectPaths\":[" + json::quote(stopped.string()) + "," +
                                           json::quote(killed.string()) + "]}"},
                                      180s);
  ASSERT_EQ(merged.exit_code, 0) << merged.out << merged.err;
  auto path = json::parse(merged.out);
  ASSERT_TRUE(path && path->is_string()) << merged.out;
  const fs::path dir = path->as_string();
  EXPECT_EQ(dir.filename().string(), stopped.filename().string() + " merged");
  auto m = project::load_manifest(dir);
  ASSERT_TRUE(m.has_value()) << m.error();
  ASSERT_EQ(m->editing.segments.size(), 4u);
  EXPECT_NEAR(length(m->editing.segments), edits, 0.05) << "the pauses stay cut";
  EXPECT_GT(m->editing.segments[3].start - m->editing.segments[2].end, 1.0);
}

// A tone played into the microphone at the moment the screen flashes white: in the finalised preview
// (both tracks remuxed, the sound muxed at its offset, as the page does after a stop) the tone
// begins within 40 ms of the first white frame. The test measures where the tone and the flash
// really happened on the host clock and compares the preview with that, so a late wake-up of the
// test itself on a busy machine does not count against the recorder.
TEST_F(RecordingFlow, ATonePlayedAtAFlashStartsWithTheFlashInThePreview) {
  PulseModule feed({"module-null-sink", "sink_name=quorvan_sync_feed", "format=float32le", "rate=48000",
                    "channels=1"});
  ASSERT_TRUE(feed.loaded()) << feed.why();
  // As the run's own test microphone: a loopback keeps the sink's chain at a low latency.
  PulseModule drain({"module-null-sink", "sink_name=quorvan_sync_drain", "format=float32le", "rate=48000",
                     "channels=1"});
  ASSERT_TRUE(drain.loaded()) << drain.why();
  PulseModule loop({"module-loopback", "source=quorvan_sync_feed.monitor", "sink=quorvan_sync_drain",
                    "latency_msec=20"});
  ASSERT_TRUE(loop.loaded()) << loop.why();
  PulseModule mic({"module-remap-source", "master=quorvan_sync_feed.monitor", "source_name=quorvan_sync_mic",
                   "channels=1"});
  ASSERT_TRUE(mic.loaded()) << mic.why();
  TonePlayer player("quorvan_sync_feed");
  ASSERT_TRUE(player.ok()) << player.why();
  // The chain takes its low latency after its first block: a short recording lets it settle.
  qt::run_program({"parec", "--device=quorvan_sync_mic", "--latency-msec=20", "--raw"}, 1500ms);
  FlashWindow screen(1920, 1080);
  ASSERT_TRUE(screen.ok());

  // An area of the screen: its encoder keeps up with the capture on a busy machine too.
  auto started = rec::start_multi_track_recording("area:" + std::to_string(display_id_) + ":0", "Sync", false,
                                                  std::nullopt, true, std::string("quorvan_sync_mic"), false,
                                                  rec::CropRect{0, 0, 640, 360}, state_);
  ASSERT_TRUE(started.has_value()) << error_of(started);
  ASSERT_TRUE(started->mic_started);
  std::this_thread::sleep_for(1500ms);
  player.play_tone();
  ASSERT_TRUE(qt::eventually([&] { return player.tone_played_at_ns() != 0; }, 5s));
  const std::int64_t tone_ns = player.tone_played_at_ns();
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(tone_ns)));
  const std::int64_t flash_ns = screen.flash();
  std::this_thread::sleep_for(1000ms);
  auto stopped = rec::stop_multi_track_recording(state_);
  ASSERT_TRUE(stopped.has_value()) << error_of(stopped);

  // Finished by the stop itself: the previews made and the microphone muxed at its offset.
  const fs::path project_dir = started->project_path;
  ASSERT_GT(stopped->mic_first_timestamp_ns, 0);
  ASSERT_GT(stopped->screen_first_timestamp_ns, 0);
  const fs::path audio = project_dir / "media/mic/preview.m4a";
  const double offset =
      static_cast<double>(stopped->mic_first_timestamp_ns - stopped->screen_first_timestamp_ns) / 1e9;
  const std::optional<std::string> muxed = (project_dir / "media/screen/preview_muxed.mp4").string();
  ASSERT_TRUE(fs::exists(*muxed)) << "the stop made no muxed preview";

  const Probe p = probe_video(*muxed);
  const auto brightness = frame_brightness(*muxed);
  ASSERT_EQ(brightness.size(), p.packet_pts.size());
  std::size_t white = 0;
  while (white < brightness.size() && brightness[white] < 128) ++white;
  ASSERT_LT(white, brightness.size()) << "no white frame";
  ASSERT_GT(white, 0u) << "white from the first frame";
  const double flash_at = p.packet_pts[white];
  // The tone's first loud sample (the windows of `onset` find it up to a window early).
  const auto sound = decode_audio(*muxed);
  const double coarse = onset(sound);
  ASSERT_GT(coarse, 0) << "no tone";
  auto first_loud = static_cast<std::size_t>(coarse * 8000);
  while (first_loud < sound.size() && std::abs(static_cast<int>(sound[first_loud])) < 4000) ++first_loud;
  const double tone_at = static_cast<double>(first_loud) / 8000;
  // Where they are in the preview against where they were on the host clock.
  const double apart_really = static_cast<double>(tone_ns - flash_ns) / 1e9;
  const double first_ns = static_cast<double>(stopped->screen_first_timestamp_ns);
  std::printf("tone %.1f ms after the first white frame in the preview, %.1f ms after the flash on the host clock "
              "(from the screen's first frame: tone %.1f ms, in the preview %.1f ms; flash %.1f ms, in the preview "
              "%.1f ms)\n",
              (tone_at - flash_at) * 1000, apart_really * 1000, (static_cast<double>(tone_ns) - first_ns) / 1e6,
              tone_at * 1000, (static_cast<double>(flash_ns) - first_ns) / 1e6, flash_at * 1000);
  // Within 40 ms: a picture shows as late as a grab takes, a sanitizer tree's the time scale times as late.
  EXPECT_NEAR(tone_at - flash_at, apart_really, 0.040 * quorvan::testing::time_scale())
      << "tone at " << tone_at << " s, first white frame at " << flash_at << " s, offset " << offset
      << " s; on the host clock the tone came " << apart_really * 1000 << " ms after the flash; "
      << fmt::format(
             "host clock from the screen's first frame: tone {:.3f} s, flash {:.3f} s, microphone's first "
             "sample {:.3f} s; tone in the microphone preview at {:.3f} s of {:.3f} s",
             static_cast<double>(tone_ns - stopped->screen_first_timestamp_ns) / 1e9,
             static_cast<double>(flash_ns - stopped->screen_first_timestamp_ns) / 1e9, offset,
             onset(decode_audio(audio)), static_cast<double>(decode_audio(audio).size()) / 8000)
      << "; brightness around the flash:" << [&] {
           std::string b;
           for (std::size_t i = white >= 8 ? white - 8 : 0; i < std::min(brightness.size(), white + 4); ++i) {
             b += fmt::format(" {:.3f}:{:.0f}", p.packet_pts[i], brightness[i]);
           }
           return b;
         }();
}

// quorvan-invoke running a session of lines (a take started, paused once and resumed, then a long
// sleep), ended by signals: its pid, where its output and log go.
struct SignalledSession {
  pid_t pid = -1;
  fs::path out, log;
  std::string lines() const { return qt::read_text(out); }
  std::size_t answered() const {
    const std::string o = lines();
    return static_cast<std::size_t>(std::count(o.begin(), o.end(), '\n'));
  }
};

SignalledSession start_session(const fs::path& dir, const std::string& script) {
  SignalledSession s;
  const fs::path in = dir / "session.txt";
  s.out = dir / "out.txt";
  s.log = dir / "log.txt";
  qt::write_file(in, script);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The stop's ffmpeg runs may take seconds to start on a busy machine: the orderly end gets longer
  // than a logout gives it (the benchmark holds it to the real bound).
  std::vector<std::string> env{"QUORVAN_LOG=info", "QUORVAN_END_BOUND_MS=20000"};
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("QUORVAN_LOG=") && !v.starts_with("QUORVAN_END_BOUND_MS=")) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = QUORVAN_INVOKE;
  char* argv[] = {program.data(), nullptr};
  if (posix_spawn(&s.pid, program.c_str(), &fa, nullptr, argv, envp.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

// The status as the shell shows it (128 + n: killed by signal n), or none when it did not end in time
// (it is killed then).
std::optional<int> end_status(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool listed_for_recovery(const fs::path& take) {
  const auto listed = qt::run_program({QUORVAN_INVOKE, "list_recoverable_projects"}, 60s);
  auto list = json::parse(listed.out);
  if (!list || !list->is_array()) return false;
  for (const auto& p : list->as_array()) {
    if (qt::str(p, "path") == take.string()) return true;
  }
  return false;
}

// A logout or Ctrl+C while quorvan-invoke records: the take, paused once, stops as a stop does (its
// playlists, previews with the sound and the pause cut) and the process ends with its usual code (the
// time it took is printed). A SIGHUP right behind the SIGTERM (as a logout sends it) changes nothing; a second
// SIGTERM during the stop ends the process at once, and the take stays recoverable.
TEST_F(RecordingFlow, ASignalToEndStopsTheTakeAsAStopDoes) {
  const bool mic = have_sine_microphone();
  struct Case {
    std::string name;
    std::vector<int> signals;  // sent together
    bool again;                // a second SIGTERM once the stop is under way
  };
  const Case cases[] = {
      {"SIGTERM", {SIGTERM}, false},  // a service manager
      {"SIGINT", {SIGINT}, false},    // Ctrl+C
      {"SIGHUP", {SIGHUP}, false},    // a closed terminal
      {"a logout's SIGTERM and SIGHUP", {SIGTERM, SIGHUP}, false},
      // Both pending at once are taken lowest number first: SIGHUP, then SIGTERM.
      {"SIGHUP, then SIGTERM", {SIGHUP, SIGTERM}, false},
      {"SIGTERM twice", {SIGTERM}, true},
  };
  const std::string stopping_line = "[Recording] The process ends: stopping the recording";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalledSession s = start_session(
        tmp_, "start_multi_track_recording {\"sourceId\":\"screen:" + std::to_string(display_id_) +
                  ":0\",\"sourceName\":\"Logout\",\"webcamEnabled\":false,\"micEnabled\":" +
                  (mic ? "true,\"micDeviceId\":\"test_sine\"" : std::string("false")) +
                  "}\nsleep 1.5\npause_multi_track_recording\nsleep 1.2\nresume_multi_track_recording\nsleep 30\n"
                  "stop_multi_track_recording\n");
    ASSERT_GT(s.pid, 0);
    // The start, the pause and the resume answered; the take records a moment more.
    ASSERT_TRUE(qt::eventually([&] { return s.answered() >= 3; }, 40s)) << s.lines();
    std::this_thread::sleep_for(1500ms);
    const std::string first = s.lines().substr(0, s.lines().find('\n'));
    ASSERT_EQ(first.rfind("ok ", 0), 0u) << s.lines();
    auto start = json::parse(first.substr(3));
    ASSERT_TRUE(start.has_value()) << first;
    const fs::path take = qt::str(*start, "projectPath");

    const auto signalled = std::chrono::steady_clock::now();
    for (int sig : c.signals) ::kill(s.pid, sig);
    std::optional<std::chrono::steady_clock::time_point> second;
    if (c.again) {
      qt::eventually([&] { return qt::read_text(s.log).find(stopping_line) != std::string::npos; }, 2s);
      second = std::chrono::steady_clock::now();
      ::kill(s.pid, SIGTERM);
    }
    const auto status = end_status(s.pid, 10s);
    const auto ended = std::chrono::steady_clock::now();
    const double took = std::chrono::duration<double>(ended - signalled).count();
    ASSERT_TRUE(status.has_value()) << "did not end";
    std::printf("%s: quorvan-invoke ended %.3f s after the signal\n", c.name.c_str(), took);
    EXPECT_NE(qt::read_text(s.log).find(stopping_line), std::string::npos) << qt::read_text(s.log);
    EXPECT_EQ(s.answered(), 3u) << "the lines behind the sleep ran: " << s.lines();
    if (c.again) {
      EXPECT_EQ(*status, 128 + SIGTERM);
      EXPECT_LT(std::chrono::duration<double>(ended - *second).count(), 0.5) << "not at once";
      EXPECT_TRUE(listed_for_recovery(take)) << "not offered for recovery";
      const auto recovered = qt::run_program(
          {QUORVAN_INVOKE, "recover_project", "{\"projectPath\":" + json::quote(take.string()) + "}"}, 120s);
      EXPECT_EQ(recovered.exit_code, 0) << recovered.out;
      continue;
    }
    EXPECT_EQ(*status, 0) << qt::read_text(s.log);
    std::vector<std::string> tracks{"screen"};
    if (mic) tracks.emplace_back("mic");
    for (const auto& track : tracks) {
      const fs::path segs = take / "media" / track / "segments";
      EXPECT_TRUE(fs::exists(segs / "playlist.m3u8")) << track;
      for (const auto& e : fs::directory_iterator(segs)) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".partial")) << e.path();
      }
    }
    EXPECT_FALSE(fs::exists(take / project::kSpaceReserveName));
    EXPECT_FALSE(listed_for_recovery(take)) << "a stopped take is not offered for recovery";
    auto manifest = project::load_manifest(take);
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_GT(manifest->recording.duration_seconds, 3.5);
    EXPECT_EQ(manifest->media.screen_preview,
              std::optional<std::string>(mic ? "media/screen/preview_muxed.mp4" : "media/screen/preview.mp4"));
    if (mic) {
      EXPECT_EQ(manifest->media.mic_preview, std::optional<std::string>("media/mic/preview.m4a"));
      EXPECT_TRUE(probe_video(take / "media/screen/preview_muxed.mp4").has_audio);
    }
    const auto& clips = manifest->editing.segments;
    ASSERT_EQ(clips.size(), 2u) << "cut around the one pause";
    EXPECT_GT(clips[1].start - clips[0].end, 1.0);
  }
}

// While no take runs a signal ends quorvan-invoke at once with the code of the lines it answered.
TEST_F(RecordingFlow, ASignalWithoutATakeEndsAtOnceWithTheUsualCode) {
  struct Case {
    std::string name, script;
    int code;
  };
  const Case cases[] = {
      {"every line answered", "is_multi_track_recording\nsleep 30\n", 0},
      {"a line failed", "no_such_command\nsleep 30\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalledSession s = start_session(tmp_, c.script);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(qt::eventually([&] { return s.answered() >= 1; }, 30s)) << s.lines();
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(s.pid, SIGTERM);
    const auto status = end_status(s.pid, 10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.code);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count(), 0.5);
    EXPECT_EQ(qt::read_text(s.log).find("stopping the recording"), std::string::npos);
  }
}

}  // namespace
