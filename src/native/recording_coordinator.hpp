#pragma once
// The core's side of the recording coordinator: the flat rc_* interface behind ordinary C++ types.
//
// Texts cross as NUL-terminated copies made here; the coordinator's error texts come back with
// invalid UTF-8 replaced. Start and stop block for as long as the tracks take (seconds): call them
// from a worker, never from the main thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.hpp"
#include "types/input.hpp"

namespace quorvan::native::recording_coordinator {

struct StartConfig {
  std::string source_type;  // "screen", "window", "area", "iphone" (passed on unchecked)
  std::uint32_t source_id = 0;
  std::string screen_segments_dir;
  bool webcam_enabled = false;
  std::optional<std::string> webcam_device_id;
  std::optional<std::string> webcam_segments_dir;
  bool mic_enabled = false;
  std::optional<std::string> mic_device_id;
  std::optional<std::string> mic_segments_dir;
  bool cursor_enabled = true;
  std::optional<std::string> cursor_dir;
  std::optional<std::string> ios_device_id;
  double crop_x = 0, crop_y = 0, crop_width = 0, crop_height = 0;
};

struct StartOutcome {
  bool main_track_started = false;
  bool webcam_started = false;
  bool mic_started = false;
  bool cursor_started = false;
  std::int64_t session_start_ns = 0;
  double recording_scale = 1.0;
  double original_width = 0;
  double original_height = 0;
};

struct StopOutcome {
  std::int64_t session_start_ns = 0;
  std::int64_t session_end_ns = 0;
  double duration_seconds = 0;
  std::int64_t main_frame_count = 0;
  std::int64_t webcam_frame_count = 0;
  std::int64_t main_first_ns = 0;
  std::int64_t webcam_first_ns = 0;
  std::int64_t mic_first_ns = 0;
  std::int64_t cursor_first_ns = 0;
  // The tracks that ended at a failed write (a full disk), named in one text; none when all held.
  std::optional<std::string> track_failures;
};

// The coordinator's start. The texts must hold no NUL byte (callers check with c_string_or_none);
// an optional text that is none is passed as null. Errors: the coordinator's error text.
Result<StartOutcome> start(const StartConfig& config);
// The coordinator's stop. Errors: the coordinator's error text ("No recording in progress").
Result<StopOutcome> stop();

// Why the screen track ended early while it records (a segment that could not be stored); none while
// it holds. The recording goes on with the other tracks until it is stopped.
std::optional<std::string> main_track_failure();

// The first timestamps (host-clock ns) of the tracks that record now; 0 for a track that has none yet.
struct FirstTimestamps {
  std::int64_t screen = 0, webcam = 0, mic = 0, cursor = 0;
};
FirstTimestamps first_timestamps();

// The stored pause intervals, in the order they were made (all of them, as the coordinator has them).
std::vector<models::PausedInterval> paused_intervals();

// The coordinator's codes: 0; -1 no recording runs; -2 already paused / not paused.
int pause();
int resume();
bool is_recording();
bool is_paused();
// Recorded seconds without the pauses.
double elapsed_time();

// project_dir/media/{track}/segments, created with its parents when missing (a failure is ignored).
std::string ensure_track_segments_dir(const std::filesystem::path& project_dir, std::string_view track);

// A copy of the text for the native layer, or none when it holds a NUL byte.
std::optional<std::string> c_string_or_none(std::string_view text);
// The position of the first NUL byte, if any.
std::optional<std::size_t> nul_position(std::string_view text);

}  // namespace quorvan::native::recording_coordinator
