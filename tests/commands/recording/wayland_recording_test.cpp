// Recordings through the recording commands on a Wayland session: a real headless sway with the
// desktop portal sharing its output through PipeWire, a client painting known colours, ffmpeg and
// ffprobe for the previews. And the choice of backend: the portal's under WAYLAND_DISPLAY, X11 when
// QUORVAN_CAPTURE_BACKEND says so. And the desktop's services failing: PipeWire or the portal
// killed before or during a take, and a portal that shares another display than the one asked for.
#include "commands/recording.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "commands/preview.hpp"
#include "commands/settings.hpp"
#include "support/recording.hpp"
#include "platform/display/display.hpp"
#include "platform/system/clock.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/wayland_session.hpp"

namespace rec = quorvan::commands::recording;
namespace preview = quorvan::commands::preview;
namespace core = quorvan::core;
namespace qt = quorvan::testing;
namespace fs = std::filesystem;
using quorvan::testing::ScopedEnv;
using quorvan::testing::WaylandSessionTest;
using namespace std::chrono_literals;

namespace {

struct Picture {
  int width = 0, height = 0;
  std::string rgb;
  std::uint32_t at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return (std::uint32_t(static_cast<std::uint8_t>(rgb[i])) << 16) |
           (std::uint32_t(static_cast<std::uint8_t>(rgb[i + 1])) << 8) | static_cast<std::uint8_t>(rgb[i + 2]);
  }
};

bool near_colour(std::uint32_t a, std::uint32_t b) {
  for (int s = 0; s < 24; s += 8) {
    if (std::abs(static_cast<int>((a >> s) & 0xff) - static_cast<int>((b >> s) & 0xff)) > 24) return false;
  }
  return true;
}

// Frame n of a video as RGB.
std::optional<Picture> frame_of(const fs::path& video, int n, int width, int height) {
  auto r = qt::run_program({"ffmpeg", "-v", "error", "-i", video.string(), "-vf", "select=eq(n\\," + std::to_string(n) + ")",
                            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                           30s);
  if (r.exit_code != 0 || r.out.size() != static_cast<std::size_t>(width) * height * 3) return std::nullopt;
  return Picture{width, height, r.out};
}

std::vector<double> packet_times(const fs::path& video) {
  auto pk = qt::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                             "-of", "csv=p=0", video.string()},
                            30s);
  std::vector<double> pts;
  std::istringstream lines(pk.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) pts.push_back(std::strtod(line.c_str(), nullptr));
  }
  std::sort(pts.begin(), pts.end());
  return pts;
}

class WaylandRecording : public WaylandSessionTest {
 protected:
  void SetUp() override {
    if (!qt::have_program("ffprobe")) GTEST_SKIP() << "needs ffmpeg";
    const char* x = std::getenv("DISPLAY");
    x_display_ = x ? x : "";
    WaylandSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    session().export_environment();
    home_ = quorvan::testing::make_temp_dir("wayland-home");
    env_.set("HOME", home_.string());
    env_.unset("XDG_CONFIG_HOME");
    env_.unset("XDG_VIDEOS_DIR");
    env_.set("QUORVAN_PORTAL_TIMEOUT_MS", "20000");
    ASSERT_TRUE(session().start_client({})) << session().error();
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
    WaylandSessionTest::TearDown();
  }

  // Records `seconds` while the client paints again now and then (the compositor sends pictures
  // only when the output changes; the repeater fills the slots between).
  std::optional<std::pair<rec::MultiTrackStartResult, rec::MultiTrackStopResult>> record(
      const std::string& source_id, std::optional<rec::CropRect> crop, std::chrono::milliseconds length) {
    std::atomic<bool> done{false};
    std::thread changes([&] {
      while (!done) {
        session().swaymsg({"fullscreen", "toggle"});
        std::this_thread::sleep_for(300ms);
      }
    });
    auto started = rec::start_multi_track_recording(source_id, std::string("Wayland Test"), false, std::nullopt, false,
                                                    std::nullopt, true, crop, state_);
    if (started) std::this_thread::sleep_for(length);
    auto stopped = started ? rec::stop_multi_track_recording(state_) : decltype(rec::stop_multi_track_recording(state_)){};
    done = true;
    changes.join();
    EXPECT_TRUE(started) << started.error();
    if (!started) return std::nullopt;
    EXPECT_TRUE(stopped) << stopped.error();
    if (!stopped) return std::nullopt;
    return std::make_pair(*started, *stopped);
  }

