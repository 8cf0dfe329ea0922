// Recording real tracks: the simulated camera and phone, and the PulseAudio sine source as the
// microphone; every track directory is joined and checked with ffprobe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>

#include "support/env.hpp"
#include "support/media.hpp"
#include "native-media/av_capture/av_capture.hpp"
#include "native-media/av_capture/internal.hpp"
#include "native-media/pause/pause_flag.hpp"
#include "platform/devices/devices.hpp"
#include "platform/media/jpeg.hpp"
#include "platform/media/segment_files.hpp"
#include "platform/system/clock.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;
using quorvan::testing::LogCapture;
using quorvan::testing::TempDir;
namespace sys = quorvan::platform::system;

using namespace quorvan::native_media::av_capture;
using quorvan::native_media::pause::rc_exchange_paused;
using quorvan::native_media::pause::rc_is_paused;
namespace {

// A start's outcome as the number the error texts and log lines show (0: started).
template <class E>
int code(const std::expected<void, E>& s) {
  return s ? 0 : std::to_underlying(s.error());
}

// Waits for `done`, within `limit` times the run's time scale.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 8000ms) {
  auto end = std::chrono::steady_clock::now() + quorvan::testing::scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool tools_present() { return quorvan::testing::have_program("ffmpeg") && quorvan::testing::have_program("ffprobe"); }

bool sine_present() {
  for (const auto& d : quorvan::platform::devices::discover_microphones())
    if (d.unique_id == "test_sine") return true;
  return false;
}

class SimulatedDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tools_present()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    setenv("QUORVAN_SIMULATED_CAMERA", "1", 1);
    setenv("QUORVAN_SIMULATED_PHONE", "1", 1);
    rc_exchange_paused(false);
  }
  void TearDown() override {
    avc_stop_webcam();
    avc_stop_ios();
    avc_stop_webcam_preview();
    rc_exchange_paused(false);
    unsetenv("QUORVAN_SIMULATED_CAMERA");
    unsetenv("QUORVAN_SIMULATED_PHONE");
  }
  // The track's log as a test sees it. The fixture holds it, so that it goes only after TearDown
  // stopped every track (and so joined the threads that log): a test that ends at a failed assertion
  // leaves its track running until then.
  LogCapture& capture_logs() { return logs_.emplace(quorvan::native_media::av_capture::log()); }
  TempDir tmp;

 private:
  std::optional<LogCapture> logs_;
};

quorvan::testing::StreamFacts joined_facts(const std::filesystem::path& dir) {
  auto err = quorvan::testing::join_and_remux(dir, dir.parent_path() / "joined.mp4", dir.parent_path() / "remuxed.mp4");
  EXPECT_EQ(err, "");
  auto facts = quorvan::testing::probe_first_stream(dir.parent_path() / "remuxed.mp4");
  EXPECT_TRUE(facts.has_value());
  return facts.value_or(quorvan::testing::StreamFacts{});
}

std::size_t segment_count(const std::filesystem::path& dir) { return quorvan::testing::segment_files(dir).size(); }

}  // namespace

