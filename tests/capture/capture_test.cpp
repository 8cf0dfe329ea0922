// Screen streams against a real X server: sizes, crops, window pixels, still pictures, the buffer
// pool and the absence of the cursor, checked on the pixels the stream delivers.
#include "platform/capture/capture.hpp"

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display/test_windows.hpp"
#include "display/x_server.hpp"
#include "display/xlib_monitors.hpp"

namespace capture = quorvan::platform::capture;
namespace display = quorvan::platform::display;
namespace media = quorvan::platform::media;
using quorvan::testing::TestWindows;
using namespace std::chrono_literals;

namespace {

// Collects what a stream delivers; every wait has a limit.
class Collector : public capture::StreamOutput {
 public:
  explicit Collector(bool keep_all = false) : keep_all_(keep_all) {}

  void stream_did_output(const media::VideoFrame& frame) override {
    std::lock_guard lock(mutex_);
    ++count_;
    latest_ = frame.image;
    if (keep_all_) kept_.push_back(frame.image);
    cv_.notify_all();
  }
  void stream_did_stop_with_error(const std::string& error) override {
    std::lock_guard lock(mutex_);
    error_ = error;
    cv_.notify_all();
  }

  // Waits until `pred` holds for the latest picture; false after the limit.
  bool wait_for(const std::function<bool(const media::PixelBuffer&)>& pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return latest_ && pred(*latest_); });
  }
  bool wait_for_count_above(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return count_ > n; });
  }
  bool wait_for_error(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return !error_.empty(); });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::shared_ptr<const media::PixelBuffer> latest() {
    std::lock_guard lock(mutex_);
    return latest_;
  }
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  void release_kept() {
    std::lock_guard lock(mutex_);
    kept_.clear();
    latest_.reset();
  }

 private:
  const bool keep_all_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  std::shared_ptr<const media::PixelBuffer> latest_;
  std::vector<std::shared_ptr<const media::PixelBuffer>> kept_;
  std::string error_;
};

// The picture's pixel as 0xRRGGBB, and its alpha.
std::uint32_t rgb_at(const media::PixelBuffer& p, int x, int y) {
  const std::uint8_t* px = p.row(y) + x * 4;
  return (std::uint32_t{px[2]} << 16) | (std::uint32_t{px[1]} << 8) | px[0];
}
std::uint8_t alpha_at(const media::PixelBuffer& p, int x, int y) { return p.row(y)[x * 4 + 3]; }

// True when every pixel of the rectangle has this colour.
bool all_of(const media::PixelBuffer& p, int x0, int y0, int w, int h, std::uint32_t rgb) {
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      if (rgb_at(p, x, y) != rgb) return false;
    }
  }
  return true;
}

std::uint32_t main_display_id() {
  auto ds = display::list_displays();
  return ds && !ds->empty() ? ds->front().id : 0;
}

void warp_pointer(int x, int y) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_warp_pointer(c, XCB_NONE, s->root, 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

}  // namespace

