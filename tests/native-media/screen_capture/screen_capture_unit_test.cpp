// The screen capture component's own logic on content, streams and writers the tests make: the
// source list and window layout, the start's geometry and failures, the slot grid with the frame
// repeater, pause, backpressure, and what the stop leaves on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/media.hpp"
#include "native-media/pause/pause_flag.hpp"
#include "native-media/screen_capture/internal.hpp"
#include "native-media/screen_capture/screen_capture.hpp"
#include "platform/media/segment_files.hpp"
#include "platform/system/clock.hpp"

namespace sc = quorvan::native_media::screen_capture;
namespace capture = quorvan::platform::capture;
namespace display = quorvan::platform::display;
namespace media = quorvan::platform::media;
namespace sys = quorvan::platform::system;
using quorvan::Result;
using quorvan::testing::TempDir;
using namespace std::chrono_literals;

using quorvan::native_media::pause::rc_exchange_paused;
using quorvan::native_media::pause::rc_is_paused;
using namespace quorvan::native_media::screen_capture;
namespace {

// The start's outcome as the number its error texts show (0: started).
int code(const sc::Status& s) { return s ? 0 : std::to_underlying(s.error()); }

display::Display make_display(std::uint32_t id, display::Rect bounds) {
  display::Display d;
  d.id = id;
  d.bounds = bounds;
  d.native_bounds = bounds;
  d.main = bounds.x == 0 && bounds.y == 0;
  return d;
}

display::Window make_window(std::uint32_t id, std::string title, std::string app, display::Rect bounds,
                            std::int64_t pid = 4242, int layer = display::kLayerNormal, bool on_screen = true) {
  display::Window w;
  w.id = id;
  w.title = std::move(title);
  w.app_name = std::move(app);
  w.bounds = bounds;
  w.pid = pid;
  w.layer = layer;
  w.on_screen = on_screen;
  return w;
}

// A window the window manager looks after.
display::Window managed(display::Window w) {
  w.managed = true;
  return w;
}

// The content of a desk with two displays side by side and a few windows.
sc::Content desk() {
  sc::Content c;
  c.displays = {make_display(11, {0, 0, 1920, 1080}), make_display(22, {1920, 0, 2560, 1440}),
                make_display(33, {0, 1080, 5120, 2880})};
  c.windows = {
      make_window(101, "Editor", "Code", {100, 200, 800, 600}),
      make_window(102, "", "Code", {300, 300, 500, 500}),      // no title: not a source
      make_window(103, "Tiny", "Tool", {0, 0, 99, 300}),       // too narrow
      make_window(104, "Square", "Tool", {50, 50, 100, 100}),  // exactly big enough
      make_window(105, "Loose", "", {400, 400, 300, 200}, 0),  // no application known
      make_window(106, "Straddle", "Tool", {1800, 100, 400, 300}),
      managed(make_window(107, "xmessage", "Xmessage", {300, 200, 591, 68}, 0)),  // small, but managed
      managed(make_window(108, "Empty", "Tool", {300, 200, 0, 68})),              // nothing to see
  };
  return c;
}

// Puts content in place of the platform's for one test.
class FakeContent {
 public:
  explicit FakeContent(std::function<Result<sc::Content>()> content,
                       std::function<Result<std::vector<display::Window>>()> windows = nullptr) {
    sc::set_content_source({std::move(content), std::move(windows)});
  }
  ~FakeContent() {
    sc::set_content_source(sc::platform_content_source());
    sc::set_content_wait(10s);
  }
};

std::string field(const std::string& f) { return f; }

// ---- a stream and a writer the test drives ----

struct Appended {
  std::shared_ptr<const media::PixelBuffer> image;
  media::MediaTime pts;
};

struct Harness {
  std::mutex mutex;
  capture::StreamOutput* output = nullptr;
  bool fail_stream = false, no_stream = false, fail_start = false, no_writer = false, refuse_input = false;
  std::atomic<bool> ready{true};
  std::atomic<int> ready_budget{-1};  // appends taken before the input turns busy; -1: no limit
  bool finished = false;
  std::vector<Appended> appended;
  std::vector<double> segment_durations{1.0, 1.0, 0.5333};
  media::VideoInputSettings settings;

  std::vector<Appended> snapshot() {
    std::lock_guard lock(mutex);
    return appended;
  }
};

Harness* harness = nullptr;

class FakeStream : public capture::Stream {
 public:
  FakeStream(capture::StreamOutput& out) : out_(out) {}
  Result<void> start_capture() override {
    if (harness->fail_start) return quorvan::fail("refused");
    std::lock_guard lock(harness->mutex);
    harness->output = &out_;
    return quorvan::ok();
  }
  Result<void> stop_capture() override {
    std::lock_guard lock(harness->mutex);
    harness->output = nullptr;
    return quorvan::ok();
  }
  std::string method() const override { return "test"; }

