// Wayland backend of screen streams: the desktop portal's screen-cast session (portal.hpp) and the
// PipeWire stream it grants.
//
// The stream runs on a PipeWire thread loop of its own. The compositor sends a buffer when the
// output changed (and buffers without picture when only the cursor moved); a client that commits
// the same pixels again still makes it send one, so a picture equal to the last one offered is not
// offered again: a still output gives the receiver no work, as DAMAGE does on X11. Shared-memory
// buffers (and DMA-BUF buffers that can be mapped) are read in place; each picture is copied once,
// into a buffer of the stream's pool, cropped to the area, with an opaque alpha. The cursor is never
// in the picture: the stream's cursor metadata (when the portal offers it) is published to the
// pointer facility instead.
//
// A stream that is lost ends with stream_did_stop_with_error, whichever way it goes: PipeWire gone
// (the stream's error, or the core's), the stream's node gone from PipeWire (the portal backend that
// made it ended), or the portal's session closed.
#include <linux/dma-buf.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/capture/backend.hpp"
#include "platform/capture/portal.hpp"
#include "platform/capture/frames.hpp"
#include "platform/pointer/stream_cursor.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/log.hpp"

namespace quorvan::platform::capture {
namespace {

constexpr int kStartMs = 10'000;
constexpr int kCursorSize = 256;
// How often the portal's session is asked whether it was closed, while the stream runs.
constexpr int kSessionWatchMs = 250;

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = system::module_logger("platform.capture");
  return *logger;
}

void init_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// What the portal offers: asked until it answers once, then kept for the process. The error says
// why it did not answer.
Result<portal::Offer> offer() {
  static std::mutex mutex;
  static std::optional<portal::Offer> known;
  std::lock_guard lock(mutex);
  if (known) return *known;
  auto r = portal::ask_offer();
  if (!r) {
    log().warn("[Capture] {}", r.error());
    return fail(r.error());
  }
  log().info("[Capture] Screen-cast portal version {}: source types {:#x}, cursor modes {:#x}", r->version,
             r->source_types, r->cursor_modes);
  known = *r;
  return *known;
}

// When nothing answers at PipeWire's socket, why: the portal's streams come from PipeWire, and a
// portal whose PipeWire is gone may take long to say so. None when something answers there, or
// when its place is not known, or in a sandbox (where only the portal's remote is reachable).
std::optional<std::string> pipewire_missing() {
  if (::access("/.flatpak-info", F_OK) == 0) return std::nullopt;
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string path = remote && *remote ? remote : "pipewire-0";
  if (path.front() != '/') {
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) return std::nullopt;
    path = std::string(dir) + "/" + path;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  const int err = errno;
  ::close(fd);
  if (answered || (err != ENOENT && err != ECONNREFUSED)) return std::nullopt;
  return fmt::format("PipeWire is not running (nothing answers at {})", path);
}

PixelLayout layout_of(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx: return PixelLayout::BGRX;
    case SPA_VIDEO_FORMAT_BGRA: return PixelLayout::BGRA;
    case SPA_VIDEO_FORMAT_RGBx: return PixelLayout::RGBX;
    case SPA_VIDEO_FORMAT_RGBA: return PixelLayout::RGBA;
    case SPA_VIDEO_FORMAT_xRGB: return PixelLayout::XRGB;
    default: return PixelLayout::Unknown;
  }
}

