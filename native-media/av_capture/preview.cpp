// The webcam bubble's frames (the preview slot, fed by the preview session or by the recording
// camera) and the microphone level monitor.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <typeinfo>

#include "native-media/av_capture/internal.hpp"
#include "platform/media/jpeg.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/serial_queue.hpp"

namespace quorvan::native_media::av_capture {

namespace media = platform::media;
namespace dev = platform::devices;
namespace sys = platform::system;

namespace {

constexpr double kJpegQuality = 0.7;

// The latest JPEG. The lock is held only to swap or take the reference, never while encoding or
// copying; a reader copies from the reference it took.
struct PreviewSlot {
  std::atomic<bool> has_lock{false};  // made by the first preview start or the first recording frame
  std::mutex mutex;
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg;

  void ensure() { has_lock.store(true); }
  void put(std::vector<std::uint8_t> bytes) {
    auto p = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    std::lock_guard lock(mutex);
    jpeg = std::move(p);
  }
  void clear() {
    std::lock_guard lock(mutex);
    jpeg.reset();
  }
  std::shared_ptr<const std::vector<std::uint8_t>> take() {
    std::lock_guard lock(mutex);
    return jpeg;
  }
};
// Kept for the whole process: a camera's capture thread may still put a frame while the process
// ends, and a slot destroyed at exit would be written after it is gone.
PreviewSlot& slot() {
  static auto* s = new PreviewSlot;
  return *s;
}

struct PreviewState {
  std::mutex control;
  std::atomic<bool> active{false};
  std::unique_ptr<dev::CaptureSession> session;
  sys::SerialQueue& queue() { return sys::named_queue("com.quorvan.preview"); }
};
PreviewState& preview() {
  static PreviewState p;
  return p;
}

struct RecordingFeed {
  std::atomic<bool> busy{false};
  // Seconds of the media clock when the last frame was offered (none before the first).
  std::atomic<double> last_offered{-std::numeric_limits<double>::infinity()};
  sys::SerialQueue& queue() { return sys::named_queue("com.quorvan.webcam-preview-encode"); }
};
RecordingFeed& feed() {
  static RecordingFeed f;
  return f;
}

std::optional<std::vector<std::uint8_t>> encode(const media::PixelBuffer& image) {
  try {
    return media::encode_jpeg(image, kJpegQuality);
  } catch (const std::exception& e) {
    log().error("[AVCapture] JPEG encode exception: {}", e.what());
    return std::nullopt;
  }
}

void preview_frame(const media::VideoFrame& f) {
  if (!preview().active.load() || !f.image) return;
  auto jpeg = encode(*f.image);
  if (jpeg && slot().has_lock.load()) slot().put(std::move(*jpeg));
}

struct LevelMonitor {
  std::mutex control;
  std::atomic<bool> active{false};
  std::atomic<bool> has_lock{false};
  std::mutex level_mutex;
  float level = 0;  // under level_mutex
  std::unique_ptr<dev::CaptureSession> session;
  sys::SerialQueue& queue() { return sys::named_queue("com.quorvan.miclevel"); }
};
LevelMonitor& monitor() {
  static LevelMonitor m;
  return m;
}

void level_sample(const media::AudioSampleBuffer& s) {
  auto& m = monitor();
  if (!m.active.load()) return;
  const SampleBuffer block{s};
  std::lock_guard lock(m.level_mutex);
  m.level = avc_mic_level_next(m.level, &block);
}

}  // namespace

void offer_recording_frame(std::shared_ptr<const media::PixelBuffer> image) {
  auto& f = feed();
  const double now = sys::media_time_seconds();
  if (f.busy.load() || now - f.last_offered.load() < 0.05) return;
  f.last_offered.store(now);
  slot().ensure();
  f.busy.store(true);
  // Encoded off the camera's queue, one at a time; frames arriving meanwhile are not queued.
  f.queue().async([image = std::move(image)] {
    if (auto jpeg = encode(*image)) slot().put(std::move(*jpeg));
    feed().busy.store(false);
  });
}

PreviewStatus avc_start_webcam_preview(std::string_view device_id) {
  auto& p = preview();
  std::lock_guard control(p.control);
  if (p.active.load()) {
    log().info("[AVCapture] Preview already active");
    return std::unexpected(PreviewError::AlreadyRunning);
  }
  try {
    auto device = resolve_camera(device_id);
    if (!device) {
      log().error("[AVCapture] No camera device found for preview");
      return std::unexpected(PreviewError::NoDevice);
    }
    log().info("[AVCapture] Starting webcam preview with: {}", device->name);
    auto session = dev::open_video_session(
        *device, {.width = 640, .height = 480, .always_discard_late_frames = true, .queue = &p.queue(),
                  .handler = &preview_frame});
    if (!session) {
      if (session.error().step == dev::OpenStep::Input) {
        log().error("[AVCapture] Failed to create preview input: {}", session.error().message);
      }
      return std::unexpected(open_error<PreviewError>(session.error().step));
    }
    slot().ensure();
    p.session = std::move(*session);
    p.active.store(true);
    p.session->start_running();
    log().info("[AVCapture] Preview started successfully");
    return {};
  } catch (const std::exception& e) {
    log().error("[AVCapture] Exception starting preview: {} - {}", typeid(e).name(), e.what());
    p.active.store(false);
    p.session.reset();
    return std::unexpected(PreviewError::Unexpected);
  }
}

void avc_stop_webcam_preview() {
  auto& p = preview();
  std::lock_guard control(p.control);
  if (!p.active.load()) return;
  p.active.store(false);
  if (p.session) p.session->stop_running();
  // A frame being encoded right now must land before the slot is emptied, not after.
  p.queue().sync([&p] { p.session.reset(); });
  slot().clear();
  log().info("[AVCapture] Preview stopped");
}

bool avc_is_webcam_preview_active() { return preview().active.load(); }

std::optional<std::vector<std::uint8_t>> avc_get_preview_frame_jpeg(std::size_t capacity) {
  if (!slot().has_lock.load()) return std::nullopt;
  auto jpeg = slot().take();
  if (!jpeg || jpeg->empty() || jpeg->size() > capacity) return std::nullopt;
  return *jpeg;
}

LevelStatus avc_start_mic_level_monitor(std::string_view device_id) {
  auto& m = monitor();
  std::lock_guard control(m.control);
  if (m.active.load()) return {};
  try {
    auto device = resolve_microphone(device_id);
    if (!device) {
      log().error("[AVCapture] No microphone device found for level monitor");
      return std::unexpected(LevelError::NoDevice);
    }
    auto session = dev::open_audio_session(*device, {.queue = &m.queue(), .handler = &level_sample});
    if (!session) {
      if (session.error().step == dev::OpenStep::Input) {
        log().error("[AVCapture] Failed to create mic level input: {}", session.error().message);
      }
      return std::unexpected(open_error<LevelError>(session.error().step));
    }
    m.session = std::move(*session);
    m.has_lock.store(true);
    {
      std::lock_guard lock(m.level_mutex);
      m.level = 0;
    }
    m.active.store(true);
    m.session->start_running();
    log().info("[AVCapture] Mic level monitor started with: {}", device->name);
    return {};
  } catch (const std::exception& e) {
    log().error("[AVCapture] Exception starting mic level monitor: {} - {}", typeid(e).name(), e.what());
    m.active.store(false);
    m.session.reset();
    return std::unexpected(LevelError::Unexpected);
  }
}

void avc_stop_mic_level_monitor() {
  auto& m = monitor();
  std::lock_guard control(m.control);
  if (!m.active.load()) return;
  m.active.store(false);
  if (m.session) m.session->stop_running();
  m.queue().sync([&m] { m.session.reset(); });
  if (m.has_lock.load()) {
    std::lock_guard lock(m.level_mutex);
    m.level = 0;
  }
  log().info("[AVCapture] Mic level monitor stopped");
}

bool avc_is_mic_level_monitor_active() { return monitor().active.load(); }

float avc_get_mic_level() {
  auto& m = monitor();
  if (!m.active.load() || !m.has_lock.load()) return 0.0f;
  std::lock_guard lock(m.level_mutex);
  return m.level;
}

}  // namespace quorvan::native_media::av_capture