 private:
  capture::StreamOutput& out_;
};

class FakeWriter : public media::AssetWriter {
 public:
  explicit FakeWriter(media::SegmentDelegate& d) : delegate_(d) {}
  bool add_video_input(const media::VideoInputSettings& s) override {
    harness->settings = s;
    return !harness->refuse_input;
  }
  bool add_audio_input(const media::AudioInputSettings&) override { return false; }
  bool start_writing() override {
    status_ = media::WriterStatus::Writing;
    const std::uint8_t init[] = {'i', 'n', 'i', 't'};
    delegate_.did_output_segment(init, media::SegmentType::Initialization, nullptr);
    return true;
  }
  void start_session(media::MediaTime) override {}
  bool ready_for_more_media_data() const override {
    return harness->ready && harness->ready_budget != 0 && status_ == media::WriterStatus::Writing && !finished_;
  }
  bool wait_until_ready(std::chrono::nanoseconds) const override { return ready_for_more_media_data(); }
  bool append_pixel_buffer(std::shared_ptr<const media::PixelBuffer> image, media::MediaTime pts) override {
    if (status_ != media::WriterStatus::Writing || finished_) return false;
    std::lock_guard lock(harness->mutex);
    harness->appended.push_back({std::move(image), pts});
    if (harness->ready_budget > 0) --harness->ready_budget;
    return true;
  }
  bool append_audio(const media::AudioSampleBuffer&) override { return false; }
  void mark_as_finished() override { finished_ = true; }
  void finish_writing(std::function<void()> completion) override {
    // Like the real writer: media segments only when frames were appended.
    if (status_ == media::WriterStatus::Writing && !harness->snapshot().empty()) {
      double start = 0;
      for (double d : harness->segment_durations) {
        media::SegmentReport report;
        report.track_reports.push_back({media::MediaTime::from_seconds(start, 1000), media::MediaTime::from_seconds(d, 100000)});
        const std::uint8_t seg[] = {'s', 'e', 'g'};
        delegate_.did_output_segment(seg, media::SegmentType::Separable, &report);
        start += d;
      }
      status_ = media::WriterStatus::Completed;
    }
    harness->finished = true;
    completion();
  }
  void cancel_writing() override { status_ = media::WriterStatus::Cancelled; }
  media::WriterStatus status() const override { return status_; }
  std::string error() const override { return {}; }

 private:
  media::SegmentDelegate& delegate_;
  std::atomic<media::WriterStatus> status_{media::WriterStatus::Unknown};
  std::atomic<bool> finished_{false};
};

// A picture tagged with a number, so that the test can tell which frame was appended.
std::shared_ptr<media::PixelBuffer> tagged(int tag) {
  auto p = media::PixelBuffer::make(4, 4);
  p->pixels[0] = static_cast<std::uint8_t>(tag);
  return p;
}
int tag_of(const Appended& a) { return a.image->pixels[0]; }

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

class ScreenTrack : public ::testing::Test {
 protected:
  void SetUp() override {
    harness = &h_;
    sc::set_stream_factory([](const capture::ContentFilter&, const capture::StreamConfiguration&,
                              capture::StreamOutput& out) -> std::unique_ptr<capture::Stream> {
      if (harness->no_stream) return nullptr;
      return std::make_unique<FakeStream>(out);
    });
    sc::set_writer_factory([](media::SegmentDelegate& d, media::WriterOptions) -> std::unique_ptr<media::AssetWriter> {
      if (harness->no_writer) return nullptr;
      return std::make_unique<FakeWriter>(d);
    });
    sc::set_window_pixels_override(true);
    rc_exchange_paused(false);
  }
  void TearDown() override {
    if (sc_is_recording()) sc_stop_recording();
    rc_exchange_paused(false);
    sc::set_stream_factory(nullptr);
    sc::set_writer_factory(nullptr);
    sc::set_window_pixels_override(std::nullopt);
    harness = nullptr;
  }

  int start_screen() { return code(sc_start_recording_immediate("screen", 11, (dir_.path() / "segments").c_str(), 0, 0, 0, 0)); }

  // A captured frame at the clock's current time.
  void push(int tag) {
    capture::StreamOutput* out;
    {
      std::lock_guard lock(h_.mutex);
      out = h_.output;
    }
    ASSERT_NE(out, nullptr);
    out->stream_did_output({tagged(tag), media::MediaTime::from_ns(sys::host_time_ns())});
  }
  void advance_ms(double ms) { clock_.advance_ns(static_cast<std::int64_t>(ms * 1e6)); }
  // Picture 0, then the writer turns busy and pictures 1 to `n` come a slot apart.
  void push_while_busy(int n) {
    push(0);
    h_.ready = false;
    for (int k = 1; k <= n; ++k) {
      advance_ms(1000.0 / 60);
      push(k);
    }
  }
  std::size_t appended() { return h_.snapshot().size(); }

  sys::ManualClock clock_{5'000'000'000};
  sys::ScopedClock scoped_{clock_};
  FakeContent content_{[] { return desk(); }};
  Harness h_;
  TempDir dir_;
};

// The slot times of the appended frames, in slots (1/60 s).
std::vector<std::int64_t> slots(const std::vector<Appended>& a) {
  std::vector<std::int64_t> out;
  for (const auto& x : a) out.push_back(x.pts.rescaled(60000).value / 1000);
  return out;
}
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto k = from; k < to; ++k) out.push_back(k);
  return out;
}

}  // namespace

