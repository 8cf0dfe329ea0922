#include "commands/devices.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "native-media/av_capture/av_capture.hpp"
#include "platform/system/log.hpp"
#include "platform/system/thread_group.hpp"
#include "platform/system/utf8.hpp"

namespace quorvan::commands::devices {

namespace av = native_media::av_capture;

namespace {

// The logger of the device lines (target "quorvan::native::av_capture").
std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::native::av_capture"); }

// A largest preview frame answered: 512 KiB.
constexpr std::size_t kPreviewFrameCapacity = 524288;

// The device calls of the main-thread commands (listings, opening and closing the preview and the
// level monitor) run on one lane, in the order asked, and are waited for no longer than a main-thread
// command may: a sound server or a camera that does not answer leaves the windows answering. A stop
// asked after a start that is late runs after it, so a start that failed by its time limit and a stop
// leave nothing running.
platform::system::Lane& device_lane() {
  static auto* lane = new platform::system::Lane("device-calls");  // kept for the process
  return *lane;
}

std::string silent_text(std::string_view what) {
  return fmt::format("The {} did not answer within {} ms", what, platform::system::kMainThreadWait.count());
}

template <class T>
Result<T> on_device_lane(std::string_view key, std::string_view what, std::function<Result<T>()> fn) {
  auto answered = device_lane().call<Result<T>>(key, std::move(fn), platform::system::kMainThreadWait);
  if (!answered) return fail(silent_text(what));
  return std::move(*answered);
}

template <class Count, class At>
std::vector<CaptureDeviceInfo> list(Count count, At at, const char* what) {
  std::vector<CaptureDeviceInfo> out;
  const std::int32_t n = count();
  for (std::int32_t i = 0; i < n; ++i) {
    auto info = at(i);
    if (!info) continue;
    out.push_back({device_text(info->unique_id), device_text(info->name), info->is_default});
  }
  if (n > 0) log()->info("[AVCapture] Found {} {}", out.size(), what);
  return out;
}

}  // namespace

std::string device_text(std::string_view text) {
  return platform::system::lossy_utf8(text.substr(0, std::min(text.find('\0'), text.size())));
}

std::optional<std::string> device_id_or_none(const std::optional<std::string>& id) {
  if (!id || id->find('\0') != std::string::npos) return std::nullopt;
  return id;
}

Result<std::vector<CaptureDeviceInfo>> get_cameras() {
  return on_device_lane<std::vector<CaptureDeviceInfo>>("cameras", "camera list", [] {
    return Result<std::vector<CaptureDeviceInfo>>(
        list(&av::avc_get_camera_count, &av::avc_get_camera_at_index, "cameras"));
  });
}

Result<std::vector<CaptureDeviceInfo>> get_microphones() {
  return on_device_lane<std::vector<CaptureDeviceInfo>>("microphones", "sound server", [] {
    return Result<std::vector<CaptureDeviceInfo>>(
        list(&av::avc_get_microphone_count, &av::avc_get_microphone_at_index, "microphones"));
  });
}

std::vector<PhoneSource> get_iphone_sources() {
  std::vector<PhoneSource> out;
  const std::int32_t n = av::avc_get_ios_device_count();
  if (n <= 0) return out;
  for (std::int32_t i = 0; i < n; ++i) {
    auto info = av::avc_get_ios_device_at_index(i);
    if (!info) continue;
    std::string id = device_text(info->unique_id);
    if (id.empty()) continue;  // a phone without an id cannot be recorded
    std::string name = device_text(info->name);
    out.push_back({"iphone:" + id, name.empty() ? "iPhone" : name});
  }
  log()->info("[AVCapture] Found {} iPhone sources", out.size());
  return out;
}

Result<void> start_webcam_preview(const std::optional<std::string>& device_id) {
  auto id = device_id_or_none(device_id).value_or("");
  auto started = on_device_lane<bool>("webcam-start", "camera", [id] {
    return Result<bool>(av::avc_is_webcam_preview_active() || av::avc_start_webcam_preview(id).has_value());
  });
  if (!started) {
    // Late, so answered as a failure: the stop queued behind it ends what it may still start.
    device_lane().call<bool>(
        "webcam-stop", [] { return av::avc_stop_webcam_preview(), true; }, std::chrono::milliseconds(0));
    return fail(started.error());
  }
  if (!*started) return fail("Failed to start webcam preview");
  log()->info("[AVCapture] Started webcam preview");
  return ok();
}

Result<void> stop_webcam_preview() {
  auto stopped =
      on_device_lane<bool>("webcam-stop", "camera", [] { return av::avc_stop_webcam_preview(), Result<bool>(true); });
  if (!stopped) return fail(stopped.error());
  log()->info("[AVCapture] Stopped webcam preview");
  return ok();
}

Result<bool> is_webcam_preview_active() { return av::avc_is_webcam_preview_active(); }

Result<json::Value> get_webcam_preview_frame() {
  auto jpeg = av::avc_get_preview_frame_jpeg(kPreviewFrameCapacity);
  if (!jpeg || jpeg->empty()) return json::Value(nullptr);
  return json::Value(base64(*jpeg));
}

Result<void> start_mic_level_monitor(const std::optional<std::string>& device_id) {
  auto id = device_id_or_none(device_id).value_or("");
  auto started = on_device_lane<void>("mic-level-start", "sound server", [id]() -> Result<void> {
    if (av::avc_is_mic_level_monitor_active()) return ok();
    if (auto r = av::avc_start_mic_level_monitor(id); !r) {
      return fail(fmt::format("Failed to start mic level monitor (code {})", std::to_underlying(r.error())));
    }
    return ok();
  });
  if (!started && started.error() == silent_text("sound server")) {
    device_lane().call<bool>(
        "mic-level-stop", [] { return av::avc_stop_mic_level_monitor(), true; }, std::chrono::milliseconds(0));
  }
  if (!started) return fail(started.error());
  log()->info("[AVCapture] Started mic level monitor");
  return ok();
}

Result<void> stop_mic_level_monitor() {
  auto stopped = on_device_lane<bool>("mic-level-stop", "sound server",
                                      [] { return av::avc_stop_mic_level_monitor(), Result<bool>(true); });
  if (!stopped) return fail(stopped.error());
  log()->info("[AVCapture] Stopped mic level monitor");
  return ok();
}

Result<json::Value> get_mic_level() { return float32_value(av::avc_get_mic_level()); }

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

void register_devices_commands(core::CommandTable& table) {
  using core::arg;
  using core::Runs;
  using OptionalText = std::optional<std::string>;
  table.add("get_cameras", Runs::Main, [] { return devices::get_cameras(); });
  table.add("get_microphones", Runs::Main, [] { return devices::get_microphones(); });
  table.add("get_mic_level", Runs::Main, [] { return devices::get_mic_level(); }).answers_as<std::optional<double>>();
  table.add("is_webcam_preview_active", Runs::Main, [] { return devices::is_webcam_preview_active(); });
  table.add("start_mic_level_monitor", Runs::Main,
            [](OptionalText device_id) { return devices::start_mic_level_monitor(device_id); },
            arg<OptionalText>("deviceId"));
  table.add("stop_mic_level_monitor", Runs::Main, [] { return devices::stop_mic_level_monitor(); });
  table.add("start_webcam_preview", Runs::Main,
            [](OptionalText device_id) { return devices::start_webcam_preview(device_id); },
            arg<OptionalText>("deviceId"));
  table.add("stop_webcam_preview", Runs::Main, [] { return devices::stop_webcam_preview(); });
  table.add("get_webcam_preview_frame", Runs::Main, [] { return devices::get_webcam_preview_frame(); })
      .answers_as<std::optional<std::string>>();
}

}  // namespace quorvan::commands
