#pragma once
// Screen streams: the pictures of a display, of an area of it, or of one window, delivered on the
// stream's own capture thread as 32-bit BGRA pixel buffers with their host-clock capture time.
//
//   capture::ContentFilter filter = capture::ContentFilter::of_display(display_id);
//   capture::StreamConfiguration config{.width = 1920, .height = 1080};
//   auto stream = capture::Stream::create(filter, config, output);   // null: no window server
//   stream->start_capture();   ...   stream->stop_capture();
//
// A stream offers a picture only when the source changed since the last one (at most one per
// minimum frame interval; the first picture always comes); a still source gives no pictures, so a
// recorder that wants a constant rate repeats the last one itself. Pictures never show the cursor.
//
// The backend is chosen once per process, at first use, from the session (platform/system/session.hpp;
// X11 or Wayland); nothing here names a backend's types.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/display/display.hpp"
#include "platform/media/samples.hpp"

namespace quorvan::platform::capture {

// What a stream shows.
struct ContentFilter {
  enum class Kind { Display, Window };
  Kind kind = Kind::Display;
  // Display: the display shown. Window: the display whose area `crop` is taken from when the window's
  // own pixels cannot be had; 0 when the window lies on no display.
  std::uint32_t display_id = 0;
  std::uint32_t window_id = 0;  // Window only

  static ContentFilter of_display(std::uint32_t display) { return {Kind::Display, display, 0}; }
  static ContentFilter of_window(std::uint32_t window, std::uint32_t display = 0) {
    return {Kind::Window, display, window};
  }
};

struct StreamConfiguration {
  // The size the receiver wants, pixels, made even (4:2:0 needs even sizes). Pictures come at the
  // source's own pixel size, made even: the same unless the receiver scales (a source wider than it
  // can encode, a window resized while it is recorded).
  int width = 0;
  int height = 0;
  std::int64_t minimum_frame_interval_ns = 16'666'667;  // 1/60 s
  bool shows_cursor = false;  // no backend draws the cursor into the picture; it is recorded apart
  int queue_depth = 8;        // pictures the stream may have in its receivers' hands at once
  // A part of the display, in its points from its top-left corner; clamped to the display.
  // For a window it is the fallback crop (the window's area on `display_id`).
  std::optional<display::Rect> source_rect;
};

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // A new picture, on the capture thread. The buffer is lent from the stream's pool: keeping it
  // holds one of the queue_depth buffers (the stream skips pictures while all are held).
  virtual void stream_did_output(const media::VideoFrame& frame) = 0;
  // The stream ended by itself (the window closed, the server went away); no picture follows.
  virtual void stream_did_stop_with_error(const std::string& error) = 0;
};

class Stream {
 public:
  // Null when no window server can be reached. The output must outlive the stream.
  static std::unique_ptr<Stream> create(const ContentFilter& filter, const StreamConfiguration& config,
                                        StreamOutput& output);
  virtual ~Stream() = default;

  // Resolves the source and starts the capture thread; the error text says why it could not.
  virtual Result<void> start_capture() = 0;
  // Stops the capture thread; nothing is delivered after it returns. Safe to call more than once.
  virtual Result<void> stop_capture() = 0;
  // How the pictures are taken, for the log ("display crop", "window pixels").
  virtual std::string method() const = 0;
};

// Pixels per point of a filter's pictures (1 on X11, where points are pixels).
double point_pixel_scale(const ContentFilter& filter);

// Whether a window filter gets the window's own pixels (unaffected by windows over it); otherwise it
// gets the fallback crop of its display, which shows whatever covers the window there.
bool captures_window_pixels();

// ---- geometry shared by the recorder and the backends ----

// The part of `crop` that lies on a display of this size (crop and result in the display's points
// from its top-left corner); empty when they do not meet.
display::Rect clamp_to_display(const display::Rect& crop, double display_width, double display_height);

// The largest even number not above n (at least 2): 4:2:0 pictures need even sizes.
int even_size(int n);

}  // namespace quorvan::platform::capture