// ---- sources ----

TEST(Sources, DisplaysFirstThenTheTitledWindowsManagedOrOfAtLeast100Points) {
  FakeContent content([] { return desk(); });
  ASSERT_EQ(sc_get_sources_count(), 11);  // all displays and all windows, listed or not
  struct Expect {
    std::uint32_t id;
    std::string name, app;
    std::uint32_t width, height;
    bool is_display;
  };
  const std::vector<Expect> expected = {
      {11, "Main Display", "", 1920, 1080, true}, {22, "Display 2", "", 2560, 1440, true},
      {33, "Display 3", "", 5120, 2880, true},    {101, "Editor", "Code", 800, 600, false},
      {104, "Square", "Tool", 100, 100, false},   {105, "Loose", "", 300, 200, false},
      {106, "Straddle", "Tool", 400, 300, false}, {107, "xmessage", "Xmessage", 591, 68, false},
  };
  std::vector<Expect> got;
  for (int i = 0; i < 11; ++i) {
    auto info = sc_get_source_at_index(i);
    if (!info) continue;
    got.push_back({info->id, field(info->name), field(info->app_name), info->width, info->height, info->is_display});
  }
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(got[i].id, expected[i].id);
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].app, expected[i].app);
    EXPECT_EQ(got[i].width, expected[i].width);
    EXPECT_EQ(got[i].height, expected[i].height);
    EXPECT_EQ(got[i].is_display, expected[i].is_display);
  }
  EXPECT_FALSE(sc_get_source_at_index(-1));
  EXPECT_FALSE(sc_get_source_at_index(8));
  // The whole list is the same entries.
  const auto all = sc_get_sources();
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].id, expected[i].id);
}

TEST(Sources, LongNamesAreCutAt255Bytes) {
  std::string title;
  for (int i = 0; i < 150; ++i) title += "é";  // 300 bytes; byte 255 is the first half of a character
  FakeContent content([title] {
    sc::Content c;
    c.displays = {make_display(1, {0, 0, 800, 600})};
    c.windows = {make_window(7, title, std::string(400, 'a'), {0, 0, 200, 200})};
    return c;
  });
  ASSERT_EQ(sc_get_sources_count(), 2);
  auto info = sc_get_source_at_index(1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name.size(), 255u);
  EXPECT_EQ(info->name, title.substr(0, 255));
  EXPECT_EQ(info->app_name.size(), 255u);
}

TEST(Sources, ContentThatDoesNotComeKeepsThePreviousContent) {
  std::atomic<int> mode{0};  // 0: answers, 1: fails, 2: answers late
  FakeContent content([&mode]() -> Result<sc::Content> {
    if (mode == 1) return quorvan::fail("no permission");
    if (mode == 2) std::this_thread::sleep_for(300ms);
    sc::Content c;
    c.displays = {make_display(mode == 2 ? 2 : 1, {0, 0, 800, 600})};
    return c;
  });
  // No content yet: nothing to read.
  EXPECT_FALSE(sc_get_source_at_index(0));
  EXPECT_EQ(sc_get_sources_count(), 1);
  mode = 1;
  EXPECT_EQ(sc_get_sources_count(), 0);
  auto info = sc_get_source_at_index(0);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, 1u);
  // An answer after the wait counts 0 now but replaces the content for later readers.
  mode = 2;
  sc::set_content_wait(50ms);
  EXPECT_EQ(sc_get_sources_count(), 0);
  EXPECT_TRUE(wait_until([&] {
    auto i = sc_get_source_at_index(0);
    return i && i->id == 2;
  }));
}

