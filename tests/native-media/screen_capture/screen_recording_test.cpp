// Real screen recordings of a private X server through the real writer, checked with ffmpeg and
// ffprobe: the segments join into H.264 at one frame every 1/60 s, with the recorded pixels.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "display/test_windows.hpp"
#include "display/x_server.hpp"
#include "support/media.hpp"
#include "native-media/pause/pause_flag.hpp"
#include "native-media/screen_capture/internal.hpp"
#include "native-media/screen_capture/screen_capture.hpp"
#include "platform/capture/capture.hpp"
#include "platform/display/display.hpp"

namespace sc = quorvan::native_media::screen_capture;
namespace display = quorvan::platform::display;
namespace fs = std::filesystem;
using quorvan::testing::TempDir;
using quorvan::testing::TestWindows;
using namespace std::chrono_literals;

using quorvan::native_media::pause::rc_exchange_paused;
using quorvan::native_media::pause::rc_is_paused;
using namespace quorvan::native_media::screen_capture;
namespace {

// The start's outcome as the number its error texts show (0: started).
int code(const sc::Status& s) { return s ? 0 : std::to_underlying(s.error()); }

struct Rgb {
  int r, g, b;
};

// One decoded frame of a file as RGB, or empty.
std::vector<std::uint8_t> frame_rgb(const fs::path& file, int index, const fs::path& scratch) {
  const fs::path raw = scratch / ("frame" + std::to_string(index) + ".rgb");
  auto r = quorvan::testing::run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-vf",
                                       "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f",
                                       "rawvideo", "-pix_fmt", "rgb24", raw.string()},
                                      60);
  if (r.exit_code != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t main_display_id() {
  auto ds = display::list_displays();
  return ds && !ds->empty() ? ds->front().id : 0;
}

struct Recorded {
  std::string error;  // empty: the checks below may run
  quorvan::testing::StreamFacts facts;
  std::vector<double> times;
  fs::path file;
};

// Joins the track, remuxes it, and reads what ffprobe says.
Recorded examine(const fs::path& segments, const fs::path& scratch) {
  Recorded r;
  r.file = scratch / "remuxed.mp4";
  r.error = quorvan::testing::join_and_remux(segments, scratch / "joined.mp4", r.file);
  if (!r.error.empty()) return r;
  auto facts = quorvan::testing::probe_first_stream(r.file);
  if (!facts) {
    r.error = "ffprobe cannot read the track";
    return r;
  }
  r.facts = *facts;
  r.times = quorvan::testing::packet_times(r.file);
  return r;
}

// Every frame sits on the 1/60 s grid, one per slot; every slot between the first and the last frame
// has its frame unless the writer fell so far behind that frames were dropped.
void expect_constant_60(const std::vector<double>& times, std::int64_t dropped) {
  ASSERT_GT(times.size(), 2u);
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::vector<long long> slots;
  for (double t : sorted) {
    const double k = t * 60;
    EXPECT_NEAR(k, std::round(k), 0.05) << "a frame off the grid at " << t;
    slots.push_back(std::llround(k));
  }
  long long holes = 0;
  for (std::size_t i = 1; i < slots.size(); ++i) {
    EXPECT_GT(slots[i], slots[i - 1]) << "two frames in one slot at " << sorted[i];
    holes += slots[i] - slots[i - 1] - 1;
  }
  if (dropped == 0) {
    std::string list;
    for (std::size_t i = 1; i < slots.size(); ++i) {
      if (slots[i] - slots[i - 1] > 1) list += std::to_string(slots[i - 1]) + "->" + std::to_string(slots[i]) + " ";
    }
    EXPECT_EQ(holes, 0) << "empty slots without a dropped frame: " << list;
  }
  // Never faster than 60 a second, and (even when frames were dropped) most slots are there.
  const long long span = slots.back() - slots.front() + 1;
  EXPECT_EQ(static_cast<long long>(slots.size()) + holes, span);
  EXPECT_GT(static_cast<double>(slots.size()), 0.5 * static_cast<double>(span));
}

// The colour a pixel shows, roughly (the picture went through 4:2:0 and back).
bool shows(const std::vector<std::uint8_t>& rgb, int width, int x, int y, Rgb c) {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  if (i + 2 >= rgb.size()) return false;
  return std::abs(rgb[i] - c.r) < 60 && std::abs(rgb[i + 1] - c.g) < 60 && std::abs(rgb[i + 2] - c.b) < 60;
}

class ScreenRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& x = quorvan::testing::PrivateXServer::instance();
    if (!x.running()) GTEST_SKIP() << x.error();
    if (!quorvan::testing::have_program("ffmpeg") || !quorvan::testing::have_program("ffprobe")) {
      GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
    rc_exchange_paused(false);
  }
  void TearDown() override {
    if (sc_is_recording()) sc_stop_recording();
    rc_exchange_paused(false);
  }
  fs::path segments() const { return dir_.path() / "media" / "screen" / "segments"; }
  TempDir dir_;
};

}  // namespace

