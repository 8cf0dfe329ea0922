// The screen track: a screen stream encoded into a segmented track at a constant 60 frames a second.
//
// Every frame sits on a grid of 1/60 s slots counted from the first frame, one frame per slot.
// A captured frame takes the slot nearest to its time; when it arrives after slots that no frame
// took (capture jitter), the previous frame fills them first. A 60 Hz frame repeater appends the
// latest frame at every slot that stayed empty for half a slot, so a still screen (or a paused
// recording, whose captured frames are dropped) still yields 60 frames a second. A captured frame
// and a repeat therefore never share a slot, and the track never runs faster than 60 frames a second.
// While the writer input is busy, captured frames and repeats alike wait in the backpressure queue.
// The wait is bounded in time: once the waiting frames span kBehindSlots a new captured picture is
// dropped (its slot shows the latest picture, which the writer encodes without a new conversion),
// and once they span kMaxWaitingSlots every waiting slot goes to the writer at once as a catch-up
// repeat of the picture it was given last (written without the encoder, the next new picture going
// to a fresh one), so the track keeps every slot and the track on disk keeps up with the capture
// whatever the load.
//
// Locks: the frame lock guards the latest frame, the wall-clock origin and the next slot (the
// repeater holds it for its whole tick); the append lock serialises every append with the last
// appended time and the counters; the backpressure lock guards the queue of frames waiting for the
// writer input. They are taken in that order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "native-media/pause/pause_flag.hpp"
#include "native-media/screen_capture/internal.hpp"
#include "platform/media/segment_files.hpp"
#include "platform/system/clock.hpp"

namespace capture = quorvan::platform::capture;
namespace display = quorvan::platform::display;
namespace media = quorvan::platform::media;
namespace sys = quorvan::platform::system;
using quorvan::native_media::pause::rc_is_paused;

namespace quorvan::native_media::screen_capture {
namespace {

constexpr std::int32_t kSlotTimescale = 60000;
constexpr std::int64_t kTicksPerSlot = kSlotTimescale / 60;
constexpr double kMaxPixels = 3840;
// Every segment is kept on disk fragment by fragment, at most this far apart (seconds).
constexpr double kFragmentInterval = 0.2;

// Empty slots filled at once (by a late captured frame or a late repeater tick); a longer gap is a
// stall of half a second or more, left as it is.
constexpr std::int64_t kMaxFilledSlots = 30;

// The slot grid: slot k is at k/60 s, kept as a count of slots.
std::int64_t nearest_slot(const media::MediaTime& t) {
  const std::int64_t v = t.rescaled(kSlotTimescale).value;
  return v <= 0 ? 0 : (v + kTicksPerSlot / 2) / kTicksPerSlot;
}
media::MediaTime slot_time(std::int64_t slot) { return media::MediaTime::make(slot * kTicksPerSlot, kSlotTimescale); }

class SegmentDelegate;
class StreamOutputHandler;

// A timer on a thread of its own that calls its handler every period until it is cancelled.
class RepeaterTimer {
 public:
  RepeaterTimer(std::int64_t period_ns, std::function<void()> handler)
      : period_(period_ns), handler_(std::move(handler)), thread_([this] { run(); }) {}
  ~RepeaterTimer() { cancel(); }
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    using clock = std::chrono::steady_clock;
    auto next = clock::now() + period_;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        if (cv_.wait_until(lock, next, [this] { return cancelled_; })) return;
      }
      handler_();
      next += period_;
      // Ticks that could not run in time are not made up in a burst.
      if (clock::now() > next + period_) next = clock::now() + period_;
    }
  }

  const std::chrono::nanoseconds period_;
  std::function<void()> handler_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

struct QueuedFrame {
  std::shared_ptr<const media::PixelBuffer> buffer;
  media::MediaTime time;
  bool repeat = false;  // a repeat of the latest frame, counted as one once it is appended
};

struct State {
  std::mutex control;  // one start or stop at a time

  std::atomic<bool> recording{false};
  std::atomic<bool> stream_failed{false};
  std::atomic<bool> first_frame_arrived{false};

  std::unique_ptr<capture::Stream> stream;
  std::unique_ptr<StreamOutputHandler> handler;
  std::unique_ptr<media::AssetWriter> writer;
  std::unique_ptr<SegmentDelegate> delegate;
  std::string segments_dir;
  std::shared_ptr<media::SegmentList> segments;

  std::mutex frame_lock;
  std::shared_ptr<const media::PixelBuffer> latest_frame;
  // The last picture left out while the encoder was behind: it becomes the latest once the encoder
  // keeps up again (until then the repeater's slots repeat what the writer was given, which costs no
  // encode), so a screen that stands still after it still ends on what it shows.
  std::shared_ptr<const media::PixelBuffer> left_out;
  std::int64_t wall_clock_origin = 0;  // ns; 0 before the first frame and after the stop
  std::int64_t next_slot = -1;         // -1: none

