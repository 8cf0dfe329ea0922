#pragma once
// Capture devices and their sessions: cameras, microphones and phones, as the native capture layer
// expects them (a device has a unique id and a human name; a session delivers samples to a handler on
// a serial queue of the caller's).
//
// Backends: cameras through V4L2 (v4l2.cpp), microphones through PulseAudio (pulse.cpp). Linux has no
// phone that records as a capture device, so the phone list is empty. For tests, a simulated camera
// and a simulated phone (simulated.cpp) join the lists while QUORVAN_SIMULATED_CAMERA=1 or
// QUORVAN_SIMULATED_PHONE=1 is set in the environment; they deliver a moving test pattern stamped
// with the host clock. When QUORVAN_SIMULATED_CAMERA_CABLE names a file, the simulated camera is
// unplugged (its session is lost) once that file is gone.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/samples.hpp"
#include "platform/system/serial_queue.hpp"

namespace quorvan::platform::devices {

enum class DeviceKind { Camera, Microphone, Phone };

struct Device {
  std::string unique_id;  // stable across listings; may be empty when the system gives none
  std::string name;       // the system's human-readable name
  DeviceKind kind = DeviceKind::Camera;
  std::string backend;    // "v4l2", "pulse", "simulated"
  std::string address;    // backend's own handle: device node, source name, …
};

// Each call asks the system afresh, in the system's order.
std::vector<Device> discover_cameras();
std::vector<Device> discover_microphones();
std::vector<Device> discover_phones();

// The device the system would pick for this kind of capture; none when it has none.
std::optional<Device> system_default_camera();
std::optional<Device> system_default_microphone();

// Lets phones appear as capture devices; returns 0 or the system's failure status.
// Nothing needs enabling on Linux.
int allow_phone_devices();

// ---- sessions ----

// Stops delivering when stopped; blocks already queued on the caller's queue still run, so a caller
// that releases what its handler uses does so on that queue (queue.sync) after stop_running.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  virtual void start_running() = 0;
  virtual void stop_running() = 0;
  // The size frames are delivered at (video), 0 × 0 before it is known or for audio.
  virtual int width() const { return 0; }
  virtual int height() const { return 0; }
};

// Why a running session stopped delivering by itself (the camera was unplugged, the sound server went
// away): called once, on the session's own thread, with a text for the user ("the camera was
// disconnected"). A session stopped by its caller never calls it. May be empty.
using LostHandler = std::function<void(const std::string& why)>;

struct VideoOutput {
  int width = 0;   // wanted capture size (the session preset); 0 × 0: the device's default
  int height = 0;
  bool always_discard_late_frames = true;  // a frame arriving while the last one is still queued is dropped
  system::SerialQueue* queue = nullptr;
  std::function<void(const media::VideoFrame&)> handler;
  LostHandler on_lost;
};

struct AudioOutput {
  system::SerialQueue* queue = nullptr;
  std::function<void(const media::AudioSampleBuffer&)> handler;
  LostHandler on_lost;
};

// Which step of opening a session failed (the capture layer's start codes follow from it).
enum class OpenStep { Input, AddInput, AddOutput };
struct OpenFailure {
  OpenStep step = OpenStep::Input;
  std::string message;
};
using SessionResult = std::expected<std::unique_ptr<CaptureSession>, OpenFailure>;

// Camera or phone picture; samples arrive in 32-bit BGRA.
SessionResult open_video_session(const Device& device, VideoOutput output);
// Microphone audio in the device's own format (16- or 32-bit integers or 32-bit floats, interleaved).
SessionResult open_audio_session(const Device& device, AudioOutput output);

// ---- backends (used by the functions above) ----
namespace v4l2 {
// Packed YUYV 4:2:2 (BT.601, limited range, as cameras send it) into the buffer's size; the source
// rows are `src_stride` bytes apart.
void yuyv_to_bgra(const std::uint8_t* src, int src_stride, media::PixelBuffer& dst);
std::vector<Device> discover();
std::optional<Device> default_device();
SessionResult open(const Device& device, VideoOutput output);
}  // namespace v4l2
namespace pulse {
std::vector<Device> discover();
std::optional<Device> default_device();
SessionResult open(const Device& device, AudioOutput output);
}  // namespace pulse
namespace simulated {
bool camera_enabled();
bool phone_enabled();
Device camera();
Device phone();
SessionResult open(const Device& device, VideoOutput output);
}  // namespace simulated

// Shared by the video backends: hands frames to the output's queue, dropping late ones when asked.
class FrameDelivery {
 public:
  explicit FrameDelivery(VideoOutput output);
  void deliver(media::VideoFrame frame);
  const VideoOutput& output() const { return output_; }

 private:
  VideoOutput output_;
  std::shared_ptr<std::atomic<int>> in_flight_;
};

}  // namespace quorvan::platform::devices