TEST_F(SimulatedDevices, CameraTrackRecordsEveryFrameIntoSegments) {
  auto dir = tmp.path() / "media" / "webcam" / "segments";
  LogCapture& logs = capture_logs();
  const std::int64_t before = sys::host_time_ns();
  ASSERT_EQ(code(avc_start_webcam_immediate("quorvan-simulated-camera", dir)), 0);
  EXPECT_EQ(code(avc_start_webcam_immediate("", dir)), -1);
  EXPECT_TRUE(avc_is_webcam_recording());
  ASSERT_TRUE(eventually([] { return avc_get_webcam_start_time_ns() != 0; }));
  std::this_thread::sleep_for(2700ms);
  const std::int64_t start = avc_get_webcam_start_time_ns();
  ASSERT_TRUE(avc_stop_webcam());
  EXPECT_FALSE(avc_is_webcam_recording());
  EXPECT_EQ(avc_get_webcam_start_time_ns(), start) << "stays readable after the stop";
  EXPECT_GE(start, before);
  EXPECT_TRUE(logs.has("[AVCapture/Immediate] Starting webcam with device: Quorvan Simulated Camera"));
  EXPECT_TRUE(logs.has("[AVCapture] Webcam warmed up - first frame received"));
  EXPECT_TRUE(logs.has_prefix("[AVCapture] Webcam stopped ("));

  ASSERT_TRUE(std::filesystem::exists(dir / "init.mp4"));
  ASSERT_TRUE(std::filesystem::exists(dir / "playlist.m3u8"));
  const auto segs = segment_count(dir);
  EXPECT_GE(segs, 2u);
  EXPECT_LE(segs, 4u);
  // Every segment is listed, each about a second long, and the target duration is the longest raised
  // to a whole number.
  auto playlist = quorvan::testing::read_text(dir / "playlist.m3u8");
  double longest = 0;
  std::size_t listed = 0;
  for (std::size_t pos = 0; (pos = playlist.find("#EXTINF:", pos)) != std::string::npos; ++pos, ++listed) {
    double d = std::strtod(playlist.c_str() + pos + 8, nullptr);
    if (listed + 1 < segs) {
      // At least the interval, cut at the next frame (later when a busy machine drops frames).
      EXPECT_GE(d, 0.999);
      EXPECT_LE(d, 1.5);
    }
    longest = std::max(longest, d);
  }
  EXPECT_EQ(listed, segs);
  EXPECT_NE(playlist.find("#EXT-X-TARGETDURATION:" + std::to_string(static_cast<int>(std::ceil(longest))) + "\n"),
            std::string::npos)
      << playlist;
  EXPECT_NE(playlist.find("seg_" + std::to_string(segs - 1) + ".m4s\n#EXT-X-ENDLIST\n"), std::string::npos);

  auto facts = joined_facts(dir);
  EXPECT_EQ(facts.codec, "h264");
  EXPECT_EQ(facts.width, 1280);
  EXPECT_EQ(facts.height, 720);
  // The joined track lasts as long as its listed segments, starts at 0 and never runs faster than
  // the camera's 30 frames a second (a busy machine may drop late frames, never add any).
  double listed_total = 0;
  for (std::size_t pos = 0; (pos = playlist.find("#EXTINF:", pos)) != std::string::npos; ++pos) {
    listed_total += std::strtod(playlist.c_str() + pos + 8, nullptr);
  }
  // Under a sanitizer the camera's frames come further apart: the tolerance, about a frame's length,
  // grows with the run's time scale.
  EXPECT_NEAR(facts.duration, listed_total, 0.05 * quorvan::testing::time_scale());
  EXPECT_NEAR(facts.start_time, 0.0, 0.001);
  EXPECT_GE(facts.frames, 10);
  EXPECT_LE(facts.frames / facts.duration, 31.5);
  EXPECT_GT(facts.duration, 1.5);
  EXPECT_LT(facts.duration, 3.5);

  // The recording camera fed the bubble's slot with its own pictures.
  auto jpeg = avc_get_preview_frame_jpeg(524288);
  ASSERT_TRUE(jpeg);
  auto img = quorvan::platform::media::decode_jpeg(jpeg->data(), jpeg->size());
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 1280);
  EXPECT_EQ(img->height, 720);
  EXPECT_FALSE(avc_get_preview_frame_jpeg(100)) << "a frame larger than the room is not handed out";
}

// The camera's segment being made is on disk fragment by fragment: what a crash would leave of it
// (the partial file as it stands) becomes, through recovery's own step, a segment that plays its
// complete fragments; and the finished track still lasts as long as its listed segments.
TEST_F(SimulatedDevices, TheCameraKeepsItsSegmentBeingMadeInFragments) {
  auto dir = tmp.path() / "cam" / "segments";
  ASSERT_EQ(code(avc_start_webcam_immediate("quorvan-simulated-camera", dir)), 0);
  const auto partial = dir / ".seg_1.m4s.partial";
  // Into the second segment, a fragment or more: seg_0 is finished, seg_1 is being made and holds a
  // complete fragment (one every 0.2 s of picture, on disk as the encoder hands it over).
  ASSERT_TRUE(eventually(
      [&] { return quorvan::platform::media::scan_fragments(quorvan::testing::read_text(partial)).fragments >= 1; },
      10000ms));
  // The crash's leftovers: init, the finished segment and the partial as it is now.
  auto crashed = tmp.path() / "crashed";
  std::filesystem::create_directories(crashed);
  std::error_code ec;
  std::filesystem::copy_file(dir / "init.mp4", crashed / "init.mp4", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::copy_file(dir / "seg_0.m4s", crashed / "seg_0.m4s", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::copy_file(partial, crashed / ".seg_1.m4s.partial", ec);
  ASSERT_FALSE(ec) << "the partial went away before it was copied: " << ec.message();
  ASSERT_TRUE(avc_stop_webcam());

  EXPECT_EQ(quorvan::platform::media::keep_complete_fragments(crashed), 1);
  ASSERT_TRUE(std::filesystem::exists(crashed / "seg_1.m4s"));
  const auto kept = joined_facts(crashed);
  EXPECT_EQ(kept.codec, "h264");
  // The first segment (a second) and at least one fragment (0.2 s) of the second.
  EXPECT_GT(kept.duration, 1.1) << kept.duration;

  const auto playlist = quorvan::testing::read_text(dir / "playlist.m3u8");
  double listed_total = 0;
  for (std::size_t pos = 0; (pos = playlist.find("#EXTINF:", pos)) != std::string::npos; ++pos) {
    listed_total += std::strtod(playlist.c_str() + pos + 8, nullptr);
  }
  const auto whole = joined_facts(dir);
  EXPECT_NEAR(whole.duration, listed_total, 0.05 * quorvan::testing::time_scale());  // as above
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".partial")) << e.path();
  }
}

