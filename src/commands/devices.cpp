#include "commands/devices.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorvan::commands::devices {

namespace av = native::av_capture;

Result<std::vector<CaptureDeviceInfo>> get_cameras() { return av::get_cameras(); }

Result<std::vector<CaptureDeviceInfo>> get_microphones() { return av::get_microphones(); }

Result<void> start_webcam_preview(const std::optional<std::string>& device_id) {
  if (av::is_webcam_preview_active()) return ok();
  if (av::start_webcam_preview(device_id) != 0) return fail("Failed to start webcam preview");
  av::log()->info("[AVCapture] Started webcam preview");
  return ok();
}

Result<void> stop_webcam_preview() {
  av::stop_webcam_preview();
  av::log()->info("[AVCapture] Stopped webcam preview");
  return ok();
}

Result<bool> is_webcam_preview_active() { return av::is_webcam_preview_active(); }

Result<json::Value> get_webcam_preview_frame() {
  auto jpeg = av::webcam_preview_frame();
  if (!jpeg || jpeg->empty()) return json::Value(nullptr);
  return json::Value(base64(*jpeg));
}

Result<void> start_mic_level_monitor(const std::optional<std::string>& device_id) {
  if (av::is_mic_level_monitor_active()) return ok();
  const std::int32_t code = av::start_mic_level_monitor(device_id);
  if (code != 0) return fail(fmt::format("Failed to start mic level monitor (code {})", code));
  av::log()->info("[AVCapture] Started mic level monitor");
  return ok();
}

Result<void> stop_mic_level_monitor() {
  av::stop_mic_level_monitor();
  av::log()->info("[AVCapture] Stopped mic level monitor");
  return ok();
}

Result<json::Value> get_mic_level() { return float32_value(av::mic_level()); }

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

json::Value float32_value(float f) {
  if (!std::isfinite(f)) return json::Value(nullptr);
  // The shortest decimal that reads back as this float has at most 9 digits, so the double it reads
  // as is written back with exactly those digits.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
  *r.ptr = '\0';
  return json::Value(std::strtod(buf, nullptr));
}

}  // namespace quorvan::commands::devices

namespace quorvan::commands {

void register_devices_commands(app::CommandTable& table) {
  using app::arg;
  using app::Runs;
  using OptionalText = std::optional<std::string>;
  table.add("get_cameras", Runs::Main, [] { return devices::get_cameras(); });
  table.add("get_microphones", Runs::Main, [] { return devices::get_microphones(); });
  table.add("get_mic_level", Runs::Main, [] { return devices::get_mic_level(); });
  table.add("is_webcam_preview_active", Runs::Main, [] { return devices::is_webcam_preview_active(); });
  table.add("start_mic_level_monitor", Runs::Main,
            [](OptionalText device_id) { return devices::start_mic_level_monitor(device_id); },
            arg<OptionalText>("deviceId"));
  table.add("stop_mic_level_monitor", Runs::Main, [] { return devices::stop_mic_level_monitor(); });
  table.add("start_webcam_preview", Runs::Main,
            [](OptionalText device_id) { return devices::start_webcam_preview(device_id); },
            arg<OptionalText>("deviceId"));
  table.add("stop_webcam_preview", Runs::Main, [] { return devices::stop_webcam_preview(); });
  table.add("get_webcam_preview_frame", Runs::Main, [] { return devices::get_webcam_preview_frame(); });
}

}  // namespace quorvan::commands
