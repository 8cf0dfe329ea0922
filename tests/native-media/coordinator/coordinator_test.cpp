// The recording coordinator with its real tracks: screen capture of a private X server, the simulated
// camera, the PulseAudio sine source of the test run as microphone, and the input recorder. Every
// case runs in a process of its own, so the coordinator starts fresh each time. A take records for
// its time times the run's time scale (a sanitizer tree's tracks start and stop slower).
#include "native-media/coordinator/coordinator.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "display/test_windows.hpp"
#include "display/x_server.hpp"
#include "native-media/av_capture/av_capture.hpp"
#include "support/recording.hpp"
#include "native-media/input_recorder/input_recorder.hpp"
#include "native-media/pause/pause_flag.hpp"
#include "platform/display/display.hpp"
#include "platform/system/clock.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using namespace quorvan::testing;
using namespace quorvan::native_media::coordinator;
using quorvan::native_media::av_capture::avc_find_camera_device;
using quorvan::native_media::av_capture::avc_find_ios_device;
using quorvan::native_media::av_capture::avc_find_microphone_device;
using quorvan::native_media::av_capture::avc_is_microphone_recording;
using quorvan::native_media::input_recorder::ir_is_recording;
using quorvan::native_media::pause::rc_is_paused;
using namespace std::chrono_literals;

namespace {

struct Dirs {
  TempDir tmp;
  fs::path screen = tmp.path() / "media/screen/segments";
  fs::path webcam = tmp.path() / "media/webcam/segments";
  fs::path mic = tmp.path() / "media/mic/segments";
  fs::path cursor = tmp.path() / "cursor";
  std::string screen_s = screen.string(), webcam_s = webcam.string(), mic_s = mic.string(), cursor_s = cursor.string();
};

std::size_t segment_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("seg_", 0) == 0 && name.size() > 8 && name.substr(name.size() - 4) == ".m4s") ++n;
  }
  return n;
}

// Frames of the joined track (init.mp4 + segments), counted by ffprobe.
long joined_frame_count(const fs::path& dir) {
  const fs::path joined = dir.parent_path() / "joined.mp4";
  {
    std::ofstream out(joined, std::ios::binary);
    out << read_text(dir / "init.mp4");
    for (int i = 0;; ++i) {
      const fs::path seg = dir / ("seg_" + std::to_string(i) + ".m4s");
      if (!fs::exists(seg)) break;
      out << read_text(seg);
    }
  }
  auto r = run_program({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", joined.string()});
  if (r.exit_code != 0) return -1;
  return std::strtol(r.out.c_str(), nullptr, 10);
}

class Coordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    X_TEST_SETUP();
    auto displays = quorvan::platform::display::list_displays();
    ASSERT_TRUE(displays && !displays->empty());
    display_id_ = displays->front().id;
  }

  StartConfig screen_config(Dirs& d) const {
    StartConfig c;
    c.source_type = "screen";
    c.source_id = display_id_;
    c.screen_segments_dir = d.screen_s.c_str();
    c.cursor_enabled = true;
    c.cursor_dir = d.cursor_s.c_str();
    return c;
  }

  static bool have_sine_microphone() {
    auto info = avc_find_microphone_device("test_sine");
    return info && info->unique_id == "test_sine";
  }

  std::uint32_t display_id_ = 0;
};

TEST_F(Coordinator, RefusalsWithoutARecording) {
  auto stop = rc_stop_all();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), "No recording in progress");
  EXPECT_EQ(rc_pause().error(), PauseError::NoRecording);
  EXPECT_EQ(rc_resume().error(), PauseError::NoRecording);
  EXPECT_FALSE(rc_is_paused());
  EXPECT_FALSE(rc_is_recording());
  EXPECT_EQ(rc_get_elapsed_time(), 0.0);
  EXPECT_EQ(rc_get_paused_interval_count(), 0);
  const PausedInterval outside = rc_get_paused_interval(0);
  EXPECT_EQ(outside.start, 0);
  EXPECT_EQ(outside.end, 0);
  EXPECT_EQ(rc_get_paused_interval(-1).start, 0);
  EXPECT_TRUE(rc_get_paused_intervals().empty());

  StartConfig no_dir;
  no_dir.source_type = "screen";
  auto res = rc_start_all(no_dir);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "Invalid configuration");
}

