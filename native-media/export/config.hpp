#pragma once
// What one export is given and what it answers: the configuration (paths, output, the edit's
// settings, the five JSON texts of its lists), the progress callback and the result.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-media/renderer/renderer.hpp"

namespace quorvan::native_media::export_ {

// Makes the export's renderer; the default is mr_create, which picks the backend.
using RendererFactory = std::function<std::unique_ptr<renderer::MrRenderer>(
    const renderer::MrRendererSettings& settings, const std::optional<std::filesystem::path>& cursor_dir,
    const renderer::MrCursorConfigs& cursor_configs)>;

struct VexCursorSettings {
  bool enabled = true;
  float size = 1.5f;
  float smoothing = 0.3f;
  bool show_clicks = true;
  bool spring_on = true;
  float spring_stiffness = 470, spring_damping = 70, spring_mass = 3;
  std::int32_t click_effect_type = 0;  // 0 ring, 1 ripple, 2 dot, 3 spotlight
  float click_r = 1, click_g = 1, click_b = 1;
  float click_size = 1;
  float click_duration_ms = 300;
};

struct VexZoomSettings {
  bool spring_on = true;
  float spring_stiffness = 200, spring_damping = 40, spring_mass = 2.25f;
};

struct VexWebcamSettings {
  bool enabled = true;
  std::string anchor = "bottom-right";
  float margin_x = 20, margin_y = 20;
  float size = 0.2f;  // fraction of the output width
  std::string shape = "circle";
  float corner_radius = 16;
  float border_width = 0;
  std::string border_color = "#FFFFFF";
  bool mirror = true;
  float scale_on_zoom = 0.7f;
};

struct VexShortcutSettings {
  bool enabled = false;
  float display_duration = 1.5f;
  std::int32_t position = 0;  // 0 bottom-center, 1 bottom-left, 2 bottom-right, 3 top-center
  float opacity = 0.9f;
  bool show_key_character = true;
};

struct VexMotionBlurSettings {
  bool enabled = true;
  bool cursor_on = true;
  float cursor_intensity = 0.5f;
  bool screen_move_on = true;
  float screen_move_intensity = 0.5f;
  bool screen_zoom_on = true;
  float screen_zoom_intensity = 0.5f;
};

// Runs a program (the first of `candidates` that starts) with an argument vector, waits at most
// `limit_secs`, and answers whether it ended by itself with status 0; `diagnostics` gets the tail of
// its error output. The core hands in its child-process runner.
struct ChildRun {
  bool started = false;
  bool success = false;
  std::string diagnostics;
};
using ChildRunner = std::function<ChildRun(const std::vector<std::string>& args, std::uint64_t limit_secs)>;

struct VexExportConfig {
  std::string screen_path;
  std::optional<std::string> webcam_path;
  std::optional<std::string> audio_path;
  std::string cursor_dir;
  std::optional<std::string> cursor_metadata_json_path;
  std::string output_path;
  std::uint32_t output_width = 0, output_height = 0;
  std::int32_t fps = 60;
  std::int64_t bitrate = 10'000'000;
  std::string cursor_json, zoom_json, segments_json, input_events_json, masks_json;
  std::string background_type = "color";
  std::string background_value = "#1a1a2e";
  float background_blur = 0;
  float padding = 0;  // fraction of the output's width and height on each side
  float corner_radius = 0;
  float shadow_intensity = 0, shadow_angle = 0, shadow_distance = 0, shadow_blur = 0;
  bool shadow_directional = false;
  std::string device_frame_image_path, device_screen_mask_path;
  float device_screen_x = 0, device_screen_y = 0, device_screen_width = 0, device_screen_height = 0;
  float device_screen_corner = 0;
  VexCursorSettings cursor_settings;
  VexZoomSettings zoom_settings;
  VexWebcamSettings webcam_settings;
  VexShortcutSettings shortcut;
  VexMotionBlurSettings motion_blur;
  double recording_scale = 1, output_width_d = 0, output_height_d = 0;
  double screen_offset = 0, webcam_offset = 0, audio_offset = 0;
  bool enhance_audio = false;
  std::optional<std::string> noise_model_path;
  // ffmpeg for the audio merge and the GIF; none means neither can run.
  ChildRunner run_ffmpeg;
  // Empty: mr_create.
  RendererFactory create_renderer;
  // The x264 preset of the encoder.
  std::string preset = "superfast";
};

struct VexExportResult {
  bool success = false;
  std::string error;
  std::string output_path;
  std::int64_t total_frames = 0;
  double duration_seconds = 0;
  double avg_frame_time_ms = 0;
};

// Progress of an export: a message and a fraction 0..1, called on the exporting thread.
using VexProgressCallback = std::function<void(std::string_view message, float fraction)>;

}  // namespace quorvan::native_media::export_