TEST_F(ScreenRecording, ADisplayWithAPauseBecomesOneFrameEverySixtiethOfASecond) {
  TestWindows wins({"title=Red,x=100,y=100,w=400,h=300,color=ff0000"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  ASSERT_EQ(code(sc_start_recording_immediate("screen", main_display_id(), segments().c_str(), 0, 0, 0, 0)), 0);
  EXPECT_EQ(sc_get_original_width(), 1920);
  EXPECT_EQ(sc_get_original_height(), 1080);
  EXPECT_EQ(sc_get_recording_scale(), 1.0);
  // A second of changing picture, half a second paused, then a still picture.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(wins.command(i % 2 ? "color 0 ff0000" : "color 0 ff0010")) << wins.error();
    std::this_thread::sleep_for(50ms);
  }
  rc_exchange_paused(true);
  ASSERT_TRUE(wins.command("color 0 0000ff")) << wins.error();  // not recorded: paused
  std::this_thread::sleep_for(500ms);
  rc_exchange_paused(false);
  ASSERT_TRUE(wins.command("color 0 00ff00")) << wins.error();
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(sc_stop_recording());

  EXPECT_GT(sc_get_start_time_ns(), 0);
  const auto counters = sc::track_counters();
  // The pause alone is about 30 repeated slots.
  EXPECT_GT(counters.repeated, 20);
  EXPECT_TRUE(fs::exists(segments() / "playlist.m3u8"));

  Recorded rec = examine(segments(), dir_.path());
  ASSERT_EQ(rec.error, "");
  EXPECT_EQ(rec.facts.codec, "h264");
  EXPECT_EQ(rec.facts.width, 1920);
  EXPECT_EQ(rec.facts.height, 1080);
  // Every appended frame is in the file: about 2.2 s of them.
  EXPECT_EQ(rec.facts.frames, sc_get_frame_count());
  EXPECT_LT(rec.facts.frames, 200);
  expect_constant_60(rec.times, sc::track_counters().dropped);

  // The picture: red at first, never the blue of the pause, green at the end.
  auto first = frame_rgb(rec.file, 5, dir_.path());
  EXPECT_TRUE(shows(first, 1920, 300, 250, {255, 0, 0}));
  EXPECT_TRUE(shows(first, 1920, 10, 10, {0, 0, 0}));
  auto last = frame_rgb(rec.file, static_cast<int>(rec.facts.frames) - 2, dir_.path());
  EXPECT_TRUE(shows(last, 1920, 300, 250, {0, 255, 0}));
}

TEST_F(ScreenRecording, AnAreaOfOddSizeIsRecordedEven) {
  TestWindows wins({"title=Orange,x=100,y=50,w=700,h=500,color=ffaa00"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  // The area's display number is the one the source list gives for the display ("area:" + that of "screen:").
  ASSERT_GT(sc_get_sources_count(), 0);
  auto first = sc_get_source_at_index(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->is_display);
  ASSERT_EQ(code(sc_start_recording_immediate("area", first->id, segments().c_str(), 101, 51, 641, 481)), 0);
  EXPECT_EQ(sc_get_original_width(), 640);
  EXPECT_EQ(sc_get_original_height(), 480);
  EXPECT_EQ(sc_get_source_origin_x(), 101);
  EXPECT_EQ(sc_get_source_origin_y(), 1080 - 51 - 480);
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(sc_stop_recording());
  Recorded rec = examine(segments(), dir_.path());
  ASSERT_EQ(rec.error, "");
  EXPECT_EQ(rec.facts.width, 640);
  EXPECT_EQ(rec.facts.height, 480);
  // A still picture: the repeater made up nearly every frame.
  EXPECT_GT(sc::track_counters().repeated, rec.facts.frames / 2);
  expect_constant_60(rec.times, sc::track_counters().dropped);
  auto rgb = frame_rgb(rec.file, 10, dir_.path());
  EXPECT_TRUE(shows(rgb, 640, 320, 240, {255, 170, 0}));
}

TEST_F(ScreenRecording, AWindowIsRecordedFromItsOwnPixels) {
  if (!quorvan::platform::capture::captures_window_pixels()) GTEST_SKIP() << "the server has no Composite";
  TestWindows wins({"title=Mine,class=Editor,x=200,y=150,w=401,h=301,color=aa00aa",
                    "title=Cover,x=350,y=250,w=300,h=300,color=00aa00"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  ASSERT_GT(sc_get_sources_count(), 0);
  ASSERT_EQ(code(sc_start_recording_immediate("window", wins.id(0), segments().c_str(), 0, 0, 0, 0)), 0);
  EXPECT_EQ(sc_get_original_width(), 400);
  EXPECT_EQ(sc_get_original_height(), 300);
  EXPECT_EQ(sc_get_source_origin_x(), 200);
  EXPECT_EQ(sc_get_source_origin_y(), 1080 - 150 - 301);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(sc_stop_recording());
  Recorded rec = examine(segments(), dir_.path());
  ASSERT_EQ(rec.error, "");
  EXPECT_EQ(rec.facts.width, 400);
  EXPECT_EQ(rec.facts.height, 300);
  expect_constant_60(rec.times, sc::track_counters().dropped);
  // The window over it is not in the picture.
  auto rgb = frame_rgb(rec.file, 10, dir_.path());
  EXPECT_TRUE(shows(rgb, 400, 300, 200, {170, 0, 170}));
}
