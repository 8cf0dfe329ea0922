#pragma once
// What the av_capture sources share among themselves, and the few hooks its tests use.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "native-media/av_capture/av_capture.hpp"
#include "platform/devices/devices.hpp"
#include "platform/media/samples.hpp"

namespace quorvan::native_media::av_capture {

// The component's logger (target "quorvan::native_media::av_capture"); its level comes from QUORVAN_LOG.
spdlog::logger& log();
inline constexpr const char* kLoggerName = "quorvan::native_media::av_capture";

platform::media::MediaTime to_media(const Time& t);
Time to_avc(const platform::media::MediaTime& t);
platform::media::AudioFormat to_media(const AudioFormat& f);
AudioFormat to_avc(const platform::media::AudioFormat& f);

// A device name or id as the component hands it out: at most kMaxTextBytes bytes.
std::string cut_text(std::string_view text);
// An id, or none when empty.
std::optional<std::string> id_text(std::string_view id);

// The failure of a device session that could not be opened, by the step that failed, in the numbers
// of the start that opened it (Error, PhoneError, PreviewError or LevelError).
template <class E>
E open_error(platform::devices::OpenStep step) {
  switch (step) {
    case platform::devices::OpenStep::Input: return E::OpenFailed;
    case platform::devices::OpenStep::AddInput: return E::InputRefused;
    case platform::devices::OpenStep::AddOutput: return E::OutputRefused;
  }
  return E::OpenFailed;
}

// The device an id resolves to (the lists' rules), as the platform knows it.
std::optional<platform::devices::Device> resolve_camera(std::string_view id);
std::optional<platform::devices::Device> resolve_microphone(std::string_view id);
std::optional<platform::devices::Device> resolve_phone(std::string_view id);

// Where the device lists come from: the platform, unless a test puts its own in place.
struct DeviceSource {
  std::function<std::vector<platform::devices::Device>()> cameras;
  std::function<std::vector<platform::devices::Device>()> microphones;
  std::function<std::vector<platform::devices::Device>()> phones;
  std::function<std::optional<platform::devices::Device>()> default_camera;
  std::function<std::optional<platform::devices::Device>()> default_microphone;
  std::function<int()> allow_phones;
};
DeviceSource platform_device_source();
void set_device_source(DeviceSource source);  // tests; also forgets the lists built so far

// The recording camera's frames offered to the preview slot (at most one encoding at a time, at
// least 0.05 s apart); called on the camera track's queue for every frame.
void offer_recording_frame(std::shared_ptr<const platform::media::PixelBuffer> image);

}  // namespace quorvan::native_media::av_capture

namespace quorvan::native_media::av_capture {
// The phone track's bit rate for a first frame of this size: 4 bits a pixel, within 6 and 24 Mbit/s.
std::int64_t phone_bit_rate(int width, int height);
}  // namespace quorvan::native_media::av_capture