TEST_F(Coordinator, AMainTrackThatFailsFailsTheStartAndStartsNothingElse) {
  Dirs d;
  StartConfig c = screen_config(d);
  c.source_type = "foo";
  c.mic_enabled = true;
  c.mic_segments_dir = d.mic_s.c_str();
  auto res = rc_start_all(c);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "Failed to start screen recording (error: -3): There is no source of the type \"foo\"");
  EXPECT_FALSE(rc_is_recording());
  EXPECT_FALSE(avc_is_microphone_recording());
  EXPECT_EQ(rc_get_paused_interval_count(), 0);
  EXPECT_EQ(rc_pause().error(), PauseError::NoRecording);
  // Nothing was started, so the coordinator is idle and a real start works.
  c.source_type = "screen";
  c.mic_enabled = false;
  res = rc_start_all(c);
  ASSERT_TRUE(res) << res.error();
  EXPECT_TRUE(rc_stop_all());
}

TEST_F(Coordinator, AllTracksWithAPauseGiveTheirFirstTimestampsAndTheInterval) {
  setenv("QUORVAN_SIMULATED_CAMERA", "1", 1);
  if (!have_sine_microphone()) GTEST_SKIP() << "no PulseAudio sine source (scripts/test starts one)";
  auto camera = avc_find_camera_device("");
  ASSERT_TRUE(camera);
  Dirs d;
  StartConfig c = screen_config(d);
  c.webcam_enabled = true;
  c.webcam_device_id = camera->unique_id;
  c.webcam_segments_dir = d.webcam_s.c_str();
  c.mic_enabled = true;
  c.mic_device_id = "test_sine";
  c.mic_segments_dir = d.mic_s.c_str();
  auto res = rc_start_all(c);
  ASSERT_TRUE(res) << res.error();
  EXPECT_TRUE(res->main_track_started);
  EXPECT_TRUE(res->webcam_started);
  EXPECT_TRUE(res->mic_started);
  EXPECT_TRUE(res->cursor_started);
  EXPECT_GT(res->session_start_ns, 0);
  EXPECT_EQ(res->recording_scale, 1.0);
  EXPECT_EQ(res->original_width, 1920);
  EXPECT_EQ(res->original_height, 1080);
  EXPECT_TRUE(rc_is_recording());

  std::this_thread::sleep_for(scaled(1s));
  ASSERT_TRUE(rc_pause());
  EXPECT_TRUE(rc_is_paused());
  EXPECT_EQ(rc_pause().error(), PauseError::AlreadyPaused);
  const double at_pause = rc_get_elapsed_time();
  std::this_thread::sleep_for(scaled(1s));
  EXPECT_EQ(rc_get_elapsed_time(), at_pause) << "the recorded time stands still during a pause";
  // A start while recording is refused and touches neither the tracks nor the pause.
  auto second = rc_start_all(c);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Recording already in progress");
  EXPECT_TRUE(rc_is_paused());
  ASSERT_TRUE(rc_resume());
  EXPECT_FALSE(rc_is_paused());
  EXPECT_EQ(rc_resume().error(), PauseError::NotPaused);
  std::this_thread::sleep_for(scaled(1s));
  const double before_stop = rc_get_elapsed_time();

  auto stop = rc_stop_all();
  const std::int64_t stopped_ns = quorvan::platform::system::host_time_ns();
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_FALSE(rc_is_recording());
  EXPECT_EQ(stop->session_start_ns, res->session_start_ns);
  EXPECT_GT(stop->session_end_ns, stop->session_start_ns);
  for (std::int64_t first : {stop->main_first_ns, stop->webcam_first_ns, stop->mic_first_ns, stop->cursor_first_ns}) {
    EXPECT_GE(first, stop->session_start_ns);
    EXPECT_LT(first, stop->session_end_ns);
  }
  // The answer counts the frames each picture track holds: what its preview will show, and for the
  // screen one per 1/60 s from its first frame on.
  EXPECT_GT(stop->webcam_frame_count, 0);
  EXPECT_EQ(joined_frame_count(d.webcam_s), stop->webcam_frame_count);
  EXPECT_EQ(joined_frame_count(d.screen), stop->main_frame_count);
  const double slots = static_cast<double>(stop->session_end_ns - stop->main_first_ns) / 1e9 * 60;
  EXPECT_GE(static_cast<double>(stop->main_frame_count), slots - 40);  // a busy encoder's queue is let go
  // The other tracks stop first, within a quarter of a second; a sanitizer tree's writers take longer
  // to finish, and there the track is only held to one frame a slot until the stop's end.
  if (time_scale() == 1) {
    EXPECT_LE(static_cast<double>(stop->main_frame_count), slots + 15);
  }
  EXPECT_LE(static_cast<double>(stop->main_frame_count),
            static_cast<double>(stopped_ns - stop->main_first_ns) / 1e9 * 60 + 1);
  // The duration runs from the earliest first timestamp and includes the pause.
  std::int64_t earliest = stop->main_first_ns;
  for (std::int64_t f : {stop->webcam_first_ns, stop->mic_first_ns, stop->cursor_first_ns}) earliest = std::min(earliest, f);
  EXPECT_DOUBLE_EQ(stop->duration_seconds, static_cast<double>(stop->session_end_ns - earliest) / 1e9);
  EXPECT_GE(stop->duration_seconds, 2.9);

  ASSERT_EQ(rc_get_paused_interval_count(), 1);
  auto [ps, pe] = rc_get_paused_interval(0);
  EXPECT_GT(ps, stop->session_start_ns);
  EXPECT_GE(pe - ps, 1'000'000'000);
  EXPECT_LT(pe, stop->session_end_ns);
  // The elapsed time leaves the pause out (it was read before the stop's end time was taken).
  EXPECT_LE(before_stop, static_cast<double>(stop->session_end_ns - stop->session_start_ns - (pe - ps)) / 1e9);
  EXPECT_GE(before_stop, 2.0);
  const PausedInterval past = rc_get_paused_interval(1);
  EXPECT_EQ(past.start, 0);
  EXPECT_EQ(past.end, 0);

  for (const fs::path& dir : {d.screen, d.webcam, d.mic}) {
    SCOPED_TRACE(dir.string());
    EXPECT_TRUE(fs::exists(dir / "init.mp4"));
    EXPECT_GT(segment_files(dir), 0u);
    EXPECT_TRUE(fs::exists(dir / "playlist.m3u8"));
  }
  for (const char* f : {"mousemoves.json", "mouseclicks.json", "keystrokes.json", "recording_bounds.json", "cursors.json"}) {
    EXPECT_TRUE(fs::exists(d.cursor / f)) << f;
  }
  // The display's bounds, as the cursor sampling got them.
  auto bounds = read_json(d.cursor / "recording_bounds.json");
  ASSERT_TRUE(bounds);
  EXPECT_EQ(num(*bounds, "x"), 0);
  EXPECT_EQ(num(*bounds, "y"), 0);
  EXPECT_EQ(num(*bounds, "width"), 1920);
  EXPECT_EQ(num(*bounds, "height"), 1080);
}

TEST_F(Coordinator, StopWhilePausedClosesThePauseAtTheStop) {
  Dirs d;
  StartConfig c = screen_config(d);
  auto res = rc_start_all(c);
  ASSERT_TRUE(res) << res.error();
  std::this_thread::sleep_for(scaled(300ms));
  ASSERT_TRUE(rc_pause());
  std::this_thread::sleep_for(scaled(300ms));
  auto stop = rc_stop_all();
  ASSERT_TRUE(stop);
  EXPECT_FALSE(rc_is_paused());
  ASSERT_EQ(rc_get_paused_interval_count(), 1);
  auto [ps, pe] = rc_get_paused_interval(0);
  EXPECT_EQ(pe, stop->session_end_ns);
  EXPECT_GE(pe - ps, 300'000'000);
  // The next recording starts unpaused with an empty pause list.
  res = rc_start_all(c);
  ASSERT_TRUE(res) << res.error();
  EXPECT_FALSE(rc_is_paused());
  EXPECT_EQ(rc_get_paused_interval_count(), 0);
  ASSERT_TRUE(rc_stop_all());
}

TEST_F(Coordinator, OverlappingStartsNeverBothRecord) {
  Dirs a, b;
  StartConfig ca = screen_config(a), cb = screen_config(b);
  std::atomic<bool> go{false};
  std::optional<quorvan::Result<StartResult>> ra, rb;
  std::thread ta([&] {
    while (!go) std::this_thread::yield();
    ra = rc_start_all(ca);
  });
  std::thread tb([&] {
    while (!go) std::this_thread::yield();
    rb = rc_start_all(cb);
  });
  go = true;
  ta.join();
  tb.join();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->has_value() + rb->has_value(), 1);
  const auto& refused = ra->has_value() ? *rb : *ra;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Recording already in progress");
  std::this_thread::sleep_for(scaled(500ms));
  auto stop = rc_stop_all();
  ASSERT_TRUE(stop);
  EXPECT_GT(stop->main_frame_count, 0);
  EXPECT_FALSE(rc_stop_all());
  // Only the start that won wrote a track.
  const fs::path& loser = ra->has_value() ? b.screen : a.screen;
  EXPECT_FALSE(fs::exists(loser / "init.mp4"));
}