  std::mutex append_lock;
  media::MediaTime first_frame_time;
  media::MediaTime last_appended;
  std::shared_ptr<const media::PixelBuffer> last_given;  // the picture of the last append
  std::atomic<std::int64_t> frame_count{0}, repeated_count{0}, dropped_count{0};
  std::atomic<std::int64_t> dropped_pictures{0};  // captured pictures left out while the encoder was behind
  std::atomic<std::int64_t> start_time_ns{0};

  std::mutex backpressure_lock;
  std::deque<QueuedFrame> queue;
  std::atomic<bool> buffering{false};

  std::unique_ptr<RepeaterTimer> repeater;

  // A segment that could not be stored (a full disk) ends the track: nothing is appended or stored
  // after it, and the frames the track holds are those of the stored segments.
  std::atomic<bool> write_failed{false};
  std::atomic<std::int64_t> stored_frames{0};
  // Why the track ended before its stop (a failed write, a lost stream); empty while it holds.
  std::mutex end_lock;
  std::string end_cause;

  // Why the last start failed, for its answer; empty after a start that succeeded.
  std::mutex start_error_lock;
  std::string start_error;

  std::atomic<double> recording_scale{0}, original_width{0}, original_height{0}, origin_x{0}, origin_y{0};

  std::mutex hooks;
  StreamFactory stream_factory;
  WriterFactory writer_factory;
  std::optional<StartedStream> last_request;
  std::optional<bool> window_pixels_override;
};

State& state() {
  static State s;
  return s;
}

// Ends the track before its stop (a segment that could not be stored, a stream that was lost): no
// frame is appended any more, the stop still closes the track, and the cause stays readable until
// the next start. The first cause is kept.
void end_track(State& s, const std::string& why) {
  {
    std::lock_guard lock(s.end_lock);
    if (s.end_cause.empty()) s.end_cause = fmt::format("The screen recording stopped: {}", why);
  }
  s.stream_failed = true;
}

// ---- appends ----

// Appends one frame at its time; frames never go backwards or repeat a time. Call with the append lock.
bool append_pixel_buffer(State& s, const std::shared_ptr<const media::PixelBuffer>& buffer, const media::MediaTime& t,
                         bool repeat) {
  if (s.last_appended.valid && t <= s.last_appended) return false;
  try {
    if (!s.writer->append_pixel_buffer(buffer, t)) return false;
  } catch (const std::exception& e) {
    log().error("[ScreenCapture] Exception in appendPixelBuffer: {} - {}", typeid(e).name(), e.what());
    return false;
  }
  s.last_appended = t;
  s.last_given = buffer;
  s.frame_count.fetch_add(1);
  if (repeat) s.repeated_count.fetch_add(1);
  return true;
}

// The slots a queue of waiting frames spans, its oldest to `t`.
std::int64_t waiting_slots(const State& s, const media::MediaTime& t) {
  return s.queue.empty() ? 0 : nearest_slot(t) - nearest_slot(s.queue.front().time);
}

// The waiting frames' slots go to the writer at once, past its input's limit, each as a catch-up
// repeat of the picture it was given last: the writer makes them without its encoder, so they are on
// disk as soon as the frames before them. Each counts as a repeat; a captured picture among them is
// one left out; a frame for a slot that was filled already is refused as at any append, and slots
// the writer refuses are dropped. Call with the append and backpressure locks.
void hand_over_as_repeats(State& s) {
  std::int64_t slots = 0, pictures = 0, filled = 0;
  for (QueuedFrame& q : s.queue) {
    if (s.last_appended.valid && q.time <= s.last_appended) {
      ++filled;
      continue;
    }
    const std::shared_ptr<const media::PixelBuffer> picture = s.last_given ? s.last_given : q.buffer;
    try {
      if (!s.writer->append_catch_up_repeat(picture, q.time)) break;
    } catch (const std::exception& e) {
      log().error("[ScreenCapture] Exception in appendCatchUpRepeat: {} - {}", typeid(e).name(), e.what());
      break;
    }
    s.last_appended = q.time;
    s.last_given = picture;
    s.frame_count.fetch_add(1);
    s.repeated_count.fetch_add(1);
    ++slots;
    if (!q.repeat) ++pictures;
  }
  s.dropped_count.fetch_add(static_cast<std::int64_t>(s.queue.size()) - slots - filled);
  s.dropped_pictures.fetch_add(pictures);
  s.queue.clear();
  log().warn("[ScreenCapture] The writer is behind: {} waiting slots handed over as repeats ({} pictures left out)",
             slots, pictures);
}

