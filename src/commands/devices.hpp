#pragma once
// Devices, webcam preview and microphone level: the user interface's device lists, the bubble's
// preview frames and the level meter. All of them run on the main thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_table.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"
#include "base/json/value.hpp"

namespace quorvan::commands::devices {

// One entry of the camera or microphone list.
struct CaptureDeviceInfo {
  std::string device_id;
  std::string name;
  bool is_default = false;
};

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

// A connected phone as a capture source: id "iphone:<unique id>", its name or "iPhone" when it has
// none; its thumbnail is empty, it has no app icon and it is not a screen. Logs "[AVCapture] Found {}
// iPhone sources".
struct PhoneSource {
  std::string id;
  std::string name;
};
std::vector<PhoneSource> get_iphone_sources();

// A device text as the page shows it: invalid UTF-8 replaced by U+FFFD.
std::string device_text(std::string_view text);
// A device id as the capture layer takes it: none for a missing id or one holding a NUL byte.
std::optional<std::string> device_id_or_none(const std::optional<std::string>& id);

// Standard Base64 (RFC 4648: "+", "/", "=" padding), no prefix.
std::string base64(std::span<const std::uint8_t> bytes);
// A 32-bit float as the JSON number that reads back as the same 32-bit value; null when not finite.
json::Value float32_value(float f);

}  // namespace quorvan::commands::devices

namespace quorvan::commands {
void register_devices_commands(core::CommandTable& table);
}  // namespace quorvan::commands

template <>
struct quorvan::json::Record<quorvan::commands::devices::CaptureDeviceInfo> {
  using T = quorvan::commands::devices::CaptureDeviceInfo;
  static constexpr std::string_view name = "CaptureDeviceInfo";
  static constexpr auto fields = std::tuple{
      required("deviceId", &T::device_id),
      required("name", &T::name),
      required("is_default", &T::is_default),
  };
};
