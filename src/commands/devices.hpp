#pragma once
// Devices, webcam preview and microphone level: the user interface's device lists, the bubble's
// preview frames and the level meter. All of them run on the main thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "json/record.hpp"
#include "json/result.hpp"
#include "json/value.hpp"
#include "native/av_capture.hpp"

namespace quorvan::commands::devices {

using native::av_capture::CaptureDeviceInfo;

Result<std::vector<CaptureDeviceInfo>> get_cameras();
Result<std::vector<CaptureDeviceInfo>> get_microphones();

// Errors: "Failed to start webcam preview".
Result<void> start_webcam_preview(const std::optional<std::string>& device_id);
Result<void> stop_webcam_preview();
Result<bool> is_webcam_preview_active();
// The latest frame as Base64 text of its JPEG, or null.
Result<json::Value> get_webcam_preview_frame();

// Errors: "Failed to start mic level monitor (code {})".
Result<void> start_mic_level_monitor(const std::optional<std::string>& device_id);
Result<void> stop_mic_level_monitor();
// The level as a number in the shortest form that reads back as the same 32-bit value, or null
// when it is not finite.
Result<json::Value> get_mic_level();

// Standard Base64 (RFC 4648: "+", "/", "=" padding), no prefix.
std::string base64(std::span<const std::uint8_t> bytes);
// A 32-bit float as the JSON number that reads back as the same 32-bit value; null when not finite.
json::Value float32_value(float f);

}  // namespace quorvan::commands::devices

namespace quorvan::commands {
void register_devices_commands(app::CommandTable& table);
}  // namespace quorvan::commands

template <>
struct quorvan::json::Record<quorvan::native::av_capture::CaptureDeviceInfo> {
  using T = quorvan::native::av_capture::CaptureDeviceInfo;
  static constexpr std::string_view name = "CaptureDeviceInfo";
  static constexpr auto fields = std::tuple{
      required("deviceId", &T::device_id),
      required("name", &T::name),
      required("is_default", &T::is_default),
  };
};
