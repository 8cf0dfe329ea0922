// X11 backend of screen streams, over xcb.
//
// Each stream has its own connection and capture thread. Every minimum frame interval the thread
// looks whether the source was drawn to (DAMAGE) and, if so, takes the picture with MIT-SHM
// (GetImage through the socket when the server offers no shared memory) into a buffer of the
// stream's pool. Server-side images never contain the cursor, so no picture shows it.
//
// A window is taken from its own pixels when the server has Composite: the window is redirected
// automatically (the server keeps painting it on screen) and its backing pixmap is read, so windows
// over it do not show and it may be moved. Without Composite the stream takes the fallback crop of
// the display instead, which shows whatever covers the window there.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/capture/backend.hpp"
#include "platform/capture/frames.hpp"
#include "platform/display/backend.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/log.hpp"
#include "platform/system/x11_reply.hpp"

namespace quorvan::platform::capture {
namespace {

using platform::x11::Reply;

bool request_ok(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* e = xcb_request_check(c, cookie);
  std::free(e);
  return e == nullptr;
}

// Copies 32-bit rows from the server's image, setting the fourth byte (padding in a depth-24 image)
// to an opaque alpha. Written as a plain loop over 32-bit words so that the compiler vectorises it.
void copy_opaque(const std::uint8_t* src, int src_stride, media::PixelBuffer& dst) {
  const std::size_t row_words = static_cast<std::size_t>(dst.width);
  const bool packed = src_stride == dst.stride && dst.stride == dst.width * 4;
  const std::size_t rows = packed ? 1 : static_cast<std::size_t>(dst.height);
  const std::size_t words = packed ? row_words * dst.height : row_words;
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* s = src + y * src_stride;
    std::uint8_t* d = dst.row(static_cast<int>(y));
    for (std::size_t i = 0; i < words; ++i) {
      std::uint32_t px;
      std::memcpy(&px, s + i * 4, 4);
      px |= 0xFF000000u;
      std::memcpy(d + i * 4, &px, 4);
    }
  }
}

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = system::module_logger("platform.capture");
  return *logger;
}

