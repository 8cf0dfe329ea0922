// Picks the backend for each kind of device; the simulated devices join only when a test asks.
#include "platform/devices/devices.hpp"

namespace quorvan::platform::devices {

std::vector<Device> discover_cameras() {
  auto list = v4l2::discover();
  if (simulated::camera_enabled()) list.push_back(simulated::camera());
  return list;
}

std::vector<Device> discover_microphones() { return pulse::discover(); }

std::vector<Device> discover_phones() {
  std::vector<Device> list;
  if (simulated::phone_enabled()) list.push_back(simulated::phone());
  return list;
}

std::optional<Device> system_default_camera() {
  if (auto d = v4l2::default_device()) return d;
  if (simulated::camera_enabled()) return simulated::camera();
  return std::nullopt;
}

std::optional<Device> system_default_microphone() { return pulse::default_device(); }

int allow_phone_devices() { return 0; }

SessionResult open_video_session(const Device& device, VideoOutput output) {
  if (!output.queue || !output.handler) return std::unexpected(OpenFailure{OpenStep::AddOutput, "no output queue"});
  if (device.backend == "simulated") return simulated::open(device, std::move(output));
  if (device.backend == "v4l2") return v4l2::open(device, std::move(output));
  return std::unexpected(OpenFailure{OpenStep::Input, "The device cannot record video"});
}

SessionResult open_audio_session(const Device& device, AudioOutput output) {
  if (!output.queue || !output.handler) return std::unexpected(OpenFailure{OpenStep::AddOutput, "no output queue"});
  if (device.backend == "pulse") return pulse::open(device, std::move(output));
  return std::unexpected(OpenFailure{OpenStep::Input, "The device cannot record audio"});
}

FrameDelivery::FrameDelivery(VideoOutput output)
    : output_(std::move(output)), in_flight_(std::make_shared<std::atomic<int>>(0)) {}

void FrameDelivery::deliver(media::VideoFrame frame) {
  // A session that keeps late frames still bounds its backlog, so a stalled queue cannot eat memory.
  const int limit = output_.always_discard_late_frames ? 1 : 60;
  if (in_flight_->load(std::memory_order_acquire) >= limit) return;
  in_flight_->fetch_add(1, std::memory_order_acq_rel);
  output_.queue->async([handler = output_.handler, frame = std::move(frame), counter = in_flight_] {
    handler(frame);
    counter->fetch_sub(1, std::memory_order_acq_rel);
  });
}

}  // namespace quorvan::platform::devices