// A window server that never answers (another client holds a server grab) once left one thread
// behind per listing, one every 2.5 s of polling, for good. The listings now run on one thread: a
// stuck one holds it, the refreshes asked meanwhile share one turn behind it, and the main thread's
// window layout answers within its limit.
TEST(Sources, AListingThatNeverAnswersHoldsOneThreadAndTheLayoutAnswersInTime) {
  std::mutex lock;
  std::condition_variable cv;
  bool answer = false;
  const auto stuck = [&] {
    std::unique_lock g(lock);
    cv.wait(g, [&] { return answer; });
  };
  FakeContent content(
      [&]() -> Result<sc::Content> {
        stuck();
        return desk();
      },
      [&]() -> Result<std::vector<display::Window>> {
        stuck();
        return desk().windows;
      });
  const auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // A sanitizer's runtime starts a thread of its own beside the program's first: one is made first.
  std::thread([] {}).join();
  const std::size_t before = threads();
  sc::set_content_wait(10ms);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(sc_get_sources_count(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto layout = sc_get_window_layout();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error(), "The window server did not answer within 1500 ms");
  EXPECT_EQ(layout.error(), sc::server_silent_text());
  EXPECT_LE(threads(), before + 1);
  EXPECT_EQ(sc::display_lane_backlog(), 3u);  // the stuck listing, one more, and the windows
  {
    std::lock_guard g(lock);
    answer = true;
  }
  cv.notify_all();
  EXPECT_TRUE(wait_until([] { return sc::display_lane_backlog() == 0; }));
  EXPECT_EQ(sc_get_sources_count(), 11);  // the whole desk, as listed above
}

// ---- window layout ----

TEST(WindowLayout, OnScreenNormalWindowsOfOtherProcessesFrontToBack) {
  const std::int64_t self = display::own_process_id();
  display::Window ours = make_window(2, "Ours", "Quorvan", {0, 0, 500, 500}, self);
  ours.own = true;
  display::Window ours_without_pid = make_window(11, "Ours too", "Quorvan", {0, 0, 500, 500}, 0);
  ours_without_pid.own = true;
  std::vector<display::Window> windows = {
      make_window(1, "Front", "A", {10, 20, 300, 200}),
      ours,
      ours_without_pid,
      // A process id says nothing of whose window it is: the window decides.
      make_window(12, "Claims our pid", "F", {0, 0, 300, 300}, self),
      managed(make_window(10, "xmessage", "Xmessage", {300, 200, 591, 68}, 0)),  // small but managed
      make_window(3, "", "B", {40, 40, 100, 100}),                               // no title, still listed
      make_window(4, "Menu bar", "Shell", {0, 0, 1920, 30}, 77, display::kLayerDock),
      make_window(5, "Palette", "C", {0, 0, 200, 200}, 77, display::kLayerFloating),
      make_window(6, "Popup", "C", {0, 0, 200, 200}, 77, display::kLayerPopup),
      make_window(7, "Minimised", "D", {0, 0, 400, 400}, 77, display::kLayerNormal, false),
      make_window(8, "Thin", "E", {0, 0, 99, 400}),
      make_window(9, "Back", "", {-50, 700, 640, 480}, 0),
  };
  bool failing = false;
  FakeContent content([] { return sc::Content{}; },
                      [&]() -> Result<std::vector<display::Window>> {
                        if (failing) return quorvan::fail("no window server");
                        return windows;
                      });
  ASSERT_EQ(sc_get_window_layout_count(), 5);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 5; ++i) {
    auto info = sc_get_window_at_index(i);
    ASSERT_TRUE(info);
    ids.push_back(info->window_number);
    if (info->window_number == 9) {
      EXPECT_EQ(field(info->title), "Back");
      EXPECT_EQ(field(info->owner_name), "");
      EXPECT_EQ(info->x, -50);
      EXPECT_EQ(info->y, 700);
      EXPECT_EQ(info->width, 640);
      EXPECT_EQ(info->height, 480);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 12, 10, 3, 9}));
  EXPECT_FALSE(sc_get_window_at_index(5));
  EXPECT_FALSE(sc_get_window_at_index(-1));
  failing = true;
  EXPECT_EQ(sc_get_window_layout_count(), -1);
  EXPECT_FALSE(sc_get_window_at_index(0));
  auto layout = sc_get_window_layout();
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error(), "Failed to enumerate on-screen windows");
}

// ---- start ----