// Appends when the writer input takes more; else queues the frame until it does. What waits is
// bounded in time, not in frames: once the waiting frames span kMaxWaitingSlots they go to the writer
// as catch-up repeats, so the track on disk never falls further behind the capture than that (a
// crash loses at most that and a fragment) and keeps every slot. A repeat counts as one when it is
// appended, now or later from the queue.
bool append_frame_with_backpressure(State& s, const std::shared_ptr<const media::PixelBuffer>& buffer,
                                    const media::MediaTime& t, bool repeat) {
  std::lock_guard append(s.append_lock);
  if (!s.recording || !s.writer || s.writer->status() != media::WriterStatus::Writing) return false;
  std::unique_lock bp(s.backpressure_lock);
  if (s.writer->ready_for_more_media_data()) {
    while (!s.queue.empty() && s.writer->ready_for_more_media_data()) {
      QueuedFrame q = std::move(s.queue.front());
      s.queue.pop_front();
      append_pixel_buffer(s, q.buffer, q.time, q.repeat);
    }
    if (s.queue.empty()) {
      if (s.buffering) {
        log().info("[ScreenCapture] Backpressure resolved, buffer drained");
        s.buffering = false;
      }
      bp.unlock();
      return append_pixel_buffer(s, buffer, t, repeat);
    }
    // The input turned busy while the queue drained: the frame waits behind the older ones (taking
    // it now would make them all too old to append).
  }
  if (!s.queue.empty() && waiting_slots(s, t) >= kMaxWaitingSlots) hand_over_as_repeats(s);
  if (!s.buffering) {
    log().info("[ScreenCapture] Experiencing backpressure, buffering frames");
    s.buffering = true;
  }
  s.queue.push_back({buffer, t, repeat});
  return false;
}

// Frames queued behind a busy encoder when the stop comes are the end of the take: hand them to the
// writer, waiting for its input a bounded time, instead of throwing them away. What the writer still
// has not taken when the wait runs out is dropped.
void flush_queued_frames(State& s) {
  constexpr auto kFlushLimit = std::chrono::seconds(5);
  std::lock_guard append(s.append_lock);
  std::lock_guard bp(s.backpressure_lock);
  const auto deadline = std::chrono::steady_clock::now() + kFlushLimit;
  while (!s.queue.empty() && s.writer && s.writer->status() == media::WriterStatus::Writing) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero() || !s.writer->wait_until_ready(left)) break;
    QueuedFrame q = std::move(s.queue.front());
    s.queue.pop_front();
    append_pixel_buffer(s, q.buffer, q.time, q.repeat);
  }
  if (!s.queue.empty()) {
    s.dropped_count.fetch_add(static_cast<std::int64_t>(s.queue.size()));
    log().warn("[ScreenCapture] Writer did not take {} queued frames before the stop", s.queue.size());
    s.queue.clear();
  }
}

media::MediaTime wall_clock_time(std::int64_t origin) {
  return media::MediaTime::from_seconds(static_cast<double>(sys::host_time_ns() - origin) / 1e9, kSlotTimescale);
}

bool encoder_behind(State& s, const media::MediaTime& t);

// ---- the frame repeater ----

void frame_repeater_tick() {
  State& s = state();
  if (!s.recording || s.stream_failed || !s.first_frame_arrived || !s.writer) return;
  if (s.writer->status() != media::WriterStatus::Writing) return;
  std::lock_guard frame(s.frame_lock);
  if (!s.latest_frame || s.wall_clock_origin <= 0 || s.next_slot < 0) return;
  if (s.left_out && !encoder_behind(s, slot_time(s.next_slot))) s.latest_frame = std::move(s.left_out);
  // A slot is repeated once it stayed empty for a whole slot: a captured frame for it (placed by the
  // moment it was taken, at most half a slot after the slot's time) comes within that even when its
  // grab took a few milliseconds; one that came after its slot was filled would show a slot late.
  // Repeats go through the backpressure queue like captured frames, so a writer that is busy for a
  // moment leaves no hole in the track; a tick that came late makes up the slots it missed.
  const media::MediaTime due = wall_clock_time(s.wall_clock_origin) - media::MediaTime::make(kTicksPerSlot, kSlotTimescale);
  for (std::int64_t n = 0; n < kMaxFilledSlots && slot_time(s.next_slot) <= due; ++n) {
    append_frame_with_backpressure(s, s.latest_frame, slot_time(s.next_slot), true);
    ++s.next_slot;
  }
}

// ---- the stream's output ----

// Whether frames waiting for the writer input already span kBehindSlots: a new picture then waits
// too long to be worth its conversion and encode. Call with the frame lock.
bool encoder_behind(State& s, const media::MediaTime& t) {
  std::lock_guard append(s.append_lock);
  if (!s.writer || s.writer->ready_for_more_media_data()) return false;  // the queue drains at this append
  std::lock_guard bp(s.backpressure_lock);
  return waiting_slots(s, t) >= kBehindSlots;
}