TEST_F(Coordinator, PauseAndResumeRacingTheStopKeepTheBookkeepingWhole) {
  Dirs d;
  StartConfig c = screen_config(d);
  c.cursor_enabled = false;
  auto res = rc_start_all(c);
  ASSERT_TRUE(res) << res.error();
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    while (!done) {
      rc_pause();
      std::this_thread::sleep_for(1ms);
      rc_resume();
      (void)rc_get_elapsed_time();
    }
  });
  std::this_thread::sleep_for(scaled(400ms));
  auto stop = rc_stop_all();
  done = true;
  toggler.join();
  ASSERT_TRUE(stop);
  EXPECT_FALSE(rc_is_paused()) << "a pause after the stop must not stick";
  EXPECT_EQ(rc_pause().error(), PauseError::NoRecording);
  const int n = rc_get_paused_interval_count();
  EXPECT_GT(n, 0);
  std::int64_t last_end = stop->session_start_ns;
  for (int i = 0; i < n; ++i) {
    auto [s, e] = rc_get_paused_interval(i);
    EXPECT_GE(s, last_end) << i;
    EXPECT_GT(e, s) << i;
    last_end = e;
  }
  EXPECT_LE(last_end, stop->session_end_ns);
}

TEST_F(Coordinator, ACameraThatCannotStartLeavesTheRecordingRunning) {
  unsetenv("QUORVAN_SIMULATED_CAMERA");
  if (avc_find_camera_device("")) GTEST_SKIP() << "this machine has a camera";
  Dirs d;
  StartConfig c = screen_config(d);
  c.webcam_enabled = true;
  c.webcam_segments_dir = d.webcam_s.c_str();
  auto res = rc_start_all(c);
  ASSERT_TRUE(res) << res.error();
  EXPECT_TRUE(res->main_track_started);
  EXPECT_FALSE(res->webcam_started);
  std::this_thread::sleep_for(scaled(300ms));
  auto stop = rc_stop_all();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->webcam_first_ns, 0);
  EXPECT_GT(stop->main_first_ns, 0);
}