  std::string x_display_;
  fs::path home_;
  ScopedEnv env_;
  core::RecorderState state_;
};

struct Spot {
  int x, y;
  std::uint32_t rgb;
};

TEST_F(WaylandRecording, ADisplayAndAnAreaShowTheClientAtSixtyFramesASecond) {
  quorvan::testing::LogCapture backends("platform.backend");
  auto displays = quorvan::platform::display::list_displays();
  ASSERT_TRUE(displays && !displays->empty());
  const auto id = std::to_string(displays->front().id);
  struct Case {
    const char* what;
    std::string source;
    std::optional<rec::CropRect> crop;
    int width, height;
    std::vector<Spot> spots;
  };
  const std::vector<Case> cases = {
      {"display", "screen:" + id + ":0", std::nullopt, 1280, 720,
       {{320, 180, 0xff0000}, {960, 180, 0x00ff00}, {320, 540, 0x0000ff}, {960, 540, 0xffffff}}},
      {"area", "area:" + id + ":0", rec::CropRect{540, 260, 200, 200}, 200, 200,
       {{50, 50, 0xff0000}, {150, 50, 0x00ff00}, {50, 150, 0x0000ff}, {150, 150, 0xffffff}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto take = record(c.source, c.crop, 2s);
    ASSERT_TRUE(take);
    const auto& [start, stop] = *take;
    EXPECT_TRUE(start.screen_started);
    EXPECT_EQ(start.original_width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(start.original_height, static_cast<std::uint32_t>(c.height));
    const fs::path dir = start.project_path;
    const fs::path video = dir / "media/screen/preview.mp4";
    auto remuxed = preview::remux_segments_to_mp4((dir / "media/screen/segments").string(), video.string());
    ASSERT_TRUE(remuxed) << remuxed.error();

    // One frame per 1/60 s slot from the first frame to the stop.
    const auto pts = packet_times(video);
    ASSERT_GE(pts.size(), 10u);
    EXPECT_EQ(static_cast<std::int64_t>(pts.size()), stop.screen_frame_count);
    const double slots = static_cast<double>(stop.session_end_time_ns - stop.screen_first_timestamp_ns) / 1e9 * 60;
    EXPECT_GE(static_cast<double>(pts.size()), slots - 40);
    EXPECT_LE(static_cast<double>(pts.size()), slots + 6);
    std::size_t uneven = 0;
    for (std::size_t i = 1; i < pts.size(); ++i) uneven += std::fabs(pts[i] - pts[i - 1] - 1.0 / 60) > 0.0015;
    EXPECT_EQ(uneven, 0u);

    // The client's colours where it is, early and late in the take.
    for (int n : {5, static_cast<int>(pts.size()) - 5}) {
      auto picture = frame_of(video, n, c.width, c.height);
      ASSERT_TRUE(picture) << "frame " << n;
      for (const auto& s : c.spots) {
        EXPECT_TRUE(near_colour(picture->at(s.x, s.y), s.rgb))
            << "frame " << n << " at " << s.x << "," << s.y << ": " << std::hex << picture->at(s.x, s.y);
      }
    }
  }
  EXPECT_TRUE(backends.has("info [Backend] capture: wayland (WAYLAND_DISPLAY is set)")) << backends.all();
}

TEST_F(WaylandRecording, TheOverrideRecordsThroughX11) {
  if (x_display_.empty()) GTEST_SKIP() << "no X server for the X11 backend (scripts/test starts Xvfb)";
  env_.set("DISPLAY", x_display_);
  env_.set("QUORVAN_CAPTURE_BACKEND", "x11");
  quorvan::testing::LogCapture backends("platform.backend");
  auto displays = quorvan::platform::display::list_displays();
  ASSERT_TRUE(displays && !displays->empty()) << (displays ? "none" : displays.error());
  auto take = record("screen:" + std::to_string(displays->front().id) + ":0", std::nullopt, 1s);
  ASSERT_TRUE(take);
  // The X server's screen, not the Wayland output.
  EXPECT_NE(take->first.original_width, 1280u);
  EXPECT_GT(take->second.screen_frame_count, 0);
  EXPECT_TRUE(backends.has("info [Backend] capture: x11 (QUORVAN_CAPTURE_BACKEND=x11)")) << backends.all();
  EXPECT_TRUE(backends.has("info [Backend] display: x11 (QUORVAN_CAPTURE_BACKEND=x11)")) << backends.all();
}


// What is left in the projects folder (names), for the checks that a failed start leaves nothing.
std::vector<std::string> projects_left() {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(quorvan::commands::settings::get_projects_dir(), ec)) {
    left.push_back(e.path().filename().string());
  }
  return left;
}

// Duration of a video's picture, seconds (from its packets), or a negative number.
double video_seconds(const fs::path& video) {
  const auto pts = packet_times(video);
  return pts.size() < 2 ? -1 : pts.back() - pts.front() + 1.0 / 60;
}

// The failure the recording commands report while a take runs (the callback of the start).
class TrackFailure {
 public:
  std::function<void(const std::string&)> callback() {
    return [this](const std::string& why) {
      std::lock_guard lock(mutex_);
      if (!why_) why_ = why;
      cv_.notify_all();
    };
  }
  std::optional<std::string> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return why_.has_value(); });
    return why_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> why_;
};

