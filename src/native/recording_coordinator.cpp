#include "native/recording_coordinator.hpp"

#include <cstring>
#include <system_error>

#include "native-media/coordinator/coordinator.h"
#include "native-media/pause/pause_flag.h"
#include "native-media/screen_capture/screen_capture.h"
#include "native-media/av_capture/av_capture.h"
#include "native-media/input_recorder/input_recorder.h"

namespace quorvan::native::recording_coordinator {

namespace {

const char* c_or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// The record's text up to its NUL, invalid UTF-8 replaced by U+FFFD.
std::string error_text(const char (&field)[512]) {
  std::string_view raw(field, ::strnlen(field, sizeof field));
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(raw[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(raw[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(raw.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

Result<StartOutcome> start(const StartConfig& c) {
  RcStartConfig cfg{};
  cfg.source_type = c.source_type.c_str();
  cfg.source_id = c.source_id;
  cfg.screen_segments_dir = c.screen_segments_dir.c_str();
  cfg.webcam_enabled = c.webcam_enabled;
  cfg.webcam_device_id = c_or_null(c.webcam_device_id);
  cfg.webcam_segments_dir = c_or_null(c.webcam_segments_dir);
  cfg.mic_enabled = c.mic_enabled;
  cfg.mic_device_id = c_or_null(c.mic_device_id);
  cfg.mic_segments_dir = c_or_null(c.mic_segments_dir);
  cfg.cursor_enabled = c.cursor_enabled;
  cfg.cursor_dir = c_or_null(c.cursor_dir);
  cfg.ios_device_id = c_or_null(c.ios_device_id);
  cfg.crop_x = c.crop_x;
  cfg.crop_y = c.crop_y;
  cfg.crop_width = c.crop_width;
  cfg.crop_height = c.crop_height;
  RcStartResult res{};
  res.recording_scale = 1.0;
  const int code = rc_start_all(&cfg, &res);
  if (code != 0 || !res.success) return fail(error_text(res.error));
  StartOutcome out;
  out.main_track_started = res.main_track_started;
  out.webcam_started = res.webcam_started;
  out.mic_started = res.mic_started;
  out.cursor_started = res.cursor_started;
  out.session_start_ns = res.session_start_ns;
  out.recording_scale = res.recording_scale;
  out.original_width = res.original_width;
  out.original_height = res.original_height;
  return out;
}

Result<StopOutcome> stop() {
  RcStopResult res{};
  const int code = rc_stop_all(&res);
  if (code != 0 || !res.success) return fail(error_text(res.error));
  StopOutcome out;
  out.session_start_ns = res.session_start_ns;
  out.session_end_ns = res.session_end_ns;
  out.duration_seconds = res.duration_seconds;
  out.main_frame_count = res.main_frame_count;
  out.webcam_frame_count = res.webcam_frame_count;
  out.main_first_ns = res.main_first_ns;
  out.webcam_first_ns = res.webcam_first_ns;
  out.mic_first_ns = res.mic_first_ns;
  out.cursor_first_ns = res.cursor_first_ns;
  if (res.error[0] != '\0') out.track_failures = error_text(res.error);
  return out;
}

FirstTimestamps first_timestamps() {
  FirstTimestamps t;
  t.screen = sc_is_recording() ? sc_get_start_time_ns() : 0;
  t.webcam = avc_is_webcam_recording() ? avc_get_webcam_start_time_ns() : 0;
  t.mic = avc_is_microphone_recording() ? avc_get_microphone_start_time_ns() : 0;
  t.cursor = ir_is_polling() ? ir_get_start_time_ns() : 0;
  return t;
}

std::optional<std::string> main_track_failure() {
  char why[512] = {};
  if (!sc_get_write_error(why, sizeof why)) return std::nullopt;
  return error_text(why);
}

std::vector<models::PausedInterval> paused_intervals() {
  std::vector<models::PausedInterval> out;
  const int n = rc_get_paused_interval_count();
  for (int i = 0; i < n; ++i) {
    models::PausedInterval p;
    rc_get_paused_interval(i, &p.start, &p.end);
    out.push_back(p);
  }
  return out;
}

int pause() { return rc_pause(); }
int resume() { return rc_resume(); }
bool is_recording() { return rc_is_recording(); }
bool is_paused() { return rc_is_paused(); }
double elapsed_time() { return rc_get_elapsed_time(); }

std::string ensure_track_segments_dir(const std::filesystem::path& project_dir, std::string_view track) {
  const std::filesystem::path dir = project_dir / "media" / std::string(track) / "segments";
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
  return dir.string();
}

std::optional<std::size_t> nul_position(std::string_view text) {
  const auto p = text.find('\0');
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

std::optional<std::string> c_string_or_none(std::string_view text) {
  if (nul_position(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace quorvan::native::recording_coordinator