std::optional<display::Display> display_with_id(std::uint32_t id) {
  auto displays = display::list_displays();
  if (!displays || displays->empty()) return std::nullopt;
  for (const auto& d : *displays) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

// Where a display is in the compositor's layout (the place the portal names for a stream).
bool shares_place(const display::Display& d, const portal::GrantedStream& s) {
  return static_cast<int>(std::lround(d.native_bounds.x)) == s.x &&
         static_cast<int>(std::lround(d.native_bounds.y)) == s.y;
}

std::string display_text(const display::Display& d) {
  return fmt::format("display {} ({}, at {:.0f},{:.0f})", d.id, d.name, d.native_bounds.x, d.native_bounds.y);
}

// Why a granted stream is not the display asked for: the portal shared another output.
std::string other_display_error(const display::Display& asked, const portal::GrantedStream& granted) {
  std::string shared = fmt::format("the output at {},{}", granted.x, granted.y);
  if (auto all = display::list_displays()) {
    for (const auto& d : *all) {
      if (d.id != asked.id && shares_place(d, granted)) shared = display_text(d);
    }
  }
  return fmt::format("The desktop shared {} instead of {}", shared, display_text(asked));
}

class WaylandStream final : public Stream {
 public:
  WaylandStream(const ContentFilter& filter, const StreamConfiguration& config, StreamOutput& output)
      : filter_(filter), config_(config), output_(output), pool_(std::make_shared<FramePool>(config.queue_depth)) {}

  ~WaylandStream() override { (void)stop_capture(); }

  Result<void> start_capture() override {
    if (loop_) return fail("The stream is already capturing");
    const auto o = offer();
    if (!o) return fail(o.error());
    if (auto missing = pipewire_missing()) return fail(*missing);
    // The display whose stream is asked for (for the area's crop and the cursor's place).
    auto d = display_with_id(filter_.display_id);
    if (!d && filter_.kind == ContentFilter::Kind::Display) return fail("The display is not connected");
    if (!d) {
      // A window on no known display (the window the portal's dialog picks): its pictures, or the
      // main display's when the portal shares no windows.
      auto all = display::list_displays();
      if (all) d = display::main_display(*all);
    }
    if (d) display_ = *d;

    portal::Request request;
    window_pixels_ = filter_.kind == ContentFilter::Kind::Window && (o->source_types & portal::kSourceWindow) != 0;
    request.source_type = window_pixels_ ? portal::kSourceWindow : portal::kSourceMonitor;
    if (filter_.kind == ContentFilter::Kind::Window && !window_pixels_) {
      if (!d) return fail("The window cannot be captured");
      log().info("[Capture] The portal offers no window sources: the window's area of its display is taken");
    }
    request.cursor_mode = (o->cursor_modes & portal::kCursorMetadata) ? portal::kCursorMetadata : portal::kCursorHidden;
    if (auto f = portal::token_file_for(request.source_type)) request.token_file = *f;
    // The picture must be the display asked for, or the cursor and the area would belong to another.
    // A kept permission may restore an earlier choice of another display: then the portal is asked
    // once more without it (its dialog lets the user choose again).
    const bool check_display = !window_pixels_ && d.has_value();
    for (int attempt = 0;; ++attempt) {
      auto session = portal::open_session(request);
      if (!session) return fail(session.error());
      session_ = std::move(*session);
      const portal::GrantedStream& granted = session_->streams().front();
      if (!check_display || granted.width <= 0 || shares_place(*d, granted)) break;
      const std::string why = other_display_error(*d, granted);
      close_session();
      const bool restored = attempt == 0 && request.restore && !request.token_file.empty() &&
                            portal::read_token(request.token_file).has_value();
      log().warn("[Capture] {}{}", why, restored ? "; asking again without the kept permission" : "");
      if (!restored) return fail(why);
      request.restore = false;
    }
    const portal::GrantedStream granted = session_->streams().front();
    stream_x_ = granted.x;
    stream_y_ = granted.y;
    auto fd = session_->open_pipewire_remote();
    if (!fd) {
      close_session();
      return fail(fd.error());
    }
    if (auto r = connect_stream(*fd, granted.node_id); !r) {
      stop_pipewire();
      close_session();
      return r;
    }
    log().info("[Capture] Stream started ({}): node {}", method(), granted.node_id);
    return ok();
  }

  Result<void> stop_capture() override {
    stop_pipewire();
    close_session();
    if (publishes_cursor_) pointer::clear_stream_cursor();
    publishes_cursor_ = false;
    return ok();
  }

  std::string method() const override { return window_pixels_ ? "window pixels" : "portal output"; }

 private:
  Result<void> connect_stream(int fd, std::uint32_t node) {
    init_pipewire();
    loop_ = pw_thread_loop_new("quorvan-capture", nullptr);
    if (!loop_) {
      ::close(fd);
      return fail("Cannot start the PipeWire loop");
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) {
      ::close(fd);
      return fail("Cannot make a PipeWire context");
    }
    if (pw_thread_loop_start(loop_) < 0) {
      ::close(fd);
      return fail("Cannot start the PipeWire loop");
    }
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);  // owns fd from here on
    if (!core_) {
      pw_thread_loop_unlock(loop_);
      return fail("Cannot connect to PipeWire");
    }
    watch_node(node);
    stream_ = pw_stream_new(core_, "Quorvan screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) {
      pw_thread_loop_unlock(loop_);
      return fail("Cannot make the PipeWire stream");
    }
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        static_cast<WaylandStream*>(data)->on_state(state, error);
      };
      e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<WaylandStream*>(data)->on_param(id, param);
      };
      e.process = [](void* data) { static_cast<WaylandStream*>(data)->on_process(); };
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_rectangle def{static_cast<std::uint32_t>(std::max(config_.width, 2)),
                            static_cast<std::uint32_t>(std::max(config_.height, 2))};
    const spa_rectangle min_size{1, 1}, max_size{16384, 16384};
    const spa_fraction rate0{0, 1}, max_def{60, 1}, max_min{1, 1}, max_max{60, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(6, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min_size, &max_size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate0), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&max_def, &max_min, &max_max)));
    int r = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                              params, 1);
    pw_thread_loop_unlock(loop_);
    if (r < 0) return fail(std::string("Cannot connect the PipeWire stream: ") + spa_strerror(r));

    // Bounded wait until the stream flows (or fails): a stream that never starts fails the start.
    std::unique_lock lock(mutex_);
    const bool settled = cv_.wait_for(lock, std::chrono::milliseconds(kStartMs),
                                      [this] { return streaming_ || !stream_error_.empty(); });
    if (!stream_error_.empty()) return fail("The screen-cast stream failed: " + stream_error_);
    if (!settled) return fail("The screen-cast stream did not start within 10 s");
    return ok();
  }

  void on_state(pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_STREAMING) {
      {
        std::lock_guard lock(mutex_);
        streaming_ = true;
      }
      cv_.notify_all();
      start_session_watch();
    }
    if (state == PW_STREAM_STATE_ERROR) lost(error ? error : "stream error");
    if (state == PW_STREAM_STATE_UNCONNECTED) {
      bool was_streaming = false;
      {
        std::lock_guard lock(mutex_);
        was_streaming = streaming_;
      }
      if (was_streaming) lost("the stream was disconnected");
    }
  }

  // The stream is gone: before it flowed, the start fails with the reason; afterwards the receiver is
  // told, once. Nothing is told after the stop began.
  void lost(const std::string& why) {
    bool tell = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!streaming_) {
        if (stream_error_.empty()) stream_error_ = why;
      } else if (!reported_end_) {
        reported_end_ = true;
        tell = true;
      }
    }
    cv_.notify_all();
    if (tell) {
      log().warn("[Capture] Stream stopped: {}", why);
      output_.stream_did_stop_with_error("The screen-cast stream ended: " + why);
    }
  }

  // Watches PipeWire for the end of the connection and of the stream's node: the node goes away with
  // the portal backend that made it, and the stream itself says nothing then. Call with the loop locked.
  void watch_node(std::uint32_t node) {
    node_ = node;
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
        if (id != PW_ID_CORE) return;
        auto* self = static_cast<WaylandStream*>(data);
        if (res == -EPIPE) self->lost("the connection to PipeWire was lost");
        else self->lost(fmt::format("PipeWire failed: {}", message ? message : spa_strerror(res)));
      };
      return e;
    }();
    pw_core_add_listener(core_, &core_listener_, &core_events, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (!registry_) return;
    static const pw_registry_events registry_events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global_remove = [](void* data, std::uint32_t id) {
        auto* self = static_cast<WaylandStream*>(data);
        if (id == self->node_) self->lost("the desktop's screen-cast source went away");
      };
      return e;
    }();
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
  }

  // Asks the portal's session now and then (on the PipeWire thread) whether the desktop closed it.
  void start_session_watch() {
    if (session_timer_ || !loop_) return;
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    session_timer_ = pw_loop_add_timer(
        loop,
        [](void* data, std::uint64_t) {
          auto* self = static_cast<WaylandStream*>(data);
          if (self->session_ && self->session_->closed()) self->lost("the desktop closed the screen-cast session");
        },
        this);
    if (!session_timer_) return;
    timespec every{kSessionWatchMs / 1000, (kSessionWatchMs % 1000) * 1'000'000L};
    pw_loop_update_timer(loop, session_timer_, &every, &every, false);
  }

  void on_param(std::uint32_t id, const spa_pod* param) {
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    format_ = info.format;
    width_ = static_cast<int>(info.size.width);
    height_ = static_cast<int>(info.size.height);
    log().info("[Capture] Stream format: {}x{} (video format {})", width_, height_, info.format);

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[4];
    int n = 0;
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_DmaBuf))));
    params[n++] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(CURSOR_META_SIZE(64, 64), CURSOR_META_SIZE(1, 1),
                                 CURSOR_META_SIZE(kCursorSize, kCursorSize))));
    pw_stream_update_params(stream_, params, n);
  }

  static constexpr std::size_t CURSOR_META_SIZE(int w, int h) {
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + static_cast<std::size_t>(w) * h * 4;
  }

  void on_process() {
    // Only the newest buffer matters; older ones go back at once.
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
      if (newest) {
        read_cursor(newest->buffer);  // its cursor may be the only news
        pw_stream_queue_buffer(stream_, newest);
      }
      newest = b;
    }
    if (!newest) return;
    spa_buffer* buf = newest->buffer;
    read_cursor(buf);
    deliver(buf);
    pw_stream_queue_buffer(stream_, newest);
  }

  void read_cursor(spa_buffer* buf) {
    spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_Cursor);
    if (!meta || meta->size < sizeof(spa_meta_cursor)) return;
    auto* cursor = static_cast<spa_meta_cursor*>(meta->data);
    pointer::StreamCursor c;
    if (!spa_meta_cursor_is_valid(cursor)) {
      if (last_cursor_) {
        c = *last_cursor_;
        c.shown = false;
        pointer::publish_stream_cursor(c);
        publishes_cursor_ = true;
        last_cursor_ = c;
      }
      return;
    }
    const double scale = display_.scale > 0 ? display_.scale : 1.0;
    const double ox = display_.bounds.x;
    const double oy = display_.bounds.y;
    c.position = {ox + cursor->position.x / scale, oy + cursor->position.y / scale};
    c.shown = true;
    c.name = last_cursor_ ? last_cursor_->name : std::string();
    // The bitmap (sent when the image changed) must lie inside the metadata the buffer holds.
    if (cursor->bitmap_offset >= sizeof(spa_meta_cursor) &&
        std::size_t{cursor->bitmap_offset} + sizeof(spa_meta_bitmap) <= meta->size) {
      auto* bitmap = SPA_MEMBER(cursor, cursor->bitmap_offset, spa_meta_bitmap);
      if (bitmap->size.width > 0 && bitmap->size.height > 0 && bitmap->offset >= sizeof(spa_meta_bitmap) &&
          bitmap->size.width <= kCursorSize && bitmap->size.height <= kCursorSize &&
          (bitmap->stride == 0 || bitmap->stride >= static_cast<std::int32_t>(bitmap->size.width * 4))) {
        const int w = static_cast<int>(bitmap->size.width), h = static_cast<int>(bitmap->size.height);
        const int stride = bitmap->stride > 0 ? bitmap->stride : w * 4;
        const auto* pixels = SPA_MEMBER(bitmap, bitmap->offset, std::uint8_t);
        const std::size_t bytes = static_cast<std::size_t>(stride) * (h - 1) + static_cast<std::size_t>(w) * 4;
        if (std::size_t{cursor->bitmap_offset} + bitmap->offset + bytes <= meta->size) {
          pointer::CursorImage image{w, h, cursor->hotspot.x, cursor->hotspot.y, stride, {pixels, bytes}};
          c.name = cursor_name_for(bitmap->format, image);
        }
      }
    }
    pointer::publish_stream_cursor(c);
    publishes_cursor_ = true;
    last_cursor_ = c;
  }

  // Names the image by the theme; images in another byte order than ARGB in a 32-bit word are turned
  // first.
  std::string cursor_name_for(std::uint32_t format, const pointer::CursorImage& image) {
    if (format == SPA_VIDEO_FORMAT_BGRA) return pointer::name_cursor_image(image);
    std::vector<std::uint8_t> argb(static_cast<std::size_t>(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y) {
      const std::uint8_t* s = image.pixels.data() + static_cast<std::size_t>(y) * image.stride;
      std::uint8_t* d = argb.data() + static_cast<std::size_t>(y) * image.width * 4;
      for (int x = 0; x < image.width; ++x) {
        const std::uint8_t* p = s + x * 4;
        std::uint8_t r, g, bl, a;
        switch (format) {
          case SPA_VIDEO_FORMAT_RGBA: r = p[0], g = p[1], bl = p[2], a = p[3]; break;
          case SPA_VIDEO_FORMAT_ARGB: a = p[0], r = p[1], g = p[2], bl = p[3]; break;
          case SPA_VIDEO_FORMAT_ABGR: a = p[0], bl = p[1], g = p[2], r = p[3]; break;
          default: bl = p[0], g = p[1], r = p[2], a = p[3]; break;
        }
        d[x * 4] = bl, d[x * 4 + 1] = g, d[x * 4 + 2] = r, d[x * 4 + 3] = a;
      }
    }
    pointer::CursorImage turned = image;
    turned.stride = image.width * 4;
    turned.pixels = argb;
    return pointer::name_cursor_image(turned);
  }

  void deliver(spa_buffer* buf) {
    if (buf->n_datas < 1 || width_ <= 0 || height_ <= 0) return;
    auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return;
    spa_data& d = buf->datas[0];
    if (!d.chunk || d.chunk->size == 0) return;  // a cursor-only update
    if (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) return;
    if (std::uint64_t{d.chunk->offset} + d.chunk->size > d.maxsize) return;  // not inside the buffer
    const std::int64_t taken_ns = system::host_time_ns();

    // The frame's pixels: mapped by PipeWire, or a DMA-BUF mapped here for the read.
    const std::uint8_t* base = static_cast<const std::uint8_t*>(d.data);
    void* mapped = nullptr;
    std::size_t mapped_size = 0;
    if (!base && d.type == SPA_DATA_DmaBuf && d.fd >= 0) {
      mapped_size = d.maxsize + d.mapoffset;
      mapped = ::mmap(nullptr, mapped_size, PROT_READ, MAP_SHARED, static_cast<int>(d.fd), 0);
      if (mapped == MAP_FAILED) {
        mapped = nullptr;
        if (!dmabuf_warned_) log().warn("[Capture] A DMA-BUF frame cannot be mapped; frames are skipped");
        dmabuf_warned_ = true;
        return;
      }
      dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
      ::ioctl(static_cast<int>(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
      base = static_cast<const std::uint8_t*>(mapped) + d.mapoffset;
    }
    if (!base) return;
    SourceFrame frame;
    frame.pixels = base + d.chunk->offset;
    frame.stride = d.chunk->stride > 0 ? d.chunk->stride : width_ * 4;
    frame.width = width_;
    frame.height = height_;
    frame.layout = layout_of(format_);
    frame.available = d.chunk->size;
    // The part of the buffer that holds the picture, when the compositor says.
    FrameRect valid{0, 0, width_, height_};
    if (auto* crop = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        crop && spa_meta_region_is_valid(crop)) {
      valid = {crop->region.position.x, crop->region.position.y, static_cast<int>(crop->region.size.width),
               static_cast<int>(crop->region.size.height)};
    }
    const FrameRect area = picture_area(valid);
    if (area.width > 0 && area.height > 0) {
      auto out = pool_->acquire(even_size(area.width), even_size(area.height));
      if (!out) {
        if (skipped_++ % 60 == 0) log().warn("[Capture] Every picture buffer is held; skipping pictures");
      } else if (copy_area(frame, area, *out)) {
        if (last_offered_ && same_picture(*last_offered_, *out)) {
          // Nothing changed: the receiver keeps showing the last picture (its repeater fills the slot).
          ++unchanged_;
        } else {
          ++offered_;
          last_offered_ = out;
          output_.stream_did_output(media::VideoFrame{std::move(out), media::MediaTime::from_ns(taken_ns)});
        }
      }
    }
    if (mapped) {
      dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
      ::ioctl(static_cast<int>(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
      ::munmap(mapped, mapped_size);
    }
  }

  static bool same_picture(const media::PixelBuffer& a, const media::PixelBuffer& b) {
    return a.width == b.width && a.height == b.height && a.stride == b.stride && a.pixels.size() == b.pixels.size() &&
           std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()) == 0;
  }

  // The stream's pixels that make the picture: the whole valid part, or the area's part of it.
  FrameRect picture_area(const FrameRect& valid) const {
    if (window_pixels_ || !config_.source_rect) return valid;
    // Points of the display to pixels of the stream (the stream may be scaled).
    const double sx = display_.bounds.width > 0 ? valid.width / display_.bounds.width : 1.0;
    const double sy = display_.bounds.height > 0 ? valid.height / display_.bounds.height : 1.0;
    const display::Rect r = clamp_to_display(*config_.source_rect, display_.bounds.width, display_.bounds.height);
    return crop_in(valid, r, sx, sy);
  }

  void stop_pipewire() {
    if (!loop_) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    pw_thread_loop_lock(loop_);
    if (session_timer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), session_timer_);
    session_timer_ = nullptr;
    if (stream_) {
      pw_stream_disconnect(stream_);
      spa_hook_remove(&listener_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    if (registry_) {
      spa_hook_remove(&registry_listener_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      registry_ = nullptr;
    }
    if (core_) {
      spa_hook_remove(&core_listener_);
      pw_core_disconnect(core_);
    }
    core_ = nullptr;
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    context_ = nullptr;
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
    if (offered_ + unchanged_ > 0) {
      log().info("[Capture] Stream stopped: {} pictures offered, {} equal to the last not offered", offered_,
                 unchanged_);
    }
    last_offered_.reset();
  }

  void close_session() {
    if (session_) session_->close();
    session_.reset();
  }

  const ContentFilter filter_;
  const StreamConfiguration config_;
  StreamOutput& output_;
  std::shared_ptr<FramePool> pool_;
  display::Display display_;
  bool window_pixels_ = false;
  int stream_x_ = 0, stream_y_ = 0;

  std::unique_ptr<portal::Session> session_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  spa_hook core_listener_{};
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  std::uint32_t node_ = SPA_ID_INVALID;
  spa_source* session_timer_ = nullptr;

  // Touched on the PipeWire thread only (after the start).
  std::uint32_t format_ = SPA_VIDEO_FORMAT_UNKNOWN;
  int width_ = 0, height_ = 0;
  int skipped_ = 0;
  bool dmabuf_warned_ = false;
  // The last picture offered, to know a picture that did not change; and how many of each came.
  std::shared_ptr<const media::PixelBuffer> last_offered_;
  std::int64_t offered_ = 0, unchanged_ = 0;
  std::optional<pointer::StreamCursor> last_cursor_;
  std::atomic<bool> publishes_cursor_{false};

  std::mutex mutex_;
  std::condition_variable cv_;
  bool streaming_ = false;
  bool stopping_ = false;
  bool reported_end_ = false;
  std::string stream_error_;
};

}  // namespace

std::unique_ptr<Stream> wayland::create(const ContentFilter& filter, const StreamConfiguration& config,
                                        StreamOutput& output) {
  const char* w = std::getenv("WAYLAND_DISPLAY");
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if ((!w || !*w) && (!bus || !*bus)) return nullptr;
  StreamConfiguration c = config;
  c.width = even_size(c.width);
  c.height = even_size(c.height);
  c.shows_cursor = false;
  return std::make_unique<WaylandStream>(filter, c, output);
}

double wayland::point_pixel_scale(const ContentFilter& filter) {
  auto d = display_with_id(filter.display_id);
  if (!d) {
    auto all = display::list_displays();
    if (all) d = display::main_display(*all);
  }
  return d && d->scale > 0 ? d->scale : 1.0;
}

bool wayland::captures_window_pixels() {
  const auto o = offer();
  return o && (o->source_types & portal::kSourceWindow) != 0;
}

}  // namespace quorvan::platform::capture
