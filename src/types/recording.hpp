#pragma once
// The facts of a recorded take and where its files lie (members `recording` and `media` of a manifest).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json/record.hpp"

namespace quorvan::models {

// Host-clock nanoseconds of each track's first sample; 0 (or below) means the track has none.
struct TrackTimestamps {
  std::int64_t screen = 0;
  std::int64_t webcam = 0;
  std::int64_t mic = 0;
  std::int64_t cursor = 0;

  bool operator==(const TrackTimestamps&) const = default;
};

struct RecordingMetadata {
  double duration_seconds = 0.0;
  std::uint32_t original_width = 1920;
  std::uint32_t original_height = 1080;
  double recording_scale = 2.0;
  std::uint32_t fps = 60;
  std::optional<std::string> source_name;
  std::string source_type = "screen";  // "screen", "window", "area", "iphone" (kept as given)
  std::int64_t session_start_time_ns = 0;
  TrackTimestamps track_first_timestamps;

  bool operator==(const RecordingMetadata&) const = default;
};

// Paths relative to the project folder (or absolute).
struct MediaPaths {
  std::string screen_segments_dir = "media/screen/segments";
  std::optional<std::string> screen_preview;
  std::optional<std::string> webcam_segments_dir;
  std::optional<std::string> webcam_preview;
  std::optional<std::string> mic_segments_dir;
  std::optional<std::string> mic_preview;
  std::string cursor_dir = "cursor";
  std::optional<std::string> input_dir;

  bool operator==(const MediaPaths&) const = default;
};

}  // namespace quorvan::models

namespace quorvan::json {

template <>
struct Record<models::TrackTimestamps> {
  using T = models::TrackTimestamps;
  static constexpr std::string_view name = "TrackTimestamps";
  static constexpr auto fields = std::tuple{
      required("screen", &T::screen),
      required("webcam", &T::webcam),
      required("mic", &T::mic),
      defaulted("cursor", &T::cursor),
  };
};

template <>
struct Record<models::RecordingMetadata> {
  using T = models::RecordingMetadata;
  static constexpr std::string_view name = "RecordingMetadata";
  static constexpr auto fields = std::tuple{
      required("durationSeconds", &T::duration_seconds),
      required("originalWidth", &T::original_width),
      required("originalHeight", &T::original_height),
      required("recordingScale", &T::recording_scale),
      required("fps", &T::fps),
      optional("sourceName", &T::source_name),
      required("sourceType", &T::source_type),
      required("sessionStartTimeNs", &T::session_start_time_ns),
      required("trackFirstTimestamps", &T::track_first_timestamps),
  };
};

template <>
struct Record<models::MediaPaths> {
  using T = models::MediaPaths;
  static constexpr std::string_view name = "MediaPaths";
  static constexpr auto fields = std::tuple{
      required("screenSegmentsDir", &T::screen_segments_dir),
      optional("screenPreview", &T::screen_preview),
      optional("webcamSegmentsDir", &T::webcam_segments_dir),
      optional("webcamPreview", &T::webcam_preview),
      optional("micSegmentsDir", &T::mic_segments_dir),
      optional("micPreview", &T::mic_preview),
      required("cursorDir", &T::cursor_dir),
      optional("inputDir", &T::input_dir),
  };
};

}  // namespace quorvan::json