TEST_F(SimulatedDevices, PausedFramesAreDroppedWhileTheTimelineRunsOn) {
  auto dir = tmp.path() / "webcam";
  ASSERT_EQ(code(avc_start_webcam_immediate("", dir)), 0);
  ASSERT_TRUE(eventually([] { return avc_get_webcam_start_time_ns() != 0; }));
  std::this_thread::sleep_for(800ms);
  rc_exchange_paused(true);
  std::this_thread::sleep_for(1200ms);
  rc_exchange_paused(false);
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(avc_stop_webcam());
  auto facts = joined_facts(dir);
  EXPECT_GT(facts.duration, 2.0);
  EXPECT_LT(facts.duration, 3.6);
  // The pause shows as one hole of about its length between two recorded frames.
  auto times = quorvan::testing::packet_times(tmp.path() / "remuxed.mp4");
  ASSERT_GE(times.size(), 2u);
  double widest = 0;
  for (std::size_t i = 1; i < times.size(); ++i) widest = std::max(widest, times[i] - times[i - 1]);
  EXPECT_GT(widest, 1.0);
  EXPECT_LT(widest, 2.0);
}

TEST_F(SimulatedDevices, AWriterStartsWithTheFirstFrameAfterAPause) {
  auto dir = tmp.path() / "webcam";
  rc_exchange_paused(true);
  ASSERT_EQ(code(avc_start_webcam_immediate("", dir)), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(avc_get_webcam_start_time_ns(), 0);
  // The bubble is fed also while paused and before the writer starts.
  ASSERT_TRUE(eventually([&] { return avc_get_preview_frame_jpeg(524288).has_value(); }));
  const std::int64_t resumed = sys::host_time_ns();
  rc_exchange_paused(false);
  ASSERT_TRUE(eventually([] { return avc_get_webcam_start_time_ns() != 0; }));
  EXPECT_GE(avc_get_webcam_start_time_ns(), resumed);
  ASSERT_TRUE(avc_stop_webcam());
}

TEST_F(SimulatedDevices, ATrackThatNeverRecordedWritesNoPlaylist) {
  auto dir = tmp.path() / "webcam";
  LogCapture& logs = capture_logs();
  rc_exchange_paused(true);
  ASSERT_EQ(code(avc_start_webcam_immediate("", dir)), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(avc_stop_webcam());
  EXPECT_EQ(avc_get_webcam_start_time_ns(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_FALSE(std::filesystem::exists(dir / "playlist.m3u8"));
  EXPECT_EQ(segment_count(dir), 0u);
  EXPECT_TRUE(logs.has("[AVCSegment] No webcam segments to write playlist"));
  EXPECT_TRUE(logs.has("[AVCapture] Webcam stopped (0 segments)"));
  EXPECT_FALSE(avc_stop_webcam());
  // The track can start again after its stop.
  rc_exchange_paused(false);
  ASSERT_EQ(code(avc_start_webcam_immediate("", (tmp.path() / "again"))), 0);
  ASSERT_TRUE(eventually([] { return avc_get_webcam_start_time_ns() != 0; }));
  ASSERT_TRUE(avc_stop_webcam());
}

TEST_F(SimulatedDevices, TheStartTimeIsTheHostClockAtTheFirstRecordedFrame) {
  sys::ManualClock clock(123'456'789);
  sys::ScopedClock use(clock);
  ASSERT_EQ(code(avc_start_webcam_immediate("", (tmp.path() / "webcam"))), 0);
  ASSERT_TRUE(eventually([] { return avc_get_webcam_start_time_ns() != 0; }));
  EXPECT_EQ(avc_get_webcam_start_time_ns(), 123'456'789);
  ASSERT_TRUE(avc_stop_webcam());
}

TEST_F(SimulatedDevices, StopsWhileFramesFlowLeaveCompleteTracks) {
  for (int round = 0; round < 4; ++round) {
    auto dir = tmp.path() / ("round" + std::to_string(round)) / "segments";
    ASSERT_EQ(code(avc_start_webcam_immediate("", dir)), 0);
    ASSERT_TRUE(eventually([] { return avc_get_webcam_start_time_ns() != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 100 * round));
    ASSERT_TRUE(avc_stop_webcam());
    EXPECT_FALSE(avc_is_webcam_recording());
    auto facts = joined_facts(dir);
    EXPECT_EQ(facts.codec, "h264") << round;
    EXPECT_GE(facts.frames, 1) << round;
  }
}

TEST_F(SimulatedDevices, PhoneTrackLearnsItsSizeFromTheFirstFrame) {
  auto dir = tmp.path() / "media" / "screen" / "segments";
  LogCapture& logs = capture_logs();
  ASSERT_EQ(code(avc_start_ios_immediate("quorvan-simulated-phone", dir)), 0);
  EXPECT_EQ(code(avc_start_ios_immediate("quorvan-simulated-phone", dir)), -1);
  EXPECT_TRUE(avc_is_ios_recording());
  EXPECT_EQ(avc_get_ios_width(), 540);
  EXPECT_EQ(avc_get_ios_height(), 1170);
  ASSERT_TRUE(eventually([] { return avc_get_ios_frame_count() > 40; }));
  ASSERT_TRUE(avc_stop_ios());
  EXPECT_FALSE(avc_is_ios_recording());
  EXPECT_GT(avc_get_ios_start_time_ns(), 0);
  EXPECT_TRUE(logs.has("[AVCapture/iOS] First frame received (540x1170), configuring writer"));
  auto facts = joined_facts(dir);
  EXPECT_EQ(facts.width, 540);
  EXPECT_EQ(facts.height, 1170);
  EXPECT_EQ(facts.frames, avc_get_ios_frame_count());
}

TEST_F(SimulatedDevices, WithoutAPhoneThePhoneTrackDoesNotStart) {
  unsetenv("QUORVAN_SIMULATED_PHONE");
  avc_refresh_ios_devices();  // as every source listing does
  EXPECT_EQ(code(avc_start_ios_immediate("quorvan-simulated-phone", tmp.path())), -3);
  EXPECT_FALSE(avc_is_ios_recording());
  EXPECT_EQ(avc_get_ios_device_count(), 0);
}

TEST_F(SimulatedDevices, PreviewEncodesJpegFramesUntilItStops) {
  LogCapture& logs = capture_logs();
  // An unknown id takes the first listed camera.
  ASSERT_EQ(code(avc_start_webcam_preview("no-such-camera")), 0);
  EXPECT_EQ(code(avc_start_webcam_preview("")), -1);
  EXPECT_TRUE(logs.has("[AVCapture] Preview already active"));
  EXPECT_TRUE(avc_is_webcam_preview_active());
  // The slot may still hold an earlier producer's frame; the preview's own are 640 × 480.
  ASSERT_TRUE(eventually([&] {
    auto jpeg = avc_get_preview_frame_jpeg(524288);
    if (!jpeg) return false;
    auto img = quorvan::platform::media::decode_jpeg(jpeg->data(), jpeg->size());
    return img && img->width == 640 && img->height == 480;
  }));
  avc_stop_webcam_preview();
  EXPECT_FALSE(avc_is_webcam_preview_active());
  EXPECT_FALSE(avc_get_preview_frame_jpeg(524288));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(avc_get_preview_frame_jpeg(524288)) << "no frame lands after the stop";
  EXPECT_TRUE(logs.has("[AVCapture] Preview stopped"));
}

class SineMicrophone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tools_present()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    if (!sine_present()) GTEST_SKIP() << "no PulseAudio server with the test_sine source";
    rc_exchange_paused(false);
  }
  void TearDown() override {
    avc_stop_microphone();
    avc_stop_mic_level_monitor();
    rc_exchange_paused(false);
  }
  // As above: the log goes after TearDown stopped the track.
  LogCapture& capture_logs() { return logs_.emplace(quorvan::native_media::av_capture::log()); }
  TempDir tmp;

 private:
  std::optional<LogCapture> logs_;
};

namespace {
double rms(const std::vector<float>& pcm, double from, double to, int rate) {
  std::size_t a = static_cast<std::size_t>(from * rate), b = std::min(pcm.size(), static_cast<std::size_t>(to * rate));
  if (b <= a) return 0;
  double sum = 0;
  for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
  return std::sqrt(sum / static_cast<double>(b - a));
}
double longest_silence(const std::vector<float>& pcm, int rate) {
  std::size_t best = 0, run = 0;
  for (float v : pcm) {
    run = std::fabs(v) < 0.01f ? run + 1 : 0;
    best = std::max(best, run);
  }
  return static_cast<double>(best) / rate;
}
}  // namespace

TEST_F(SineMicrophone, MicrophoneTrackRecordsTheSine) {
  auto dir = tmp.path() / "media" / "mic" / "segments";
  ASSERT_EQ(code(avc_start_mic_immediate("test_sine", dir)), 0);
  EXPECT_EQ(code(avc_start_mic_immediate("test_sine", dir)), -1);
  ASSERT_TRUE(eventually([] { return avc_get_microphone_start_time_ns() != 0; }));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(avc_stop_microphone());
  ASSERT_TRUE(std::filesystem::exists(dir / "playlist.m3u8"));
  auto facts = joined_facts(dir);
  EXPECT_EQ(facts.codec, "aac");
  EXPECT_EQ(facts.sample_rate, 44100);
  EXPECT_EQ(facts.channels, 1);
  // A sine source may hand its samples over in blocks of up to 2 s (PulseAudio's own does), so the
  // track may run ahead of the wall clock by that much.
  EXPECT_GT(facts.duration, 1.9);
  EXPECT_LT(facts.duration, 5.0);
  auto pcm = quorvan::testing::decode_audio(tmp.path() / "media" / "mic" / "joined.mp4", 44100);
  EXPECT_NEAR(rms(pcm, 0.1, facts.duration - 0.1, 44100), 0.35, 0.04);
  EXPECT_LT(longest_silence(pcm, 44100), 0.05);
}

TEST_F(SineMicrophone, APauseIsBridgedWithSilence) {
  auto dir = tmp.path() / "mic";
  LogCapture& logs = capture_logs();
  ASSERT_EQ(code(avc_start_mic_immediate("", dir)), 0);
  ASSERT_TRUE(eventually([] { return avc_get_microphone_start_time_ns() != 0; }));
  std::this_thread::sleep_for(1000ms);
  rc_exchange_paused(true);
  std::this_thread::sleep_for(2500ms);
  rc_exchange_paused(false);
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(avc_stop_microphone());
  EXPECT_TRUE(logs.has_prefix("[AVCAudioUtils] Audio gap detected: "));
  long gaps = -1;
  for (const auto& line : logs.lines()) {
    if (line.rfind("[AVCapture] Microphone stopped (", 0) == 0) {
      auto comma = line.find(", ");
      if (comma != std::string::npos) gaps = std::strtol(line.c_str() + comma + 2, nullptr, 10);
    }
  }
  EXPECT_GE(gaps, 1);
  auto facts = joined_facts(dir);
  EXPECT_GT(facts.duration, 4.5);
  auto pcm = quorvan::testing::decode_audio(tmp.path() / "joined.mp4", 44100);
  EXPECT_GT(longest_silence(pcm, 44100), 1.5);
  EXPECT_NEAR(rms(pcm, 0.1, 0.9, 44100), 0.35, 0.04);
}

TEST_F(SineMicrophone, LevelMonitorApproachesTheSineRms) {
  EXPECT_EQ(avc_get_mic_level(), 0.0f);
  ASSERT_EQ(code(avc_start_mic_level_monitor("test_sine")), 0);
  EXPECT_EQ(code(avc_start_mic_level_monitor("test_sine")), 0);
  EXPECT_TRUE(avc_is_mic_level_monitor_active());
  ASSERT_TRUE(eventually([] { return std::fabs(avc_get_mic_level() - 0.354f) < 0.02f; }));
  avc_stop_mic_level_monitor();
  EXPECT_FALSE(avc_is_mic_level_monitor_active());
  EXPECT_EQ(avc_get_mic_level(), 0.0f);
}

namespace {

// A PulseAudio module loaded into the test run's server for one test, unloaded when it ends.
class LoadedModule {
 public:
  explicit LoadedModule(std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "load-module"});
    auto r = quorvan::testing::run_process(args, 10);
    if (r.exit_code == 0) index_ = std::strtol(r.out.c_str(), nullptr, 10);
    else why_ = r.err;
  }
  ~LoadedModule() {
    if (index_ >= 0) quorvan::testing::run_process({"pactl", "unload-module", std::to_string(index_)}, 10);
  }
  bool loaded() const { return index_ >= 0; }
  const std::string& why() const { return why_; }

 private:
  long index_ = -1;
  std::string why_;
};

// Where the sound is on in 2 ms windows of a decoded track: the first window at or after `from`
// (seconds) whose loudness is `on`, or -1.
double first_window(const std::vector<float>& pcm, int rate, double from, bool on) {
  const std::size_t w = static_cast<std::size_t>(rate) / 500;
  for (std::size_t i = static_cast<std::size_t>(from * rate); i + w <= pcm.size(); i += w) {
    float peak = 0;
    for (std::size_t k = i; k < i + w; ++k) peak = std::max(peak, std::fabs(pcm[k]));
    if ((peak > 0.1f) == on) return static_cast<double>(i) / rate;
  }
  return -1;
}

// The start of the first quiet stretch from `from` on that lasts at least `least` seconds (a pause),
// passing over shorter ones: on a busy machine the test microphone's own chain can drop a few
// milliseconds (the bound on those is the longest-silence check's); -1 when there is none.
double first_quiet_stretch(const std::vector<float>& pcm, int rate, double from, double least) {
  for (;;) {
    const double quiet = first_window(pcm, rate, from, false);
    if (quiet < 0) return -1;
    const double loud = first_window(pcm, rate, quiet, true);
    if (loud < 0 || loud - quiet >= least) return quiet;
    from = loud;
  }
}

}  // namespace

// The microphone track keeps to the host clock: a take of 4.5 s with a pause from 1.5 s to 3 s gives
// a 4.5 s track whose silence lies where the pause was, within 20 ms, both from the run's real-time
// test microphone and from PulseAudio's own sine source, which hands its samples over seconds ahead
// of time (counted from the first sample, that track ran seconds too long and put the pause late).
TEST_F(SineMicrophone, TheTrackKeepsToTheHostClockThroughAPause) {
  LoadedModule burst({"module-sine-source", "source_name=quorvan_burst_sine", "rate=48000", "frequency=440"});
  struct Case {
    const char* source;
  };
  const Case cases[] = {{"test_sine"}, {"quorvan_burst_sine"}};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    if (std::string(c.source) == "quorvan_burst_sine" && !burst.loaded()) {
      ADD_FAILURE() << "cannot load PulseAudio's sine source: " << burst.why();
      continue;
    }
    auto dir = tmp.path() / ("clock" + std::to_string(index++)) / "segments";
    ASSERT_EQ(code(avc_start_mic_immediate(c.source, dir)), 0);
    ASSERT_TRUE(eventually([] { return avc_get_microphone_start_time_ns() != 0; }));
    const std::int64_t first = avc_get_microphone_start_time_ns();
    auto at = [first](double s) { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(first)) +
                                         std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9)); };
    std::this_thread::sleep_until(at(1.5));
    const std::int64_t pause_ns = sys::host_time_ns();
    rc_exchange_paused(true);
    std::this_thread::sleep_until(at(3.0));
    const std::int64_t resume_ns = sys::host_time_ns();
    rc_exchange_paused(false);
    std::this_thread::sleep_until(at(4.5));
    const std::int64_t stop_ns = sys::host_time_ns();
    ASSERT_TRUE(avc_stop_microphone());

    auto facts = joined_facts(dir);
    auto pcm = quorvan::testing::decode_audio(dir.parent_path() / "joined.mp4", 44100);
    const double track = static_cast<double>(pcm.size()) / 44100;
    const double paused_at = static_cast<double>(pause_ns - first) / 1e9;
    const double resumed_at = static_cast<double>(resume_ns - first) / 1e9;
    const double stopped_at = static_cast<double>(stop_ns - first) / 1e9;
    const double quiet_from = first_quiet_stretch(pcm, 44100, 0.2, 0.1);
    const double loud_again = first_window(pcm, 44100, quiet_from, true);
    EXPECT_NEAR(quiet_from, paused_at, 0.02);
    EXPECT_NEAR(loud_again, resumed_at, 0.02);
    // The stop takes what was taken before it (the last block may still be on its way).
    EXPECT_NEAR(track, stopped_at, 0.06) << "track " << track << " s, stopped " << stopped_at << " s";
    EXPECT_NEAR(rms(pcm, 0.1, paused_at - 0.05, 44100), 0.35, 0.05);
  }
}
