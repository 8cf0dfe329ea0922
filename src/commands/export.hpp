#pragma once
// The export: `export_project` turns a recorded and edited project into one MP4 (or a GIF when the
// output's extension is "gif" in any case).
//
// The command gathers the manifest and its edit, the previews, the recorded cursor samples and input
// events and the application's resources, works out the output size, the offsets between the tracks
// and the zoom keyframes, and hands one NativeExportRequest to run_native_export, which writes the
// exporter's inputs, runs the exporter and reports progress to every window as "export-progress"
// {progress, phase}. The answer is an ExportResult; a failure of the exporter is an ExportResult with
// success false, not an error text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/app_handle.hpp"
#include "base/result.hpp"
#include "commands/files.hpp"
#include "base/json/record.hpp"
#include "native-media/export/config.hpp"
#include "types/models.hpp"

namespace quorvan::core {
class CommandTable;
}

namespace quorvan::commands {
void register_export_commands(core::CommandTable& table);
}

namespace quorvan::commands::export_ {

// The argument `options`; every key may be missing.
struct ProjectExportOptions {
  std::optional<std::string> resolution;  // "4k", "1080p", "720p", "480p"; anything else: the recording's size
  std::optional<std::uint32_t> fps;
  std::optional<std::uint64_t> bitrate;
};

struct ExportResult {
  bool success = false;
  std::optional<std::string> output_path;
  std::optional<std::string> error;
  std::int64_t total_frames = 0;
  double duration_seconds = 0;
  double avg_frame_time_ms = 0;
};

// The payload of "export-progress": the fraction done (0 to 1) and the step the export is at.
struct ExportProgressPayload {
  double progress = 0;
  std::string phase;
};

// Sent to every window while an export runs.
inline constexpr core::Event<ExportProgressPayload> kExportProgressEvent{"export-progress"};

// What the export makes, held to the range the export dialog offers (frontend/src/views/export/
// choices.ts) together with the defaults: 1 to 60 frames a second, 4 to 40 Mbit/s, and a picture of 2
// to 8192 pixels a side and at most 8192 × 4320 pixels (the largest picture of H.264's levels).
inline constexpr std::uint32_t kLeastFps = 1, kMostFps = 60;
inline constexpr std::uint64_t kLeastBitrate = 4'000'000, kMostBitrate = 40'000'000;
inline constexpr std::uint32_t kLeastSide = 2, kMostSide = 8192;
inline constexpr std::uint64_t kMostPixels = 8192ull * 4320;

// The export's request checked before anything is opened: an output path, and options inside the
// range above. Errors: "No output path given: the export needs a file to write", "The frame rate {}
// is outside what the export can make: 1 to 60 frames a second", "The bit rate {} bit/s is outside
// what the export can make: 4000000 to 40000000 bit/s".
Result<void> check_request(std::string_view output_path, const std::optional<ProjectExportOptions>& options);

struct EffectiveOptions {
  std::optional<std::string> resolution;  // none: the recording's own size
  std::int32_t fps = 60;
  std::int64_t bitrate = 10'000'000;
};
EffectiveOptions effective_options(const std::optional<ProjectExportOptions>& options);

struct Size {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
// The preset's size, or the recording's for none or any other text.
Size base_size(const std::optional<std::string>& resolution, std::uint32_t original_width,
               std::uint32_t original_height);
// The output size from the base, the device frame's pixel size (when one is shown) and the aspect
// ratio; made even except for "auto" without a device frame (the writer rounds that one).
Size output_size(Size base, std::optional<Size> device_frame, models::AspectRatio aspect);
// What the exporter renders for an output path: a GIF's video at the GIF's own size (at most 1024
// wide) and rate (at most 24 frames a second), anything else at `out` and `fps` as they are.
struct RenderTarget {
  Size size;
  std::int32_t fps = 60;
  bool operator==(const RenderTarget&) const = default;
};
RenderTarget render_target(std::string_view output_path, Size out, std::int32_t fps);
// The size the exporter renders, held to the range above. Error: "The output size {} × {} is outside
// what the export can make: 2 to 8192 pixels a side and at most 8192 × 4320 pixels".
Result<void> check_render_size(Size size);

struct TrackOffsets {
  double screen = 0, webcam = 0, audio = 0;  // seconds
  double cursor_ms = 0;
  double cursor_relative_ms = 0;  // cursor − screen, added to every cursor sample and input event time
};
TrackOffsets track_offsets(const models::TrackTimestamps& first);

// The zoom keyframes the export uses: none when zooming is off; the edit's own when it has some;
// otherwise one zoom to level 2 per group of clicks close in time.
std::vector<models::ZoomKeyframe> resolve_zoom_keyframes(bool zoom_enabled, std::vector<models::ZoomKeyframe> keyframes,
                                                         std::span<const models::InputEvent> events, std::uint32_t fps,
                                                         double duration, double width, double height,
                                                         std::string_view context);

struct ExportWebcam {
  std::string path;
  models::WebcamSettings settings;
};

struct ExportDeviceFrame {
  std::string image;
  std::string screen_mask;
  double x = 0, y = 0, width = 0, height = 0;
  double corner = 0;
};

// Everything one export needs, as gathered by the command.
struct NativeExportRequest {
  models::CursorSettings cursor_settings;
  std::optional<models::SpringConfig> zoom_spring;
  std::string screen_path;
  std::string output_path;
  std::vector<models::Segment> segments;
  std::vector<models::ZoomKeyframe> zoom_keyframes;
  std::vector<models::CursorSample> cursor_samples;
  std::vector<models::InputEvent> input_events;
  models::VideoStyle video_style;
  std::vector<models::Mask> masks;
  std::optional<models::ShortcutOverlaySettings> shortcut_overlay;
  std::optional<models::MotionBlurSettings> motion_blur;
  std::string cursors_dir;
  std::optional<std::string> cursors_json_path;
  std::optional<ExportDeviceFrame> device_frame;
  std::optional<ExportWebcam> webcam;
  std::optional<std::string> mic_path;
  std::optional<std::string> noise_model_path;
  std::uint32_t output_width = 0, output_height = 0;
  std::int32_t fps = 60;
  std::int64_t bitrate = 10'000'000;
  double recording_scale = 1;
  double screen_offset = 0, webcam_offset = 0, audio_offset = 0;
  bool enhance_audio = false;
};

// What tests may change in an export: the renderer's maker (none: the default backend choice) and
// the encoder preset.
struct ExportHooks {
  native_media::export_::RendererFactory create_renderer;
  std::string preset;
};

// ---- the exporter's inputs
std::string cursor_samples_to_json(std::span<const models::CursorSample> samples);
std::string zoom_keyframes_to_json(std::span<const models::ZoomKeyframe> keyframes);
std::string segments_to_json(std::span<const models::Segment> segments);
std::string input_events_to_json(std::span<const models::InputEvent> events);
std::string masks_to_json(std::span<const models::Mask> masks);

struct Rgb {
  float r = 1, g = 1, b = 1;
};
// "#rrggbb" as fractions; leading '#'s skipped, fewer than six bytes: white, an unreadable pair: 255.
Rgb parse_hex_color(std::string_view text);

// The exporter's configuration for a request.
native_media::export_::VexExportConfig export_config(const NativeExportRequest& request);

// The progress slot of the process: the callback of the running export, or none.
void report_export_progress(std::string_view phase, double fraction);
bool export_progress_slot_filled();

struct NativeExportSuccess {
  std::string output_path;
  std::int64_t total_frames = 0;
  double avg_frame_time_ms = 0;
  double duration_seconds = 0;  // of the video written, as the exporter counted it
};
// Runs the exporter for the request, with "export-progress" events from "Initializing" (0) to
// "Complete" (1). Errors: the exporter's text, or "Export failed with code {}".
Result<NativeExportSuccess> run_native_export(const NativeExportRequest& request, const core::AppHandle& app,
                                              const ExportHooks& hooks = {});

// Refuses, before anything is rendered, an output path that is the same file as one the request reads
// (compared by device and inode, so links, hard links and "." parts change nothing), that lies in a
// folder it reads, or that names a file of a take (any folder holding a project.json or its backup):
// its manifest, backup, media or cursor data. Errors: "Cannot export to {output}: it is the {input}
// this export reads", "... it lies in the {what} folder this export reads", "... it would replace a
// file of the take in {folder} (its project file, media or cursor data)".
Result<void> check_export_output(const std::filesystem::path& project, const models::MediaPaths& media,
                                 const NativeExportRequest& request);

// Command export_project {projectPath, outputPath, options?}. Errors (before the exporter runs): those
// of check_request, the manifest's load error, check_render_size's, "No screen preview path in
// manifest. Run remux first.", "Screen preview file not found at: {}. ...", "Failed to find
// high-resolution cursor assets: {}. ...", and those of check_export_output. The answer's
// durationSeconds is the written file's length.
Result<ExportResult> export_project(const core::AppHandle& app, std::string project_path, std::string output_path,
                                    std::optional<ProjectExportOptions> options, const ExportHooks& hooks = {});

}  // namespace quorvan::commands::export_

template <>
struct quorvan::json::Record<quorvan::commands::export_::ProjectExportOptions> {
  using T = quorvan::commands::export_::ProjectExportOptions;
  static constexpr std::string_view name = "ProjectExportOptions";
  static constexpr auto fields = std::tuple{
      optional("resolution", &T::resolution),
      optional("fps", &T::fps),
      optional("bitrate", &T::bitrate),
  };
};

template <>
struct quorvan::json::Record<quorvan::commands::export_::ExportProgressPayload> {
  using T = quorvan::commands::export_::ExportProgressPayload;
  static constexpr std::string_view name = "ExportProgressPayload";
  static constexpr auto fields = std::tuple{required("progress", &T::progress), required("phase", &T::phase)};
};

template <>
struct quorvan::json::Record<quorvan::commands::export_::ExportResult> {
  using T = quorvan::commands::export_::ExportResult;
  static constexpr std::string_view name = "ExportResult";
  static constexpr auto fields = std::tuple{
      required("success", &T::success),
      optional("outputPath", &T::output_path),
      optional("error", &T::error),
      required("totalFrames", &T::total_frames),
      required("durationSeconds", &T::duration_seconds),
      required("avgFrameTimeMs", &T::avg_frame_time_ms),
  };
};