class StreamOutputHandler final : public capture::StreamOutput {
 public:
  void stream_did_output(const media::VideoFrame& frame) override {
    State& s = state();
    if (!frame.image || !s.recording || s.stream_failed || rc_is_paused()) return;
    // Frames are placed by the moment they were taken (their time, on the host clock), not by the
    // moment they reach us, so that the picture keeps step with the other tracks whatever the delay
    // of the grab and the hand-over; a time that is not plausible falls back to now.
    const std::int64_t now = sys::host_time_ns();
    const std::int64_t taken = frame.pts.valid && frame.pts.ns() <= now && frame.pts.ns() > now - 1'000'000'000
                                   ? frame.pts.ns()
                                   : now;
    if (!s.first_frame_arrived) {
      {
        std::lock_guard append(s.append_lock);
        s.first_frame_time = frame.pts;
      }
      const std::int64_t start = taken;
      s.start_time_ns = start;
      log().info("[ScreenCapture] Recording started at host time: {} ns", start);
      {
        std::lock_guard lock(s.frame_lock);
        s.next_slot = 0;
        s.wall_clock_origin = start;
        log().info("[ScreenCapture] Frame repeater initialized at wall clock: {} ns", s.wall_clock_origin);
      }
      s.first_frame_arrived = true;
    }
    std::lock_guard lock(s.frame_lock);
    media::MediaTime t;
    if (s.wall_clock_origin > 0) {
      t = media::MediaTime::from_seconds(static_cast<double>(taken - s.wall_clock_origin) / 1e9, kSlotTimescale);
    } else {
      std::lock_guard append(s.append_lock);
      t = frame.pts - s.first_frame_time;
    }
    const std::int64_t slot = nearest_slot(t);
    if (s.latest_frame && encoder_behind(s, t)) {
      // The encoder is behind: this picture is not appended for its own slot (it would be converted
      // and encoded late). The repeater's slots go on repeating the picture the writer was given, and
      // this one becomes the latest once the encoder keeps up: a screen that stays still after it
      // sends no other, and keeping the older one for good would end the take on a picture the screen
      // no longer showed.
      const std::int64_t n = s.dropped_pictures.fetch_add(1) + 1;
      if (n % 60 == 1) log().warn("[ScreenCapture] The encoder is behind; dropping pictures (total: {})", n);
      s.left_out = frame.image;
      return;
    }
    // Slots this frame came too late for are filled with the previous frame, as the repeater would have.
    if (s.latest_frame && s.next_slot >= 0 && slot > s.next_slot && slot - s.next_slot <= kMaxFilledSlots) {
      for (std::int64_t k = s.next_slot; k < slot; ++k) {
        append_frame_with_backpressure(s, s.latest_frame, slot_time(k), true);
      }
    }
    s.latest_frame = frame.image;
    s.left_out.reset();
    s.next_slot = std::max(s.next_slot, slot + 1);
    // A slot that was taken already refuses the frame; it shows at the next slot.
    append_frame_with_backpressure(s, frame.image, slot_time(slot), false);
  }

  void stream_did_stop_with_error(const std::string& error) override {
    State& s = state();
    log().error("[ScreenCapture] Stream stopped with error: {}", error);
    // The take is kept: appending ends here, the coordinator's owner stops the take, and the stop
    // still finishes the writer and writes the playlist of the segments handed over so far.
    end_track(s, error);
  }
};

// ---- segments ----

class SegmentDelegate final : public media::SegmentDelegate {
 public:
  SegmentDelegate(std::string directory, std::shared_ptr<media::SegmentList> list)
      : directory_(std::move(directory)), list_(std::move(list)), partial_(directory_) {}

  void did_output_fragment(std::span<const std::uint8_t> data, const media::TrackReport& fragment) override {
    State& s = state();
    if (directory_.empty() || s.write_failed) return;
    std::int32_t next = segment_index_;
    const std::string name = media::next_segment_name(media::SegmentType::Separable, next);
    if (auto appended = partial_.append(name, data); !appended) {
      ++segment_index_;  // the kept fragments take this segment's name
      keep_fragments(s);
      fail_track(s, name, appended.error());
      return;
    }
    kept_.duration += fragment.duration.seconds();
    kept_.samples += fragment.sample_count;
  }

  void did_output_segment(std::span<const std::uint8_t> data, media::SegmentType type,
                          const media::SegmentReport* report) override {
    if (directory_.empty()) {
      log().error("[ScreenCapture] ERROR: No segments directory set");
      return;
    }
    State& s = state();
    // After a failed write nothing more is stored: the stored segments stay one gapless track.
    if (s.write_failed) return;
    // The number is used up even when the write then fails: the numbering shows the gap.
    const std::string name = media::next_segment_name(type, segment_index_);
    auto written = type == media::SegmentType::Separable ? partial_.finish(name, data)
                                                          : media::write_file_atomically(directory_, name, data);
    if (!written) {
      if (type == media::SegmentType::Separable) keep_fragments(s);
      fail_track(s, name, written.error());
      return;
    }
    kept_ = {};
    const auto timing = media::segment_timing(report);
    if (type == media::SegmentType::Separable && report) {
      for (const auto& tr : report->track_reports) s.stored_frames.fetch_add(tr.sample_count);
    }
    if (type == media::SegmentType::Separable && list_) list_->append({name, timing.duration});
    log().info("[ScreenCapture] Wrote segment: {} ({:.2f} KB, start={:.3f}s, dur={:.3f}s)", name,
               static_cast<double>(data.size()) / 1024.0, timing.start, timing.duration);
  }