// Whether this server offers Composite 0.2 (window pixmaps); asked once per process.
bool server_has_window_pixmaps() {
  static std::once_flag once;
  static bool has = false;
  std::call_once(once, [] {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_composite_id);
    if (ext && ext->present) {
      Reply<xcb_composite_query_version_reply_t> v(
          xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
      has = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    xcb_disconnect(c);
  });
  return has;
}

class X11Stream final : public Stream {
 public:
  X11Stream(const ContentFilter& filter, const StreamConfiguration& config, StreamOutput& output)
      : filter_(filter), config_(config), output_(output), pool_(std::make_shared<FramePool>(config.queue_depth)) {}

  ~X11Stream() override {
    (void)stop_capture();
  }

  Result<void> start_capture() override {
    if (thread_.joinable()) return fail("The stream is already capturing");
    int screen_num = 0;
    c_ = xcb_connect(nullptr, &screen_num);
    if (!c_ || xcb_connection_has_error(c_)) {
      close_connection();
      return fail("Cannot open display");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    if (auto r = check_pixel_format(it.data->root_depth); !r) {
      close_connection();
      return r;
    }
    auto source = resolve_source();
    if (!source) {
      close_connection();
      return fail(source.error());
    }
    setup_shm();
    setup_damage();
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    log().info("[Capture] Stream started ({}): {}x{} at {},{}", method(), grab_.width, grab_.height, grab_.x, grab_.y);
    return ok();
  }

  Result<void> stop_capture() override {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
    release_server_resources();
    close_connection();
    return ok();
  }

  std::string method() const override { return window_pixels_ ? "window pixels" : "display crop"; }

 private:
  struct GrabRect {
    int x = 0, y = 0, width = 0, height = 0;
  };

  Result<void> check_pixel_format(std::uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
      if (f.data->depth == depth) {
        if (f.data->bits_per_pixel == 32 && (depth == 24 || depth == 32) &&
            setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) {
          return ok();
        }
        break;
      }
    }
    return fail("The display's pixel format is not 32-bit BGRA");
  }

  Result<void> resolve_source() {
    if (filter_.kind == ContentFilter::Kind::Window && server_has_window_pixmaps() && setup_window_pixmap()) {
      window_pixels_ = true;
      return ok();
    }
    // The display, or the display's area under the window.
    auto displays = display::x11::list_displays();  // the X screen's own monitors
    if (!displays) return fail(displays.error());
    auto d = std::find_if(displays->begin(), displays->end(),
                          [&](const display::Display& x) { return x.id == filter_.display_id; });
    if (d == displays->end()) {
      return fail(filter_.kind == ContentFilter::Kind::Window ? "The window cannot be captured"
                                                              : "The display is not connected");
    }
    display::Rect area{0, 0, d->bounds.width, d->bounds.height};
    if (config_.source_rect) {
      area = clamp_to_display(*config_.source_rect, d->bounds.width, d->bounds.height);
    } else if (filter_.kind == ContentFilter::Kind::Window) {
      return fail("The window cannot be captured");
    }
    if (area.empty()) return fail("The captured area lies outside the display");
    const double s = d->scale > 0 ? d->scale : 1.0;
    grab_.x = static_cast<int>(d->native_bounds.x + area.x * s);
    grab_.y = static_cast<int>(d->native_bounds.y + area.y * s);
    grab_.width = even_size(static_cast<int>(area.width * s));
    grab_.height = even_size(static_cast<int>(area.height * s));
    drawable_ = root_;
    return ok();
  }

  // Redirects the window and names its pixmap; false leaves the window as it was.
  bool setup_window_pixmap() {
    window_ = filter_.window_id;
    if (!request_ok(c_, xcb_composite_redirect_window_checked(c_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
      window_ = XCB_NONE;
      return false;
    }
    redirected_ = true;
    std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, window_, XCB_CW_EVENT_MASK, &mask);
    if (!name_pixmap()) {
      xcb_composite_unredirect_window(c_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      redirected_ = false;
      window_ = XCB_NONE;
      return false;
    }
    return true;
  }

  // (Re)names the window's current pixmap after a resize; false when the window cannot give one
  // (unmapped or gone).
  bool name_pixmap() {
    if (pixmap_ != XCB_NONE) {
      xcb_free_pixmap(c_, pixmap_);
      pixmap_ = XCB_NONE;
      drawable_ = XCB_NONE;
    }
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr));
    if (!g) return false;
    xcb_pixmap_t p = xcb_generate_id(c_);
    if (!request_ok(c_, xcb_composite_name_window_pixmap_checked(c_, window_, p))) return false;
    pixmap_ = p;
    drawable_ = p;
    // The pixmap holds the border too.
    grab_.x = g->border_width;
    grab_.y = g->border_width;
    grab_.width = even_size(g->width);
    grab_.height = even_size(g->height);
    return true;
  }

  void setup_shm() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_shm_id);
    if (!ext || !ext->present) return;
    Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
    use_shm_ = v != nullptr;
    ensure_shm(grab_.width, grab_.height);
  }

  // A shared segment that holds a picture of this size; false (GetImage then) when none can be made.
  bool ensure_shm(int width, int height) {
    if (!use_shm_) return false;
    std::size_t need = static_cast<std::size_t>(width) * height * 4;
    if (shm_addr_ && shm_size_ >= need) return true;
    release_shm();
    int id = shmget(IPC_PRIVATE, need, IPC_CREAT | 0600);
    if (id < 0) {
      use_shm_ = false;
      return false;
    }
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      use_shm_ = false;
      return false;
    }
    xcb_shm_seg_t seg = xcb_generate_id(c_);
    bool attached = request_ok(c_, xcb_shm_attach_checked(c_, seg, static_cast<std::uint32_t>(id), 0));
    // Marked for removal at once: the segment goes away with the last process that has it attached.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(addr);
      use_shm_ = false;  // a server on another machine: GetImage through the socket
      return false;
    }
    shm_seg_ = seg;
    shm_addr_ = static_cast<std::uint8_t*>(addr);
    shm_size_ = need;
    return true;
  }

  void release_shm() {
    if (shm_addr_) {
      if (c_) xcb_shm_detach(c_, shm_seg_);
      shmdt(shm_addr_);
      shm_addr_ = nullptr;
      shm_size_ = 0;
    }
  }

  void setup_damage() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_damage_id);
    if (!ext || !ext->present) return;
    Reply<xcb_damage_query_version_reply_t> v(
        xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
    if (!v) return;
    damage_event_ = ext->first_event + XCB_DAMAGE_NOTIFY;
    damage_ = xcb_generate_id(c_);
    xcb_drawable_t watched = window_pixels_ ? window_ : root_;
    if (!request_ok(c_, xcb_damage_create_checked(c_, damage_, watched, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
      damage_ = XCB_NONE;
    }
  }

  void release_server_resources() {
    if (!c_) return;
    if (damage_ != XCB_NONE) xcb_damage_destroy(c_, damage_);
    damage_ = XCB_NONE;
    if (pixmap_ != XCB_NONE) xcb_free_pixmap(c_, pixmap_);
    pixmap_ = XCB_NONE;
    if (redirected_) xcb_composite_unredirect_window(c_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    redirected_ = false;
    release_shm();
    xcb_flush(c_);
  }

  void close_connection() {
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
  }

  // The capture thread.
  void run() {
    using clock = std::chrono::steady_clock;
    const auto interval = std::chrono::nanoseconds(std::max<std::int64_t>(config_.minimum_frame_interval_ns, 1'000'000));
    auto next = clock::now();
    bool dirty = true;  // the first picture always comes
    int skipped = 0;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
      }
      next += interval;
      if (clock::now() > next + interval) next = clock::now() + interval;  // fell behind: no burst

      bool resized = false;
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        const std::uint8_t type = ev->response_type & 0x7f;
        if (damage_ != XCB_NONE && type == damage_event_) {
          dirty = true;
        } else if (type == XCB_CONFIGURE_NOTIFY && window_pixels_) {
          auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
          if (e->window == window_ && (even_size(e->width) != grab_.width || even_size(e->height) != grab_.height)) {
            resized = true;
          }
        } else if (type == XCB_DESTROY_NOTIFY && window_pixels_) {
          std::free(ev);
          return stopped_with_error("The window was closed");
        } else if (type == XCB_MAP_NOTIFY && window_pixels_) {
          resized = true;  // a window mapped again has a new pixmap
        }
        std::free(ev);
      }
      if (xcb_connection_has_error(c_)) return stopped_with_error("The connection to the window server was lost");
      if (resized) {
        if (!name_pixmap()) continue;  // unmapped for now: nothing to take
        dirty = true;
      }
      if (drawable_ == XCB_NONE) continue;
      if (damage_ != XCB_NONE) {
        if (!dirty) continue;
        // Taken back before the picture, so that drawing during the grab shows up next time.
        xcb_damage_subtract(c_, damage_, XCB_NONE, XCB_NONE);
        dirty = false;
      }
      auto buffer = pool_->acquire(grab_.width, grab_.height);
      if (!buffer) {
        if (skipped++ % 60 == 0) log().warn("[Capture] Every picture buffer is held; skipping pictures");
        dirty = true;
        continue;
      }
      // The picture shows the screen as the server sees it when it takes the request: the time is
      // read just before asking (a buffer that had to be made first may have taken a while).
      const std::int64_t taken_ns = system::host_time_ns();
      if (!grab(*buffer)) {
        if (window_pixels_ && !window_exists()) return stopped_with_error("The window was closed");
        dirty = true;
        continue;
      }
      output_.stream_did_output(media::VideoFrame{std::move(buffer), media::MediaTime::from_ns(taken_ns)});
    }
  }

  bool grab(media::PixelBuffer& out) {
    if (ensure_shm(out.width, out.height)) {
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          c_,
          xcb_shm_get_image(c_, drawable_, static_cast<std::int16_t>(grab_.x), static_cast<std::int16_t>(grab_.y),
                            static_cast<std::uint16_t>(out.width), static_cast<std::uint16_t>(out.height), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_, 0),
          nullptr));
      if (!r) return false;
      copy_opaque(shm_addr_, out.width * 4, out);
      return true;
    }
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable_, static_cast<std::int16_t>(grab_.x),
                      static_cast<std::int16_t>(grab_.y), static_cast<std::uint16_t>(out.width),
                      static_cast<std::uint16_t>(out.height), ~0u),
        nullptr));
    if (!r) return false;
    if (xcb_get_image_data_length(r.get()) < out.width * out.height * 4) return false;
    copy_opaque(xcb_get_image_data(r.get()), out.width * 4, out);
    return true;
  }

  bool window_exists() {
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window_), nullptr));
    return a != nullptr;
  }

  void stopped_with_error(const std::string& error) {
    log().warn("[Capture] Stream stopped: {}", error);
    output_.stream_did_stop_with_error(error);
  }

  const ContentFilter filter_;
  const StreamConfiguration config_;
  StreamOutput& output_;
  std::shared_ptr<FramePool> pool_;

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  xcb_drawable_t drawable_ = XCB_NONE;
  GrabRect grab_;

  bool window_pixels_ = false;
  xcb_window_t window_ = XCB_NONE;
  bool redirected_ = false;
  xcb_pixmap_t pixmap_ = XCB_NONE;

  bool use_shm_ = false;
  xcb_shm_seg_t shm_seg_ = 0;
  std::uint8_t* shm_addr_ = nullptr;
  std::size_t shm_size_ = 0;

  xcb_damage_damage_t damage_ = XCB_NONE;
  std::uint8_t damage_event_ = 0;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace

std::unique_ptr<Stream> x11::create(const ContentFilter& filter, const StreamConfiguration& config,
                                    StreamOutput& output) {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return nullptr;
  StreamConfiguration c = config;
  c.width = even_size(c.width);
  c.height = even_size(c.height);
  c.shows_cursor = false;
  return std::make_unique<X11Stream>(filter, c, output);
}

double x11::point_pixel_scale(const ContentFilter&) { return 1.0; }

bool x11::captures_window_pixels() { return server_has_window_pixmaps(); }

}  // namespace quorvan::platform::capture