TEST_F(Coordinator, APhoneMainTrackNeverStartsTheCursorRecording) {
  setenv("QUORVAN_SIMULATED_PHONE", "1", 1);
  auto phone = avc_find_ios_device("");
  ASSERT_TRUE(phone);
  Dirs d;
  StartConfig c = screen_config(d);
  c.source_type = "iphone";
  c.source_id = 0;
  c.ios_device_id = phone->unique_id;
  auto res = rc_start_all(c);
  ASSERT_TRUE(res) << res.error();
  EXPECT_TRUE(res->main_track_started);
  EXPECT_FALSE(res->cursor_started) << "cursor_enabled is set, but a phone has no pointer";
  EXPECT_FALSE(ir_is_recording());
  EXPECT_EQ(res->recording_scale, 1.0);
  EXPECT_EQ(res->original_width, 540);
  EXPECT_EQ(res->original_height, 1170);
  std::this_thread::sleep_for(scaled(500ms));
  auto stop = rc_stop_all();
  ASSERT_TRUE(stop);
  EXPECT_GT(stop->main_first_ns, 0);
  EXPECT_GT(stop->main_frame_count, 0);
  EXPECT_EQ(stop->cursor_first_ns, 0);
  EXPECT_FALSE(fs::exists(d.cursor / "mousemoves.json"));
  EXPECT_TRUE(fs::exists(d.screen / "playlist.m3u8"));
}