  // The stored segments are what the take keeps; a partial file left over is dropped.
  ~SegmentDelegate() override { partial_.abandon(); }

 private:
  // A segment that cannot be stored ends the track: its complete fragments on disk become the last
  // segment, listed with their own duration, so the track plays up to the failure.
  void keep_fragments(State& s) {
    const std::string name = partial_.name();
    const std::uint64_t bytes = partial_.keep();
    if (bytes == 0) return;
    s.stored_frames.fetch_add(kept_.samples);
    if (list_) list_->append({name, kept_.duration});
    log().info("[ScreenCapture] Kept the complete fragments of {} ({:.2f} KB, dur={:.3f}s)", name,
               static_cast<double>(bytes) / 1024.0, kept_.duration);
    kept_ = {};
  }

  static void fail_track(State& s, const std::string& name, const std::string& why) {
    log().error("[ScreenCapture] ERROR writing segment {}: {}", name, why);
    s.write_failed = true;
    end_track(s, why);
  }

  const std::string directory_;
  std::shared_ptr<media::SegmentList> list_;
  media::PartialSegment partial_;
  std::int32_t segment_index_ = 0;
  // The fragments of the segment being made that are on disk.
  struct {
    double duration = 0;
    std::int64_t samples = 0;
  } kept_;
};

void write_playlist(State& s) {
  if (s.segments_dir.empty() || !s.segments) return;
  const auto copy = s.segments->snapshot();
  if (copy.empty()) {
    log().info("[ScreenCapture] No segments to write playlist");
    return;
  }
  const auto totals = media::playlist_totals(copy);
  const std::string text = media::playlist_text(copy);
  auto written = media::write_file_atomically(
      s.segments_dir, media::kPlaylistName,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) {
    log().error("[ScreenCapture] ERROR writing playlist: {}", written.error());
    return;
  }
  log().info("[ScreenCapture] Generated playlist: {} ({} segments, {:.2f}s total)",
             (std::filesystem::path(s.segments_dir) / media::kPlaylistName).string(), copy.size(), totals.total);
}

// ---- start and stop ----

struct Source {
  capture::ContentFilter filter;
  std::optional<display::Rect> crop;
  double width = 0, height = 0;  // points
  double origin_x = 0, origin_y = 0;
};