TEST_F(ScreenTrack, StartFailuresAnswerTheirCodes) {
  struct Case {
    const char* what;
    const char* type;
    std::uint32_t id;
    double cx, cy, cw, ch;
    std::function<void(Harness&)> arrange;
    int code;
  };
  const Case cases[] = {
      {"unknown source type", "iphone", 11, 0, 0, 0, 0, nullptr, -3},
      {"no such display", "screen", 99, 0, 0, 0, 0, nullptr, -3},
      {"no such window", "window", 999, 0, 0, 0, 0, nullptr, -3},
      {"area off its display", "area", 11, 2000, 0, 100, 100, nullptr, -3},
      {"no stream", "screen", 11, 0, 0, 0, 0, [](Harness& h) { h.no_stream = true; }, -4},
      {"no writer", "screen", 11, 0, 0, 0, 0, [](Harness& h) { h.no_writer = true; }, -5},
      {"input refused", "screen", 11, 0, 0, 0, 0, [](Harness& h) { h.refuse_input = true; }, -6},
      {"capture refused", "screen", 11, 0, 0, 0, 0, [](Harness& h) { h.fail_start = true; }, -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h_.no_stream = h_.no_writer = h_.refuse_input = h_.fail_start = false;
    if (c.arrange) c.arrange(h_);
    EXPECT_EQ(code(sc_start_recording_immediate(c.type, c.id, dir_.path().c_str(), c.cx, c.cy, c.cw, c.ch)), c.code);
    EXPECT_FALSE(sc_is_recording());
  }
  h_.fail_start = false;
  ASSERT_EQ(start_screen(), 0);
  EXPECT_TRUE(sc_is_recording());
  EXPECT_EQ(start_screen(), -1);
  EXPECT_TRUE(sc_stop_recording());
  EXPECT_FALSE(sc_stop_recording());
}

TEST_F(ScreenTrack, NoContentAnswersMinusTwo) {
  FakeContent none([]() -> Result<sc::Content> { return quorvan::fail("no permission"); });
  EXPECT_EQ(start_screen(), -2);
}

TEST_F(ScreenTrack, SizesOriginsAndCropsOfEachSourceKind) {
  struct Case {
    const char* what;
    const char* type;
    std::uint32_t id;
    display::Rect crop_in;
    bool window_pixels;
    double width, height, origin_x, origin_y, scale;
    int pixel_w, pixel_h;
    capture::ContentFilter::Kind kind;
    std::uint32_t filter_display;
    std::optional<display::Rect> crop;
  };
  using K = capture::ContentFilter::Kind;
  const Case cases[] = {
      {"main display", "screen", 11, {}, true, 1920, 1080, 0, 0, 1, 1920, 1080, K::Display, 11, std::nullopt},
      {"display to the right, taller", "screen", 22, {}, true, 2560, 1440, 1920, -360, 1, 2560, 1440, K::Display, 22,
       std::nullopt},
      {"display wider than 3840 pixels", "screen", 33, {}, true, 5120, 2880, 0, -2880, 0.75, 3840, 2160, K::Display,
       33, std::nullopt},
      {"area", "area", 11, {100, 50, 640, 480}, true, 640, 480, 100, 550, 1, 640, 480, K::Display, 11,
       display::Rect{100, 50, 640, 480}},
      {"area of odd size", "area", 11, {101, 51, 641, 481}, true, 640, 480, 101, 549, 1, 640, 480, K::Display, 11,
       display::Rect{101, 51, 640, 480}},
      {"area over the display's corner", "area", 11, {1800, 1000, 400, 300}, true, 120, 80, 1800, 0, 1, 120, 80,
       K::Display, 11, display::Rect{1800, 1000, 120, 80}},
      {"area of the display to the right", "area", 22, {10, 20, 300, 200}, true, 300, 200, 1930, 860, 1, 300, 200,
       K::Display, 22, display::Rect{10, 20, 300, 200}},
      {"window on the main display", "window", 101, {}, true, 800, 600, 100, 280, 1, 800, 600, K::Window, 11,
       display::Rect{100, 200, 800, 600}},
      {"window of no known application", "window", 105, {}, true, 300, 200, 400, 480, 1, 300, 200, K::Window, 0,
       std::nullopt},
      {"window across two displays: the last one it touches", "window", 106, {}, true, 400, 300, 1800, 680, 1, 400,
       300, K::Window, 22, display::Rect{-120, 100, 400, 300}},
      {"window across two displays, taken from the display", "window", 106, {}, false, 280, 300, 1800, 680, 1, 280,
       300, K::Window, 22, display::Rect{0, 100, 280, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sc::set_window_pixels_override(c.window_pixels);
    ASSERT_EQ(code(sc_start_recording_immediate(c.type, c.id, dir_.path().c_str(), c.crop_in.x, c.crop_in.y,
                                           c.crop_in.width, c.crop_in.height)),
              0);
    EXPECT_EQ(sc_get_original_width(), c.width);
    EXPECT_EQ(sc_get_original_height(), c.height);
    EXPECT_EQ(sc_get_source_origin_x(), c.origin_x);
    EXPECT_EQ(sc_get_source_origin_y(), c.origin_y);
    EXPECT_DOUBLE_EQ(sc_get_recording_scale(), c.scale);
    auto req = sc::last_stream_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->config.width, c.pixel_w);
    EXPECT_EQ(req->config.height, c.pixel_h);
    EXPECT_FALSE(req->config.shows_cursor);
    EXPECT_EQ(req->config.queue_depth, 8);
    EXPECT_EQ(req->config.minimum_frame_interval_ns, 16'666'666);
    EXPECT_EQ(req->filter.kind, c.kind);
    EXPECT_EQ(req->filter.display_id, c.filter_display);
    EXPECT_EQ(req->config.source_rect.has_value(), c.crop.has_value());
    if (c.crop && req->config.source_rect) {
      EXPECT_EQ(*req->config.source_rect, *c.crop);
    }
    EXPECT_EQ(h_.settings.width, c.pixel_w);
    EXPECT_EQ(h_.settings.height, c.pixel_h);
    EXPECT_TRUE(sc_stop_recording());
  }
}

TEST_F(ScreenTrack, EncoderSettingsFollowThePixelSize) {
  ASSERT_EQ(start_screen(), 0);
  EXPECT_EQ(h_.settings.profile, "high");
  EXPECT_EQ(h_.settings.expected_frame_rate, 60.0);
  EXPECT_EQ(h_.settings.max_key_frame_interval, 60);
  EXPECT_EQ(h_.settings.average_bit_rate, 30'000'000);  // 1920 x 1080 x 0.1 is raised to the floor
  sc_stop_recording();
  ASSERT_EQ(code(sc_start_recording_immediate("screen", 33, dir_.path().c_str(), 0, 0, 0, 0)), 0);
  EXPECT_EQ(h_.settings.average_bit_rate, 30'000'000);  // 3840 x 2160 x 0.1 = 829,440
}

// ---- the slot grid and the frame repeater ----

TEST_F(ScreenTrack, AStillPictureIsRepeatedAtEverySlot) {
  ASSERT_EQ(start_screen(), 0);
  EXPECT_EQ(sc_get_start_time_ns(), 0);
  push(1);
  EXPECT_EQ(sc_get_start_time_ns(), 5'000'000'000);
  advance_ms(1000);
  // One second: slots 0 to 59, the first captured and 59 repeated (slot 60 is not due yet).
  ASSERT_TRUE(wait_until([&] { return appended() == 60; })) << appended();
  std::this_thread::sleep_for(50ms);
  auto a = h_.snapshot();
  EXPECT_EQ(slots(a), range(0, 60));
  for (const auto& x : a) EXPECT_EQ(tag_of(x), 1);
  EXPECT_EQ(sc_get_frame_count(), 60);
  EXPECT_EQ(sc::track_counters().repeated, 59);
}

TEST_F(ScreenTrack, CapturedFramesTakeOneSlotEach) {
  ASSERT_EQ(start_screen(), 0);
  push(0);
  // Frames a little early or late around their slot: each takes its own slot and nothing repeats.
  const double jitter[] = {3, -3, 5, -6, 0, 7, -2, 4};
  for (int k = 1; k <= 40; ++k) {
    clock_.set_ns(5'000'000'000 + static_cast<std::int64_t>((k * 1000.0 / 60 + jitter[k % 8]) * 1e6));
    push(k);
  }
  ASSERT_TRUE(wait_until([&] { return appended() == 41; }));
  auto a = h_.snapshot();
  EXPECT_EQ(slots(a), range(0, 41));
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(tag_of(a[i]), static_cast<int>(i));
  EXPECT_EQ(sc::track_counters().repeated, 0);
}

TEST_F(ScreenTrack, ALateFrameFindsTheSlotsBeforeItFilled) {
  ASSERT_EQ(start_screen(), 0);
  push(1);
  advance_ms(1000.0 / 60);
  push(2);
  // Three slots late: slots 2 and 3 show frame 2 again, frame 3 takes slot 4.
  advance_ms(3 * 1000.0 / 60);
  push(3);
  ASSERT_TRUE(wait_until([&] { return appended() >= 5; }));
  auto a = h_.snapshot();
  ASSERT_GE(a.size(), 5u);
  a.resize(5);
  EXPECT_EQ(slots(a), range(0, 5));
  std::vector<int> tags;
  for (const auto& x : a) tags.push_back(tag_of(x));
  EXPECT_EQ(tags, (std::vector<int>{1, 2, 2, 2, 3}));
}

TEST_F(ScreenTrack, ASecondFrameForATakenSlotShowsAtTheNextOne) {
  ASSERT_EQ(start_screen(), 0);
  push(1);
  advance_ms(2);
  push(2);  // the same slot as frame 1: refused, kept as the latest frame
  EXPECT_EQ(appended(), 1u);
  EXPECT_EQ(sc_get_frame_count(), 1);
  // Slot 1 stays empty for a whole slot: the repeater fills it with the latest frame.
  advance_ms(2 * 1000.0 / 60 + 0.5);
  ASSERT_TRUE(wait_until([&] { return appended() == 2; }));
  auto a = h_.snapshot();
  EXPECT_EQ(tag_of(a[1]), 2);
  EXPECT_EQ(slots(a), range(0, 2));
}

TEST_F(ScreenTrack, APauseDropsCapturedFramesWhileTheRepeaterRunsOn) {
  ASSERT_EQ(start_screen(), 0);
  push(1);
  rc_exchange_paused(true);
  for (int i = 0; i < 20; ++i) {
    advance_ms(100);
    push(50 + i);  // dropped: neither appended nor the latest frame
  }
  // Two seconds of pause: about 120 repeats of frame 1.
  ASSERT_TRUE(wait_until([&] { return appended() == 120; })) << appended();
  rc_exchange_paused(false);
  push(9);
  ASSERT_TRUE(wait_until([&] { return appended() == 121; }));
  auto a = h_.snapshot();
  for (std::size_t i = 0; i + 1 < a.size(); ++i) EXPECT_EQ(tag_of(a[i]), 1);
  EXPECT_EQ(tag_of(a.back()), 9);
  EXPECT_EQ(slots(a), range(0, 121));
}

TEST_F(ScreenTrack, APausedStartWaitsForTheFirstFrameAfterTheResume) {
  ASSERT_EQ(start_screen(), 0);
  rc_exchange_paused(true);
  push(1);
  advance_ms(500);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(appended(), 0u);
  EXPECT_EQ(sc_get_start_time_ns(), 0);
  rc_exchange_paused(false);
  push(2);
  EXPECT_EQ(sc_get_start_time_ns(), 5'500'000'000);
  ASSERT_EQ(appended(), 1u);
  EXPECT_EQ(tag_of(h_.snapshot()[0]), 2);
}

// What waits for a busy writer is bounded in time: from kBehindSlots on a new picture is left out
// (its slot repeats the latest picture taken), and at kMaxWaitingSlots the waiting slots go to the
// writer at once as repeats of the picture it was given last: no slot is lost.
TEST_F(ScreenTrack, ABusyWriterDropsPicturesThenTakesTheWaitingSlotsAsRepeats) {
  constexpr int behind = static_cast<int>(sc::kBehindSlots), most = static_cast<int>(sc::kMaxWaitingSlots);
  static_assert(behind > 11 && most > behind);
  const int n = most + 11;  // pictures pushed while the writer is busy
  ASSERT_EQ(start_screen(), 0);
  push_while_busy(n);
  // Pictures 1 to `behind` wait; the later ones are left out up to slot most + 1 at least, and the
  // repeater fills their slots (up to n - 1, which is due) with the last picture that waits. The frame of slot
  // most + 1 finds slots 1 to `most` waiting: they go to the writer as repeats of picture 0, and
  // slots most + 1 to n - 1 wait.
  ASSERT_TRUE(wait_until([&] {
    return appended() == static_cast<std::size_t>(most + 1) && sc::track_counters().queued == n - most - 1;
  })) << appended() << " appended, " << sc::track_counters().queued << " queued";
  auto counters = sc::track_counters();
  EXPECT_EQ(counters.dropped, 0);
  EXPECT_EQ(counters.repeated, most);
  // Pictures 1 to most + 1, and later ones that came before the hand-over.
  EXPECT_GE(counters.dropped_pictures, most + 1);
  EXPECT_LE(counters.dropped_pictures, n);
  auto a = h_.snapshot();
  EXPECT_EQ(slots(a), range(0, most + 1));
  for (const auto& x : a) EXPECT_EQ(tag_of(x), 0);
  // Once the writer takes more, the queue goes first, in order, then the new picture: every slot.
  h_.ready = true;
  advance_ms(1000.0 / 60);
  push(n + 1);
  ASSERT_TRUE(wait_until([&] { return appended() == static_cast<std::size_t>(n + 2); })) << appended();
  a = h_.snapshot();
  EXPECT_EQ(slots(a), range(0, n + 2));
  EXPECT_EQ(tag_of(a.back()), n + 1);
  EXPECT_EQ(sc::track_counters().queued, 0);
  EXPECT_EQ(sc::track_counters().dropped, 0);
  EXPECT_EQ(sc_get_frame_count(), n + 2);
}

// A screen that changes while the writer is busy and then stands still sends no other picture: the
// slots after the busy spell show its last picture, not one the screen no longer shows. While the
// encoder is behind, the slots of the pictures left out repeat the one the writer was given (the
// writer makes a repeat of the picture it converted last without encoding it): a left-out picture
// put in by the repeater instead would be one more encode for the encoder that is behind.
TEST_F(ScreenTrack, AfterABusyWriterTheStillScreenShowsItsLastPicture) {
  constexpr int behind = static_cast<int>(sc::kBehindSlots);
  const int n = behind + 5;  // the last few pictures come while the encoder is behind
  ASSERT_EQ(start_screen(), 0);
  push_while_busy(n);
  // The repeater has filled the slots of the pictures left out while the encoder was still behind.
  advance_ms(1000.0 / 60);
  ASSERT_TRUE(wait_until([&] { return sc::track_counters().queued >= n; })) << sc::track_counters().queued;
  const auto left_out = sc::track_counters().dropped_pictures;
  const auto queued = sc::track_counters().queued;
  ASSERT_GE(left_out, 1);
  h_.ready = true;
  // The screen stands still: only the repeater fills the next slots.
  for (int k = 0; k < 4; ++k) advance_ms(1000.0 / 60);
  ASSERT_TRUE(wait_until([&] { return appended() >= static_cast<std::size_t>(n + 3); })) << appended();
  const auto a = h_.snapshot();
  EXPECT_EQ(tag_of(a.back()), n);
  // Picture 0, then what waited for the writer: pictures for their own slots and repeats of the last
  // of them, none left out.
  for (std::int64_t i = 0; i <= queued && i < static_cast<std::int64_t>(a.size()); ++i) {
    EXPECT_LE(tag_of(a[i]), n - left_out) << "slot " << i << " waited with a picture left out";
  }
  // Pictures 0 to n - left_out for their slots, repeats of the last of them, then picture n.
  std::vector<int> tags;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0 && tag_of(a[i]) == tag_of(a[i - 1])) {
      EXPECT_EQ(a[i].image, a[i - 1].image) << "slot " << i << " repeats another buffer of its picture";
      continue;
    }
    tags.push_back(tag_of(a[i]));
  }
  std::vector<int> expected;
  for (int k = 0; k <= n - left_out; ++k) expected.push_back(k);
  expected.push_back(n);
  EXPECT_EQ(tags, expected);
}

TEST_F(ScreenTrack, RepeatsThatWaitedBehindABusyWriterStillCountAsRepeats) {
  ASSERT_EQ(start_screen(), 0);
  push(1);
  h_.ready = false;
  // Nine and a half slots of a still picture: slots 1 to 9 are due and wait in the queue.
  advance_ms(10 * 1000.0 / 60);
  ASSERT_TRUE(wait_until([&] { return sc::track_counters().queued == 9; })) << sc::track_counters().queued;
  EXPECT_EQ(sc::track_counters().repeated, 0);
  // The writer takes more: the queued repeats go in first, then the repeat of slot 10.
  h_.ready = true;
  advance_ms(1000.0 / 60);
  ASSERT_TRUE(wait_until([&] { return appended() == 11; })) << appended();
  auto a = h_.snapshot();
  EXPECT_EQ(slots(a), range(0, 11));
  const auto counters = sc::track_counters();
  EXPECT_EQ(counters.queued, 0);
  EXPECT_EQ(counters.dropped, 0);
  EXPECT_EQ(counters.repeated, 10);
  EXPECT_EQ(sc_get_frame_count(), 11);
}

// The frames waiting behind a busy encoder when the stop comes are the end of the take: the stop hands
// them over once the writer takes more; what it never takes is counted as dropped, and the stop ends.
TEST_F(ScreenTrack, TheStopWritesTheFramesStillQueued) {
  ASSERT_EQ(start_screen(), 0);
  push_while_busy(10);
  ASSERT_EQ(sc::track_counters().queued, 10);
  h_.ready = true;
  ASSERT_TRUE(sc_stop_recording());
  std::vector<int> tags;
  for (const auto& x : h_.snapshot()) tags.push_back(tag_of(x));
  std::vector<int> expected;
  for (int k = 0; k <= 10; ++k) expected.push_back(k);
  EXPECT_EQ(tags, expected);
}

TEST_F(ScreenTrack, AWriterThatNeverTakesMoreDoesNotHoldTheStop) {
  ASSERT_EQ(start_screen(), 0);
  push_while_busy(5);
  ASSERT_TRUE(sc_stop_recording());
  EXPECT_EQ(appended(), 1u);
}

TEST_F(ScreenTrack, AnInputThatTurnsBusyWhileDrainingLosesNoFrame) {
  ASSERT_EQ(start_screen(), 0);
  push_while_busy(10);
  ASSERT_EQ(sc::track_counters().queued, 10);
  // The input takes four, then is busy again: the new frame waits behind the six left.
  h_.ready_budget = 4;
  h_.ready = true;
  advance_ms(1000.0 / 60);
  push(11);
  EXPECT_EQ(appended(), 5u);
  EXPECT_EQ(sc::track_counters().queued, 7);
  h_.ready_budget = -1;
  advance_ms(1000.0 / 60);
  push(12);
  auto a = h_.snapshot();
  std::vector<int> tags;
  for (const auto& x : a) tags.push_back(tag_of(x));
  std::vector<int> expected;
  for (int k = 0; k <= 12; ++k) expected.push_back(k);
  EXPECT_EQ(tags, expected);
  EXPECT_EQ(slots(a), range(0, 13));
}

// ---- stop ----

TEST_F(ScreenTrack, TheStopWritesThePlaylistOfTheListedSegments) {
  const auto segments = dir_.path() / "segments";
  ASSERT_EQ(start_screen(), 0);
  push(1);
  ASSERT_TRUE(sc_stop_recording());
  EXPECT_TRUE(h_.finished);
  EXPECT_TRUE(std::filesystem::exists(segments / "init.mp4"));
  const std::vector<media::SegmentEntry> listed{{"seg_0.m4s", 1.0}, {"seg_1.m4s", 1.0}, {"seg_2.m4s", 0.5333}};
  EXPECT_EQ(quorvan::testing::read_text(segments / "playlist.m3u8"), media::playlist_text(listed));
  // What the coordinator reads stays after the stop.
  EXPECT_EQ(sc_get_frame_count(), 1);
  EXPECT_EQ(sc_get_start_time_ns(), 5'000'000'000);
  EXPECT_FALSE(sc_is_recording());
}

TEST_F(ScreenTrack, AStopBeforeTheFirstFrameWritesNoPlaylist) {
  const auto segments = dir_.path() / "segments";
  ASSERT_EQ(start_screen(), 0);
  ASSERT_TRUE(sc_stop_recording());
  EXPECT_TRUE(std::filesystem::is_directory(segments));
  EXPECT_FALSE(std::filesystem::exists(segments / "playlist.m3u8"));
  EXPECT_EQ(sc_get_frame_count(), 0);
}

TEST_F(ScreenTrack, AStreamErrorKeepsTheTake) {
  const auto segments = dir_.path() / "segments";
  ASSERT_EQ(start_screen(), 0);
  push(1);
  advance_ms(1000.0 / 60);
  push(2);
  capture::StreamOutput* out;
  {
    std::lock_guard lock(h_.mutex);
    out = h_.output;
  }
  out->stream_did_stop_with_error("The window was closed");
  EXPECT_EQ(sc_get_end_cause(), "The screen recording stopped: The window was closed");
  // Nothing more is appended, neither captured nor repeated.
  push(3);
  advance_ms(1000);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(appended(), 2u);
  // The stop still finishes the writer and writes the playlist.
  EXPECT_TRUE(sc_is_recording());
  EXPECT_TRUE(sc_stop_recording());
  EXPECT_TRUE(h_.finished);
  EXPECT_TRUE(std::filesystem::exists(segments / "playlist.m3u8"));
  EXPECT_EQ(sc_get_frame_count(), 2);
}
