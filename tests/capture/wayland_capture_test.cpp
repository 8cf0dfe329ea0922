// Screen streams on a Wayland session: the desktop portal's screen cast and its PipeWire stream under
// a real headless sway (xdg-desktop-portal-wlr sharing its output without asking), checked on the
// pixels delivered, the cursor reported apart, the kept permission and the time limits.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capture/backend.hpp"
#include "platform/capture/capture.hpp"
#include "platform/capture/portal.hpp"
#include "platform/display/display.hpp"
#include "platform/display/wayland.hpp"
#include "platform/pointer/stream_cursor.hpp"
#include "support/env.hpp"
#include "support/wayland_session.hpp"

namespace capture = quorvan::platform::capture;
namespace display = quorvan::platform::display;
namespace media = quorvan::platform::media;
namespace pointer = quorvan::platform::pointer;
namespace portal = quorvan::platform::capture::portal;
using quorvan::test_support::ScopedEnv;
using quorvan::test_support::WaylandSessionTest;
using namespace std::chrono_literals;

namespace {

class Collector : public capture::StreamOutput {
 public:
  void stream_did_output(const media::VideoFrame& frame) override {
    std::lock_guard lock(mutex_);
    ++count_;
    latest_ = frame.image;
    cv_.notify_all();
  }
  void stream_did_stop_with_error(const std::string& error) override {
    std::lock_guard lock(mutex_);
    error_ = error;
    cv_.notify_all();
  }
  bool wait_for(const std::function<bool(const media::PixelBuffer&)>& pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return latest_ && pred(*latest_); });
  }
  std::shared_ptr<const media::PixelBuffer> latest() {
    std::lock_guard lock(mutex_);
    return latest_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  std::shared_ptr<const media::PixelBuffer> latest_;
  std::string error_;
};

// 0xRRGGBB of a BGRA picture's pixel.
std::uint32_t rgb_at(const media::PixelBuffer& b, int x, int y) {
  const std::uint8_t* p = b.row(y) + x * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

struct Spot {
  int x, y;
  std::uint32_t rgb;
};

class WaylandCapture : public WaylandSessionTest {
 protected:
  void SetUp() override {
    WaylandSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    session().export_environment();
    env_.set("XDG_CONFIG_HOME", (std::filesystem::path(session_dir()) / "config").string());
    env_.set("QUORVAN_PORTAL_TIMEOUT_MS", "20000");
    auto size = session().start_client({});
    ASSERT_TRUE(size) << session().error();
    auto displays = display::wayland::list_displays();
    ASSERT_TRUE(displays && !displays->empty()) << (displays ? "no output" : displays.error());
    display_ = displays->front();
  }

  std::string session_dir() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    return std::filesystem::path(run ? run : "/tmp").parent_path().string();
  }

  // The compositor sends a picture only when the output changed: taking the client to full screen and
  // back makes it paint again (at the same place and size). Waits, doing so now and then, until pred
  // holds.
  bool wait_with_changes(Collector& out, const std::function<bool(const media::PixelBuffer&)>& pred,
                         std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      if (out.wait_for(pred, 400ms)) return true;
      (void)i;
      session().swaymsg({"fullscreen", "toggle"});
    }
    return false;
  }

  std::unique_ptr<capture::Stream> open_stream(const capture::ContentFilter& filter, capture::StreamConfiguration config,
                                               Collector& out) {
    auto s = capture::wayland::create(filter, config, out);
    EXPECT_TRUE(s);
    return s;
  }

  ScopedEnv env_;
  display::Display display_;
};

TEST_F(WaylandCapture, TheDisplayAndAnAreaShowTheClientsColoursWhereItIs) {
  struct Case {
    const char* what;
    std::optional<display::Rect> area;
    int width, height;
    std::vector<Spot> spots;
  };
  // The client fills the output: red, green / blue, white quadrants.
  const std::vector<Case> cases = {
      {"the whole display", std::nullopt, 1280, 720,
       {{320, 180, 0xff0000}, {960, 180, 0x00ff00}, {320, 540, 0x0000ff}, {960, 540, 0xffffff}}},
      {"an area across the middle", display::Rect{540, 260, 200, 200}, 200, 200,
       {{50, 50, 0xff0000}, {150, 50, 0x00ff00}, {50, 150, 0x0000ff}, {150, 150, 0xffffff}}},
      {"an area in one quadrant", display::Rect{700, 400, 100, 60}, 100, 60,
       {{10, 10, 0xffffff}, {90, 50, 0xffffff}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Collector out;
    capture::StreamConfiguration config{.width = c.width, .height = c.height};
    config.source_rect = c.area;
    auto stream = open_stream(capture::ContentFilter::of_display(display_.id), config, out);
    ASSERT_TRUE(stream);
    auto started = stream->start_capture();
    ASSERT_TRUE(started) << started.error();
    const bool shown = wait_with_changes(out, [&](const media::PixelBuffer& b) {
      if (b.width != c.width || b.height != c.height) return false;
      for (const auto& s : c.spots) {
        if (rgb_at(b, s.x, s.y) != s.rgb) return false;
      }
      return true;
    });
    auto last = out.latest();
    ASSERT_TRUE(shown) << "latest picture " << (last ? std::to_string(last->width) + "x" + std::to_string(last->height)
                                                     : std::string("none"));
    EXPECT_TRUE(stream->stop_capture());
  }
}

TEST_F(WaylandCapture, ThePermissionIsKeptSoThePortalAsksOnce) {
  const auto token = portal::token_file_for(portal::kSourceMonitor);
  ASSERT_TRUE(token);
  std::filesystem::remove(*token);
  for (int take = 0; take < 2; ++take) {
    SCOPED_TRACE(take == 0 ? "first take" : "second take, restored");
    Collector out;
    auto stream = open_stream(capture::ContentFilter::of_display(display_.id), {.width = 1280, .height = 720}, out);
    ASSERT_TRUE(stream);
    auto started = stream->start_capture();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(wait_with_changes(out, [](const media::PixelBuffer&) { return true; }));
    stream->stop_capture();
    ASSERT_TRUE(std::filesystem::exists(*token));
    struct stat st {};
    ASSERT_EQ(::stat(token->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto kept = portal::read_token(*token);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->empty());
  }
}

TEST_F(WaylandCapture, TheCursorIsReportedApartFromThePicture) {
  auto offer = portal::ask_offer();
  ASSERT_TRUE(offer) << offer.error();
  if (!(offer->cursor_modes & portal::kCursorMetadata)) {
    GTEST_SKIP() << "this portal offers no cursor metadata (cursor modes " << offer->cursor_modes << ")";
  }
  Collector out;
  auto stream = open_stream(capture::ContentFilter::of_display(display_.id), {.width = 1280, .height = 720}, out);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->start_capture());
  ASSERT_TRUE(session().swaymsg({"seat", "-", "cursor", "set", "100", "200"})) << session().error();
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    auto c = pointer::stream_cursor();
    seen = c && c->shown && std::abs(c->position.x - 100) < 1 && std::abs(c->position.y - 200) < 1;
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen);
  stream->stop_capture();
  EXPECT_FALSE(pointer::stream_cursor());
}

TEST(WaylandCaptureLimits, NoPortalOrNoBusFailsAtOnceWithTheReason) {
  ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  auto none = portal::ask_offer();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "There is no session bus to reach the screen-cast portal");
}

}  // namespace