const display::Display* find_display(const Content& c, std::uint32_t id) {
  for (const auto& d : c.displays) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

bool window_pixels_available() {
  State& s = state();
  {
    std::lock_guard lock(s.hooks);
    if (s.window_pixels_override) return *s.window_pixels_override;
  }
  return capture::captures_window_pixels();
}

double even_points(double v) { return static_cast<double>(capture::even_size(static_cast<int>(v))); }

// The filter, size and origin of a source, or none when there is no such source.
std::optional<Source> resolve_source(const Content& content, std::string_view type, std::uint32_t id, double crop_x,
                                     double crop_y, double crop_width, double crop_height) {
  const double main_height = content.displays.empty() ? 0 : content.displays.front().bounds.height;
  Source src;
  if (type == "screen") {
    const display::Display* d = find_display(content, id);
    if (!d) return std::nullopt;
    src.filter = capture::ContentFilter::of_display(d->id);
    src.width = even_points(d->bounds.width);
    src.height = even_points(d->bounds.height);
    src.origin_x = d->bounds.x;
    src.origin_y = main_height - d->bounds.y - d->bounds.height;
    log().info("[ScreenCapture/Immediate] Display bounds (Cocoa): origin=({:.0f}, {:.0f}) size=({:.0f} x {:.0f})",
               src.origin_x, src.origin_y, d->bounds.width, d->bounds.height);
    return src;
  }
  if (type == "window") {
    auto w = std::find_if(content.windows.begin(), content.windows.end(),
                          [&](const display::Window& x) { return x.id == id; });
    if (w == content.windows.end()) return std::nullopt;
    const display::Rect frame = w->bounds;
    src.width = frame.width;
    src.height = frame.height;
    src.origin_x = frame.x;
    src.origin_y = main_height - frame.y - frame.height;
    // The display it is on: the first that holds it whole, else the last that it touches.
    const display::Display* on = nullptr;
    for (const auto& d : content.displays) {
      if (d.bounds.contains(frame)) {
        on = &d;
        break;
      }
    }
    if (!on) {
      for (const auto& d : content.displays) {
        if (d.bounds.intersects(frame)) on = &d;
      }
    }
    const bool has_app = w->pid > 0 || !w->app_name.empty();
    if (on && has_app) {
      src.crop = display::Rect{frame.x - on->bounds.x, frame.y - on->bounds.y, frame.width, frame.height};
      src.filter = capture::ContentFilter::of_window(w->id, on->id);
      if (!window_pixels_available()) {
        // Taken from the display: only the part on it can be shown.
        *src.crop = capture::clamp_to_display(*src.crop, on->bounds.width, on->bounds.height);
        src.width = src.crop->width;
        src.height = src.crop->height;
      }
    } else {
      src.filter = capture::ContentFilter::of_window(w->id, 0);
    }
    src.width = even_points(src.width);
    src.height = even_points(src.height);
    log().info("[ScreenCapture/Immediate] Window source: origin=({:.0f}, {:.0f}) size=({:.0f} x {:.0f}) crop={}",
               src.origin_x, src.origin_y, src.width, src.height,
               src.crop ? fmt::format("{{{{{:.0f}, {:.0f}}}, {{{:.0f}, {:.0f}}}}}", src.crop->x, src.crop->y,
                                      src.crop->width, src.crop->height)
                        : std::string("isolated-window"));
    return src;
  }
  if (type == "area") {
    const display::Display* d = find_display(content, id);
    if (!d) return std::nullopt;
    display::Rect crop = capture::clamp_to_display({crop_x, crop_y, crop_width, crop_height}, d->bounds.width,
                                                   d->bounds.height);
    if (crop.empty()) return std::nullopt;
    crop.width = even_points(crop.width);
    crop.height = even_points(crop.height);
    src.filter = capture::ContentFilter::of_display(d->id);
    src.crop = crop;
    src.width = crop.width;
    src.height = crop.height;
    src.origin_x = d->bounds.x + crop.x;
    src.origin_y = main_height - d->bounds.y - crop.y - crop.height;
    log().info("[ScreenCapture/Immediate] Area source: display={} crop=({:.0f}, {:.0f} {:.0f} x {:.0f}) "
               "origin=({:.0f}, {:.0f})",
               d->id, crop.x, crop.y, crop.width, crop.height, src.origin_x, src.origin_y);
    return src;
  }
  return std::nullopt;
}

// Releases what a recording made (the stream and the repeater first: nothing appends afterwards).
void release_objects(State& s) {
  if (s.repeater) s.repeater->cancel();
  s.repeater.reset();
  if (s.stream) (void)s.stream->stop_capture();
  s.stream.reset();
  s.handler.reset();
  s.writer.reset();
  s.delegate.reset();
  s.segments.reset();
  std::lock_guard frame(s.frame_lock);
  s.latest_frame.reset();
  s.left_out.reset();
  s.wall_clock_origin = 0;
  s.next_slot = -1;
  {
    std::lock_guard append(s.append_lock);
    s.last_given.reset();  // the picture goes back to its pool
  }
  std::lock_guard bp(s.backpressure_lock);
  s.queue.clear();
  s.buffering = false;
}

// A failed start: its code, and the reason kept for its answer.
std::unexpected<Error> start_failed(State& s, Error code, std::string why) {
  std::lock_guard lock(s.start_error_lock);
  s.start_error = std::move(why);
  return std::unexpected(code);
}

// The take's segment writer, opened with the picture's settings; it writes "init.mp4" at once.
Status open_writer(State& s, const WriterFactory& writer_factory, const std::filesystem::path& segments_dir,
                   int pixel_w, int pixel_h) {
  s.segments_dir = segments_dir.string();
  std::error_code ec;
  std::filesystem::create_directories(s.segments_dir, ec);  // a failure shows at the first segment
  s.segments = std::make_shared<media::SegmentList>();

  s.delegate = std::make_unique<SegmentDelegate>(s.segments_dir, s.segments);
  media::WriterOptions options;
  options.preferred_segment_interval = 1.0;
  options.fragment_interval = kFragmentInterval;
  options.initial_segment_start = media::MediaTime::zero();
  // Few frames wait inside the writer: the rest wait here, where the wait is bounded in time.
  options.video_queue_limit = kWriterQueueLimit;
  s.writer = writer_factory ? writer_factory(*s.delegate, options) : media::AssetWriter::create(*s.delegate, options);
  if (!s.writer) {
    log().error("[ScreenCapture/Immediate] Failed to create asset writer");
    return start_failed(s, Error::NoWriter, "The video writer could not be made");
  }

  const char* preset = (pixel_h > 1440 || pixel_w > 2560) ? "3840x2160" : (pixel_h > 720 || pixel_w > 1280) ? "1920x1080" : "1280x720";
  log().info("[ScreenCapture] Using fallback video settings (AVOutputSettingsAssistant not available)");
  media::VideoInputSettings settings;
  settings.width = pixel_w;
  settings.height = pixel_h;
  settings.average_bit_rate =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(pixel_w * static_cast<double>(pixel_h) * 0.1), 30'000'000,
                               120'000'000);
  settings.profile = "high";
  settings.expected_frame_rate = 60.0;
  settings.max_key_frame_interval = 60;
  settings.low_latency = true;
  log().info("[ScreenCapture] Video settings: {}x{} H.264 High, {} bit/s, 60 fps, key frame every 60 ({} class)",
             pixel_w, pixel_h, settings.average_bit_rate, preset);
  if (!s.writer->add_video_input(settings)) {
    log().error("[ScreenCapture/Immediate] Cannot add video input to asset writer");
    return start_failed(s, Error::InputRefused, "The video writer refused the picture's settings");
  }
  // The writer opens now and writes "init.mp4" at once, before the first picture: a take killed at
  // any moment after the start is recoverable from its first fragment.
  if (!s.writer->start_writing()) {
    log().error("[ScreenCapture] Failed to start writing: {}", s.writer->error());
    return start_failed(s, Error::NoWriter, fmt::format("The video writer could not start: {}", s.writer->error()));
  }
  return {};
}