TEST(ScreenStream, DisplayPicturesShowTheWindowsWithoutTheCursor) {
  X_TEST_SETUP();
  TestWindows wins({"title=Red,x=100,y=100,w=400,h=300,color=ff0000", "title=Blue,x=1500,y=700,w=300,h=300,color=0000ff"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  // The pointer sits in the middle of the red window: the picture must not show it.
  warp_pointer(300, 250);
  Collector out;
  auto stream = capture::Stream::create(capture::ContentFilter::of_display(main_display_id()),
                                        {.width = 1920, .height = 1080}, out);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->start_capture());
  ASSERT_TRUE(out.wait_for([](const media::PixelBuffer& p) { return p.width == 1920 && p.height == 1080; }));
  auto p = out.latest();
  EXPECT_TRUE(all_of(*p, 100, 100, 400, 300, 0xff0000));
  EXPECT_TRUE(all_of(*p, 1500, 700, 300, 300, 0x0000ff));
  EXPECT_EQ(alpha_at(*p, 0, 0), 255);
  EXPECT_EQ(p->stride, 1920 * 4);

  // A change on screen brings a new picture.
  ASSERT_TRUE(wins.command("color 0 00ff00")) << wins.error();
  EXPECT_TRUE(out.wait_for([](const media::PixelBuffer& p) { return rgb_at(p, 300, 250) == 0x00ff00; }));
  EXPECT_TRUE(stream->stop_capture());
}

TEST(ScreenStream, AStillScreenGivesNoNewPictures) {
  X_TEST_SETUP();
  TestWindows wins({"title=Still,x=100,y=100,w=400,h=300,color=336699"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  Collector out;
  auto stream = capture::Stream::create(capture::ContentFilter::of_display(main_display_id()),
                                        {.width = 1920, .height = 1080}, out);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->start_capture());
  ASSERT_TRUE(out.wait_for([](const media::PixelBuffer& p) { return rgb_at(p, 200, 200) == 0x336699; }));
  std::this_thread::sleep_for(500ms);
  const int still = out.count();
  // 30 intervals passed: a stream that took every interval would have delivered about 30 pictures.
  EXPECT_LT(still, 10);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(wins.command(i % 2 ? "color 0 336699" : "color 0 996633")) << wins.error();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(out.wait_for_count_above(still));
  stream->stop_capture();
}

TEST(ScreenStream, AreasAreClampedToTheDisplayAndMadeEven) {
  X_TEST_SETUP();
  TestWindows wins({"title=Target,x=100,y=50,w=640,h=480,color=ffaa00"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  struct Case {
    const char* what;
    display::Rect crop;
    int width, height;
    int probe_x, probe_y;  // a pixel of the picture inside the window
  };
  const Case cases[] = {
      {"inside", {100, 50, 640, 480}, 640, 480, 0, 0},
      {"odd sizes", {101, 51, 641, 481}, 640, 480, 638, 478},
      {"over the bottom-right corner", {1800, 1000, 400, 300}, 120, 80, -1, -1},
      {"over the top-left corner", {-100, -100, 300, 200}, 200, 100, 150, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Collector out;
    capture::StreamConfiguration config{.width = c.width, .height = c.height, .source_rect = c.crop};
    auto stream = capture::Stream::create(capture::ContentFilter::of_display(main_display_id()), config, out);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->start_capture());
    ASSERT_TRUE(out.wait_for([](const media::PixelBuffer&) { return true; }));
    auto p = out.latest();
    EXPECT_EQ(p->width, c.width);
    EXPECT_EQ(p->height, c.height);
    if (c.probe_x >= 0) {
      EXPECT_EQ(rgb_at(*p, c.probe_x, c.probe_y), 0xffaa00u);
    }
    stream->stop_capture();
  }
  // An area that misses the display entirely cannot be captured.
  Collector out;
  capture::StreamConfiguration off{.width = 100, .height = 100, .source_rect = display::Rect{2000, 0, 100, 100}};
  auto stream = capture::Stream::create(capture::ContentFilter::of_display(main_display_id()), off, out);
  ASSERT_NE(stream, nullptr);
  auto started = stream->start_capture();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "The captured area lies outside the display");
}

TEST(ScreenStream, AMonitorOtherThanTheMainOneIsCapturedFromItsOwnArea) {
  X_TEST_SETUP();
  ASSERT_TRUE(quorvan::testing::set_monitor("QV-LEFT", true, 0, 0, 960, 1080, true));
  ASSERT_TRUE(quorvan::testing::set_monitor("QV-RIGHT", false, 960, 0, 960, 1080, false));
  TestWindows wins({"title=Right,x=960,y=0,w=200,h=100,color=00ffff"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  auto ds = display::list_displays();
  ASSERT_TRUE(ds);
  ASSERT_EQ(ds->size(), 2u);
  Collector out;
  auto stream = capture::Stream::create(capture::ContentFilter::of_display((*ds)[1].id), {.width = 960, .height = 1080}, out);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->start_capture());
  EXPECT_TRUE(out.wait_for([](const media::PixelBuffer& p) {
    return p.width == 960 && p.height == 1080 && all_of(p, 0, 0, 200, 100, 0x00ffff);
  }));
  stream->stop_capture();
  quorvan::testing::delete_monitor("QV-LEFT");
  quorvan::testing::delete_monitor("QV-RIGHT");
}

TEST(ScreenStream, AWindowIsTakenFromItsOwnPixels) {
  X_TEST_SETUP();
  if (!capture::captures_window_pixels()) GTEST_SKIP() << "the server has no Composite";
  TestWindows wins({"title=Under,x=100,y=100,w=401,h=301,color=aa00aa", "title=Over,x=300,y=200,w=300,h=300,color=00aa00"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  Collector out;
  // The fallback crop is given but not needed.
  capture::StreamConfiguration config{.width = 400, .height = 300, .source_rect = display::Rect{100, 100, 401, 301}};
  auto stream = capture::Stream::create(capture::ContentFilter::of_window(wins.id(0), main_display_id()), config, out);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->start_capture());
  EXPECT_EQ(stream->method(), "window pixels");
  // The window over it does not show, and the odd size is made even.
  EXPECT_TRUE(out.wait_for([](const media::PixelBuffer& p) {
    return p.width == 400 && p.height == 300 && all_of(p, 0, 0, 400, 300, 0xaa00aa);
  }));
  // It is followed when it moves and redrawn when it changes.
  ASSERT_TRUE(wins.command("move 0 900 500 401 301")) << wins.error();
  ASSERT_TRUE(wins.command("color 0 123456")) << wins.error();
  EXPECT_TRUE(out.wait_for([](const media::PixelBuffer& p) { return all_of(p, 0, 0, 400, 300, 0x123456); }));
  // A resize gives pictures of the new size.
  ASSERT_TRUE(wins.command("move 0 900 500 200 150")) << wins.error();
  EXPECT_TRUE(out.wait_for([](const media::PixelBuffer& p) { return p.width == 200 && p.height == 150; }));
  // Closing the window ends the stream.
  wins.command("quit");
  EXPECT_TRUE(out.wait_for_error());
  EXPECT_EQ(out.error(), "The window was closed");
  stream->stop_capture();
}

TEST(ScreenStream, PicturesWaitWhileEveryBufferIsHeld) {
  X_TEST_SETUP();
  TestWindows wins({"title=Busy,x=0,y=0,w=200,h=200,color=000000"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  Collector out(/*keep_all=*/true);
  capture::StreamConfiguration config{.width = 200, .height = 200, .queue_depth = 3,
                                      .source_rect = display::Rect{0, 0, 200, 200}};
  auto stream = capture::Stream::create(capture::ContentFilter::of_display(main_display_id()), config, out);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->start_capture());
  // Keep the screen changing; the receiver holds every picture, so only three can come.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(wins.command(i % 2 ? "color 0 101010" : "color 0 202020")) << wins.error();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(out.count(), 3);
  out.release_kept();
  ASSERT_TRUE(wins.command("color 0 fefefe")) << wins.error();
  EXPECT_TRUE(out.wait_for([](const media::PixelBuffer& p) { return rgb_at(p, 10, 10) == 0xfefefe; }));
  stream->stop_capture();
}