TEST_F(Coordinator, AWindowSourceFollowsTheMainDisplayWithTheWindowsArea) {
  TestWindows wins({"title=Recorded,x=200,y=150,w=640,h=480,color=2060c0"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  Dirs d;
  StartConfig c = screen_config(d);
  c.source_type = "window";
  c.source_id = wins.id(0);
  auto res = rc_start_all(c);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->original_width, 640);
  EXPECT_EQ(res->original_height, 480);
  std::this_thread::sleep_for(scaled(300ms));
  auto stop = rc_stop_all();
  ASSERT_TRUE(stop);
  auto bounds = read_json(d.cursor / "recording_bounds.json");
  ASSERT_TRUE(bounds);
  EXPECT_EQ(num(*bounds, "x"), 200);
  EXPECT_EQ(num(*bounds, "y"), 1080 - 150 - 480);
  EXPECT_EQ(num(*bounds, "width"), 640);
  EXPECT_EQ(num(*bounds, "height"), 480);
}

TEST_F(Coordinator, AStreamThatEndsWithAnErrorKeepsItsTake) {
  auto wins = std::make_unique<TestWindows>(std::vector<std::string>{"title=Closing,x=100,y=100,w=320,h=240,color=c03020"});
  ASSERT_TRUE(wins->ok()) << wins->error();
  Dirs d;
  StartConfig c = screen_config(d);
  c.source_type = "window";
  c.source_id = wins->id(0);
  auto res = rc_start_all(c);
  ASSERT_TRUE(res) << res.error();
  std::this_thread::sleep_for(scaled(1500ms));
  wins.reset();  // the window goes away: its stream ends with an error
  std::this_thread::sleep_for(scaled(500ms));
  auto stop = rc_stop_all();
  ASSERT_TRUE(stop);
  EXPECT_GT(stop->main_first_ns, 0) << "the frames written before the error are the take";
  EXPECT_GT(stop->main_frame_count, 0);
  EXPECT_TRUE(fs::exists(d.screen / "init.mp4"));
  EXPECT_GT(segment_files(d.screen), 0u);
  EXPECT_TRUE(fs::exists(d.screen / "playlist.m3u8")) << "the stop still writes the playlist";
  const long frames = joined_frame_count(d.screen);
  EXPECT_GT(frames, 0);
  EXPECT_EQ(frames, stop->main_frame_count);
}

}  // namespace