// What the previous take counted and noted goes: this one starts from nothing.
void reset_take(State& s) {
  {
    std::lock_guard append(s.append_lock);
    s.first_frame_time = media::MediaTime::invalid();
    s.last_appended = media::MediaTime::invalid();
    s.last_given.reset();
  }
  s.start_time_ns = 0;
  s.frame_count = 0;
  s.repeated_count = 0;
  s.dropped_count = 0;
  s.buffering = false;
  s.first_frame_arrived = false;
  s.stream_failed = false;
  s.write_failed = false;
  s.stored_frames = 0;
  s.dropped_pictures = 0;
  {
    std::lock_guard lock(s.end_lock);
    s.end_cause.clear();
  }
}

Status start_recording(State& s, std::string_view source_type, std::uint32_t source_id,
                       const std::filesystem::path& segments_dir, double crop_x, double crop_y, double crop_width,
                       double crop_height) {
  {
    std::lock_guard lock(s.start_error_lock);
    s.start_error.clear();
  }
  if (s.recording) {
    log().info("[ScreenCapture/Immediate] Already recording");
    return start_failed(s, Error::AlreadyRecording, "A screen recording is running");
  }
  sc_get_sources_count();
  auto content = cached_content();
  if (!content) {
    log().error("[ScreenCapture/Immediate] No shareable content available");
    return start_failed(s, Error::NoContent, "The display server listed no displays or windows");
  }
  auto source = resolve_source(*content, source_type, source_id, crop_x, crop_y, crop_width,
                               crop_height);
  if (!source) {
    log().error("[ScreenCapture/Immediate] Source not found");
    std::string why = fmt::format("There is no source of the type \"{}\"", source_type);
    if (source_type == "window") why = fmt::format("There is no window {}", source_id);
    if (source_type == "screen" || source_type == "area") {
      why = find_display(*content, source_id) ? fmt::format("The area lies outside display {}", source_id)
                                              : fmt::format("There is no display {}", source_id);
    }
    return start_failed(s, Error::SourceNotFound, std::move(why));
  }
  // The previous recording's objects go now, so that this start's failures leave only its own.
  release_objects(s);

  double scale = capture::point_pixel_scale(source->filter);
  if (!(scale > 0)) scale = 2.0;
  double w = source->width * scale, h = source->height * scale;
  if (w > kMaxPixels || h > kMaxPixels) {
    const double f = std::min(kMaxPixels / w, kMaxPixels / h);
    w *= f;
    h *= f;
    scale = w / source->width;
  }
  const int pixel_w = capture::even_size(static_cast<int>(w));
  const int pixel_h = capture::even_size(static_cast<int>(h));
  s.recording_scale = scale;
  s.original_width = source->width;
  s.original_height = source->height;
  s.origin_x = source->origin_x;
  s.origin_y = source->origin_y;

  capture::StreamConfiguration config;
  config.width = pixel_w;
  config.height = pixel_h;
  config.minimum_frame_interval_ns = 1'000'000'000 / 60;
  config.shows_cursor = false;
  config.queue_depth = 8;
  config.source_rect = source->crop;

  s.handler = std::make_unique<StreamOutputHandler>();
  StreamFactory stream_factory;
  WriterFactory writer_factory;
  {
    std::lock_guard lock(s.hooks);
    stream_factory = s.stream_factory;
    writer_factory = s.writer_factory;
    s.last_request = StartedStream{source->filter, config};
  }
  s.stream = stream_factory ? stream_factory(source->filter, config, *s.handler)
                            : capture::Stream::create(source->filter, config, *s.handler);
  if (!s.stream) {
    log().error("[ScreenCapture/Immediate] Failed to add stream output: {}", "no window server to capture from");
    return start_failed(s, Error::StreamFailed, "There is no window server to capture from");
  }

  if (auto opened = open_writer(s, writer_factory, segments_dir, pixel_w, pixel_h); !opened) return opened;
  s.writer->start_session(media::MediaTime::zero());

  reset_take(s);
  s.recording = true;

  if (!s.repeater) {
    s.repeater = std::make_unique<RepeaterTimer>(kFrameIntervalNs, [] { frame_repeater_tick(); });
    log().info("[ScreenCapture] Frame repeater started (target: {:.0f} fps)", 60.0);
  }

  auto started = s.stream->start_capture();
  if (!started) {
    log().error("[ScreenCapture/Immediate] Start capture error: {}", started.error());
    s.recording = false;
    release_objects(s);
    return start_failed(s, Error::CaptureFailed, started.error());
  }
  log().info("[ScreenCapture/Immediate] Recording started immediately: {:.0f}x{:.0f} -> {}x{} (scale: {:.1f}x)",
             source->width, source->height, pixel_w, pixel_h, scale);
  log().info("[ScreenCapture/Immediate] First frame timestamp will be captured when first frame arrives");
  return {};
}

