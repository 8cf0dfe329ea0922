#include "native/av_capture.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

#include "native-media/av_capture/av_capture.h"
#include "platform/system/log.hpp"

namespace quorvan::native::av_capture {

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::native::av_capture"); }

namespace {


template <class Count, class At>
std::vector<CaptureDeviceInfo> list(Count count, At at, const char* what) {
  std::vector<CaptureDeviceInfo> out;
  const std::int32_t n = count();
  for (std::int32_t i = 0; i < n; ++i) {
    AvcDeviceInfo info{};
    if (!at(i, &info)) continue;
    out.push_back({text_from_native(info.unique_id, sizeof info.unique_id), text_from_native(info.name, sizeof info.name),
                   info.is_default});
  }
  if (n > 0) log()->info("[AVCapture] Found {} {}", out.size(), what);
  return out;
}

// Keeps the id alive as a NUL-terminated text for the native call.
struct NativeId {
  explicit NativeId(const std::optional<std::string>& id) : value(native_id(id)) {}
  const char* c_str() const { return value ? value->c_str() : nullptr; }
  std::optional<std::string> value;
};

}  // namespace


std::optional<std::string> native_id(const std::optional<std::string>& id) {
  if (!id || id->find('\0') != std::string::npos) return std::nullopt;
  return id;
}

std::vector<CaptureDeviceInfo> get_cameras() {
  return list(&avc_get_camera_count, &avc_get_camera_at_index, "cameras");
}

std::vector<CaptureDeviceInfo> get_microphones() {
  return list(&avc_get_microphone_count, &avc_get_microphone_at_index, "microphones");
}

std::vector<PhoneSource> get_iphone_sources() {
  std::vector<PhoneSource> out;
  const std::int32_t n = avc_get_ios_device_count();
  if (n <= 0) return out;
  for (std::int32_t i = 0; i < n; ++i) {
    AvcDeviceInfo info{};
    if (!avc_get_ios_device_at_index(i, &info)) continue;
    std::string id = text_from_native(info.unique_id, sizeof info.unique_id);
    if (id.empty()) continue;  // a phone without an id cannot be recorded
    std::string name = text_from_native(info.name, sizeof info.name);
    out.push_back({"iphone:" + id, name.empty() ? "iPhone" : name});
  }
  log()->info("[AVCapture] Found {} iPhone sources", out.size());
  return out;
}

std::int32_t start_webcam_preview(const std::optional<std::string>& device_id) {
  NativeId id(device_id);
  return avc_start_webcam_preview(id.c_str());
}
void stop_webcam_preview() { avc_stop_webcam_preview(); }
bool is_webcam_preview_active() { return avc_is_webcam_preview_active(); }

std::optional<std::vector<std::uint8_t>> webcam_preview_frame() {
  std::vector<std::uint8_t> buffer(kPreviewFrameCapacity);
  const std::int32_t n = avc_get_preview_frame_jpeg(buffer.data(), static_cast<std::int32_t>(buffer.size()));
  if (n <= 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::int32_t start_mic_level_monitor(const std::optional<std::string>& device_id) {
  NativeId id(device_id);
  return avc_start_mic_level_monitor(id.c_str());
}
void stop_mic_level_monitor() { avc_stop_mic_level_monitor(); }
bool is_mic_level_monitor_active() { return avc_is_mic_level_monitor_active(); }
float mic_level() { return avc_get_mic_level(); }

std::int32_t start_webcam(const std::optional<std::string>& device_id, const std::filesystem::path& segments_dir) {
  NativeId id(device_id);
  return avc_start_webcam_immediate(id.c_str(), segments_dir.c_str());
}
std::int32_t start_microphone(const std::optional<std::string>& device_id, const std::filesystem::path& segments_dir) {
  NativeId id(device_id);
  return avc_start_mic_immediate(id.c_str(), segments_dir.c_str());
}
std::int32_t start_iphone(const std::string& device_id, const std::filesystem::path& segments_dir) {
  NativeId id(device_id);
  return avc_start_ios_immediate(id.c_str(), segments_dir.c_str());
}
std::int32_t stop_webcam() { return avc_stop_webcam(); }
std::int32_t stop_microphone() { return avc_stop_microphone(); }
std::int32_t stop_iphone() { return avc_stop_ios(); }
bool is_webcam_recording() { return avc_is_webcam_recording(); }
bool is_microphone_recording() { return avc_is_microphone_recording(); }
bool is_iphone_recording() { return avc_is_ios_recording(); }
std::int64_t webcam_start_time_ns() { return avc_get_webcam_start_time_ns(); }
std::int64_t microphone_start_time_ns() { return avc_get_microphone_start_time_ns(); }
std::int64_t iphone_start_time_ns() { return avc_get_ios_start_time_ns(); }
std::int64_t iphone_frame_count() { return avc_get_ios_frame_count(); }
std::int32_t iphone_width() { return avc_get_ios_width(); }
std::int32_t iphone_height() { return avc_get_ios_height(); }

}  // namespace quorvan::native::av_capture