// A part of the desktop killed in the middle of a take: the take ends by itself, its stop names the
// cause, and the preview plays what was recorded before the loss.
struct LostPart {
  const char* what;
  const char* part;                   // the session's program killed
  std::vector<std::string> causes;    // any of them (the first sign of the loss names it)
};

class WaylandLostStream : public WaylandRecording, public ::testing::WithParamInterface<LostPart> {};

TEST_P(WaylandLostStream, TheTakeEndsByItselfAndKeepsWhatWasRecorded) {
  const LostPart& c = GetParam();
  auto displays = quorvan::platform::display::list_displays();
  ASSERT_TRUE(displays && !displays->empty());
  std::atomic<bool> done{false};
  std::thread changes([&] {
    while (!done) {
      session().swaymsg({"fullscreen", "toggle"});
      std::this_thread::sleep_for(300ms);
    }
  });
  TrackFailure failure;
  auto started = rec::start_multi_track_recording("screen:" + std::to_string(displays->front().id) + ":0",
                                                  std::string("Lost"), false, std::nullopt, false, std::nullopt, true,
                                                  std::nullopt, state_, failure.callback());
  ASSERT_TRUE(started) << started.error();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(session().kill_part(c.part)) << session().error();
  const auto lost_at = quorvan::platform::system::host_time_ns();
  const auto why = failure.wait(15s);
  done = true;
  changes.join();
  // The take goes on no longer than it takes to stop it; the stop answers what happened.
  auto stopped = rec::stop_multi_track_recording(state_);
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(why) << "the loss of " << c.part << " was not reported while the take ran";
  const std::string prefix = "The screen recording stopped: The screen-cast stream ended: ";
  EXPECT_EQ(why->rfind(prefix, 0), 0u) << *why;
  EXPECT_NE(std::find(c.causes.begin(), c.causes.end(), why->substr(std::min(why->size(), prefix.size()))),
            c.causes.end())
      << *why;
  ASSERT_TRUE(stopped->error) << "the stop did not name the cause";
  EXPECT_EQ(*stopped->error, *why);
  EXPECT_FALSE(rec::is_multi_track_recording().value_or(true));

  // What was recorded stays: about two seconds of the client's colours, up to the loss.
  const fs::path dir = started->project_path;
  EXPECT_TRUE(fs::exists(dir / "project.json"));
  EXPECT_TRUE(fs::exists(dir / "media/screen/segments/playlist.m3u8"));
  const fs::path video = dir / "media/screen/preview.mp4";
  auto remuxed = preview::remux_segments_to_mp4((dir / "media/screen/segments").string(), video.string());
  ASSERT_TRUE(remuxed) << remuxed.error();
  const double recorded = video_seconds(video);
  const double until_loss = static_cast<double>(lost_at - stopped->screen_first_timestamp_ns) / 1e9;
  EXPECT_GT(recorded, 1.0);
  EXPECT_LT(recorded, until_loss + 1.0) << "the track went on after the loss (" << until_loss << " s until it)";
  EXPECT_EQ(static_cast<std::int64_t>(packet_times(video).size()), stopped->screen_frame_count);
  auto picture = frame_of(video, 10, 1280, 720);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(near_colour(picture->at(320, 180), 0xff0000)) << std::hex << picture->at(320, 180);
  EXPECT_TRUE(near_colour(picture->at(960, 540), 0xffffff)) << std::hex << picture->at(960, 540);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, WaylandLostStream,
    ::testing::Values(LostPart{"PipeWire", "pipewire",
                               {"the connection to PipeWire was lost", "the stream was disconnected",
                                "the desktop's screen-cast source went away"}},
                      LostPart{"the portal backend", "xdpw",
                               {"the desktop's screen-cast source went away",
                                "the desktop closed the screen-cast session"}}),
    [](const ::testing::TestParamInfo<LostPart>& info) { return std::string(info.param.part); });