bool stop_recording(State& s) {
  if (!s.recording) return false;
  s.recording = false;

  if (s.repeater) s.repeater->cancel();
  const bool repeater_was_running = s.repeater != nullptr;
  s.repeater.reset();
  {
    std::lock_guard frame(s.frame_lock);
    s.latest_frame.reset();
    s.left_out.reset();
    s.wall_clock_origin = 0;
    s.next_slot = -1;
  }
  flush_queued_frames(s);
  const std::int64_t frames = s.frame_count, repeated = s.repeated_count, dropped = s.dropped_count;
  if (repeater_was_running) {
    log().info("[ScreenCapture] Frame repeater stopped. Stats: {} real frames, {} repeated frames, {} dropped, "
               "{} pictures left out",
               frames - repeated, repeated, dropped, s.dropped_pictures.load());
  }
  s.buffering = false;

  if (s.stream) {
    auto stopped = s.stream->stop_capture();
    if (!stopped) log().error("[ScreenCapture] Stop capture error: {}", stopped.error());
  }

  if (s.writer) {
    s.writer->mark_as_finished();
    struct Done {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    s.writer->finish_writing([done] {
      std::lock_guard lock(done->m);
      done->done = true;
      done->cv.notify_all();
    });
    std::unique_lock lock(done->m);
    if (!done->cv.wait_for(lock, std::chrono::seconds(30), [&] { return done->done; })) {
      log().error("[ScreenCapture] Writer did not finish within 30 s");
    }
  }

  // A track ended by a failed write holds the frames of its stored segments only.
  if (s.write_failed) s.frame_count = s.stored_frames.load();
  write_playlist(s);
  log().info("[ScreenCapture] Stopped recording. Wrote {} total frames ({} real, {} repeated, {} dropped) in {} segments",
             frames, frames - repeated, repeated, dropped, s.segments ? s.segments->size() : 0);
  release_objects(s);
  return true;
}

}  // namespace

void set_stream_factory(StreamFactory factory) {
  std::lock_guard lock(state().hooks);
  state().stream_factory = std::move(factory);
}

void set_writer_factory(WriterFactory factory) {
  std::lock_guard lock(state().hooks);
  state().writer_factory = std::move(factory);
}

void set_window_pixels_override(std::optional<bool> available) {
  std::lock_guard lock(state().hooks);
  state().window_pixels_override = available;
}

TrackCounters track_counters() {
  State& s = state();
  TrackCounters c;
  c.frames = s.frame_count;
  c.repeated = s.repeated_count;
  c.dropped = s.dropped_count;
  c.dropped_pictures = s.dropped_pictures;
  std::lock_guard bp(s.backpressure_lock);
  c.queued = static_cast<std::int64_t>(s.queue.size());
  return c;
}

std::optional<StartedStream> last_stream_request() {
  std::lock_guard lock(state().hooks);
  return state().last_request;
}

Status sc_start_recording_immediate(std::string_view source_type, std::uint32_t source_id,
                                    const std::filesystem::path& segments_dir, double crop_x, double crop_y,
                                    double crop_width, double crop_height) {
  State& s = state();
  std::lock_guard control(s.control);
  try {
    return start_recording(s, source_type, source_id, segments_dir, crop_x, crop_y, crop_width, crop_height);
  } catch (const std::exception& e) {
    log().error("[ScreenCapture/Immediate] Exception: {} - {}", typeid(e).name(), e.what());
    s.recording = false;
    return start_failed(s, Error::Unexpected, e.what());
  }
}

bool sc_stop_recording() {
  State& s = state();
  std::lock_guard control(s.control);
  return stop_recording(s);
}

bool sc_is_recording() { return state().recording; }
double sc_get_recording_scale() { return state().recording_scale; }
double sc_get_original_width() { return state().original_width; }
double sc_get_original_height() { return state().original_height; }
std::int64_t sc_get_frame_count() { return state().frame_count; }
std::int64_t sc_get_start_time_ns() { return state().start_time_ns; }
std::optional<std::string> sc_get_end_cause() {
  State& s = state();
  std::lock_guard lock(s.end_lock);
  if (s.end_cause.empty()) return std::nullopt;
  return s.end_cause;
}
std::optional<std::string> sc_get_start_error() {
  State& s = state();
  std::lock_guard lock(s.start_error_lock);
  if (s.start_error.empty()) return std::nullopt;
  return s.start_error;
}
double sc_get_source_origin_x() { return state().origin_x; }
double sc_get_source_origin_y() { return state().origin_y; }

}  // namespace quorvan::native_media::screen_capture
