#pragma once
// The core's side of camera, microphone and phone capture: device lists for the user interface, the
// phone entries of the source list, the webcam preview and the microphone level, and the tracks as
// the recording coordinator starts and stops them. Texts coming from the native layer are read up to
// their NUL with invalid UTF-8 replaced by U+FFFD; ids handed down that hold a NUL count as none.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "native/native_text.hpp"

namespace quorvan::native::av_capture {

// One entry of the camera or microphone list.
struct CaptureDeviceInfo {
  std::string device_id;
  std::string name;
  bool is_default = false;
};

// Rebuild the list and answer it in list order (empty when there is no device); logs
// "[AVCapture] Found {} cameras" / "… microphones" when there is one.
std::vector<CaptureDeviceInfo> get_cameras();
std::vector<CaptureDeviceInfo> get_microphones();

// A connected phone as a capture source: id "iphone:<unique id>", its name or "iPhone" when it has
// none; its thumbnail is empty, it has no app icon and it is not a screen.
struct PhoneSource {
  std::string id;
  std::string name;
};
std::vector<PhoneSource> get_iphone_sources();

// ---- webcam preview and microphone level ----
// Native codes as the native layer answers them (0 started).
std::int32_t start_webcam_preview(const std::optional<std::string>& device_id);
void stop_webcam_preview();
bool is_webcam_preview_active();
// The latest preview JPEG, when there is one that fits 512 KiB.
std::optional<std::vector<std::uint8_t>> webcam_preview_frame();
inline constexpr std::size_t kPreviewFrameCapacity = 524288;

std::int32_t start_mic_level_monitor(const std::optional<std::string>& device_id);
void stop_mic_level_monitor();
bool is_mic_level_monitor_active();
float mic_level();

// ---- tracks ----
std::int32_t start_webcam(const std::optional<std::string>& device_id, const std::filesystem::path& segments_dir);
std::int32_t start_microphone(const std::optional<std::string>& device_id, const std::filesystem::path& segments_dir);
std::int32_t start_iphone(const std::string& device_id, const std::filesystem::path& segments_dir);
std::int32_t stop_webcam();
std::int32_t stop_microphone();
std::int32_t stop_iphone();
bool is_webcam_recording();
bool is_microphone_recording();
bool is_iphone_recording();
std::int64_t webcam_start_time_ns();
std::int64_t microphone_start_time_ns();
std::int64_t iphone_start_time_ns();
std::int64_t iphone_frame_count();
std::int32_t iphone_width();
std::int32_t iphone_height();

// ---- helpers ----
// The logger of the core's capture lines (target "quorvan::native::av_capture").
std::shared_ptr<spdlog::logger> log();
// Reads a fixed native text field up to its NUL (or its end), replacing invalid UTF-8 with U+FFFD.
using native::text_from_native;
// An id as the native layer takes it: none for a missing id or one holding a NUL character.
std::optional<std::string> native_id(const std::optional<std::string>& id);

}  // namespace quorvan::native::av_capture