// A part of the desktop gone before the start: the start fails soon, saying why, and leaves no
// project behind.
struct GonePart {
  const char* part;
  std::vector<std::string> reasons;  // any of them, after "Failed to start screen recording (error: -7): "
};

class WaylandServiceGone : public WaylandRecording, public ::testing::WithParamInterface<GonePart> {};

TEST_P(WaylandServiceGone, TheStartFailsSoonWithTheReasonAndLeavesNoProject) {
  const GonePart& c = GetParam();
  auto displays = quorvan::platform::display::list_displays();
  ASSERT_TRUE(displays && !displays->empty());
  ASSERT_TRUE(session().kill_part(c.part)) << session().error();
  const auto t0 = std::chrono::steady_clock::now();
  auto started = rec::start_multi_track_recording("screen:" + std::to_string(displays->front().id) + ":0",
                                                  std::string("Gone"), false, std::nullopt, false, std::nullopt, true,
                                                  std::nullopt, state_);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(started) << "started without " << c.part;
  const std::string prefix = "Failed to start screen recording (error: -7): ";
  EXPECT_EQ(started.error().rfind(prefix, 0), 0u) << started.error();
  bool named = false;
  for (const auto& r : c.reasons) named = named || started.error().find(r) != std::string::npos;
  EXPECT_TRUE(named) << started.error();
  EXPECT_LT(took, 12s) << "a start without " << c.part << " should fail within a few seconds";  // bounded, not a speed goal
  EXPECT_FALSE(state_.is_recording());
  EXPECT_TRUE(projects_left().empty()) << projects_left().front();
}

INSTANTIATE_TEST_SUITE_P(
    Parts, WaylandServiceGone,
    ::testing::Values(GonePart{"portal", {"org.freedesktop.portal.Desktop"}},
                      GonePart{"xdpw", {"portal backend"}},
                      GonePart{"pipewire", {"PipeWire", "screen-cast"}}),
    [](const ::testing::TestParamInfo<GonePart>& info) { return std::string(info.param.part); });

// Two outputs, the portal set to share the first: the first records, and asking for the second
// fails the start naming the display that the desktop shared (the cursor would belong to another
// display than the picture).
TEST_F(WaylandRecording, ADisplayThePortalDoesNotShareFailsTheStartNamingTheOneShared) {
  ASSERT_TRUE(session().swaymsg({"create_output"})) << session().error();
  ASSERT_TRUE(session().swaymsg({"output", "HEADLESS-2", "mode", "1280x720", "position", "1280", "0"}))
      << session().error();
  std::optional<quorvan::platform::display::Display> first, second;
  ASSERT_TRUE(qt::eventually(
      [&] {
        auto displays = quorvan::platform::display::list_displays();
        if (!displays) return false;
        for (const auto& d : *displays) {
          if (d.name == "HEADLESS-1") first = d;
          if (d.name == "HEADLESS-2" && d.bounds.x == 1280) second = d;
        }
        return first && second;
      },
      10s));
  struct Case {
    const char* what;
    std::uint32_t display;
    std::string error;  // empty: records
  };
  const Case cases[] = {
      {"the shared display", first->id, ""},
      // After the first take the permission is kept; the portal is asked once more without it.
      {"the other display", second->id,
       fmt::format("Failed to start screen recording (error: -7): The desktop shared display {} (HEADLESS-1, at 0,0) "
                   "instead of display {} (HEADLESS-2, at 1280,0)",
                   first->id, second->id)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = projects_left().size();
    auto started = rec::start_multi_track_recording("screen:" + std::to_string(c.display) + ":0", std::string("Two"),
                                                    false, std::nullopt, false, std::nullopt, true, std::nullopt,
                                                    state_);
    if (c.error.empty()) {
      ASSERT_TRUE(started) << started.error();
      std::this_thread::sleep_for(500ms);
      auto stopped = rec::stop_multi_track_recording(state_);
      ASSERT_TRUE(stopped) << stopped.error();
      EXPECT_FALSE(stopped->error) << *stopped->error;
      EXPECT_EQ(projects_left().size(), before + 1);
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), c.error);
      EXPECT_EQ(projects_left().size(), before);
    }
  }
}

}  // namespace
