#pragma once
// The recording coordinator: starts and stops every track of one recording on the host clock, keeps
// the pause state and measures the recorded time.
//
// One recording at a time. A start holds a "starting" state from its check to its end, so two starts
// that overlap never both record; pause, resume, the elapsed time and the stop share one lock for the
// pause bookkeeping. Times are host-clock nanoseconds (platform/system/clock.hpp). Start and stop
// block for as long as the tracks take (seconds): call them from a worker, never from the main thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvan::native_media::coordinator {

// What one recording records and where: the recording command fills it, the coordinator reads it.
struct StartConfig {
  std::string source_type;  // "screen", "window", "area" or "iphone" (passed on unchecked)
  std::uint32_t source_id = 0;  // display number (screen, area) or window number; 0 for a phone
  std::filesystem::path screen_segments_dir;  // required: the main track's directory (also for a phone)
  bool webcam_enabled = false;
  std::optional<std::string> webcam_device_id;  // none: the default camera
  std::optional<std::filesystem::path> webcam_segments_dir;
  bool mic_enabled = false;
  std::optional<std::string> mic_device_id;  // none: the default microphone
  std::optional<std::filesystem::path> mic_segments_dir;
  bool cursor_enabled = true;
  std::optional<std::filesystem::path> cursor_dir;  // the input recorder's directory
  std::optional<std::string> ios_device_id;
  double crop_x = 0, crop_y = 0, crop_width = 0, crop_height = 0;  // an area of the display, points from its top-left corner
};

struct StartResult {
  bool main_track_started = false;
  bool webcam_started = false;
  bool mic_started = false;
  bool cursor_started = false;
  std::int64_t session_start_ns = 0;
  double recording_scale = 1.0;
  double original_width = 0, original_height = 0;  // points for screen capture, pixels for a phone
};

struct StopResult {
  std::int64_t session_start_ns = 0, session_end_ns = 0;
  double duration_seconds = 0;  // from the earliest first timestamp to the stop, pauses included
  std::int64_t main_frame_count = 0;
  std::int64_t webcam_frame_count = 0;  // frames the camera track stored; 0 without one
  std::int64_t main_first_ns = 0, webcam_first_ns = 0, mic_first_ns = 0, cursor_first_ns = 0;
  // The tracks that ended at a failed write (a full disk), "; " between them; none when all held.
  std::optional<std::string> track_failures;
};

// Errors: "Recording already in progress"; "Invalid configuration" (no screen_segments_dir);
// "Failed to start screen recording (error: {}): {reason}" / "Failed to start iPhone capture (error: {})"
// with the main track's code (and, for the screen, the reason its start gave).
Result<StartResult> rc_start_all(const StartConfig& config);
// Errors: "No recording in progress".
Result<StopResult> rc_stop_all();
bool rc_is_recording();
// Recorded seconds without the pauses; stands still during a pause.
double rc_get_elapsed_time();

// Why a pause or resume was refused. The number shows in the commands' error texts
// ("rc_pause failed: code -1").
enum class PauseError : int {
  NoRecording = -1,    // no recording runs
  AlreadyPaused = -2,  // pause: a pause is open
  NotPaused = -2,      // resume: no pause is open
};
std::expected<void, PauseError> rc_pause();
std::expected<void, PauseError> rc_resume();
// rc_is_paused() lives with the pause flag: native-media/pause/pause_flag.hpp.

// One closed pause, host-clock ns.
struct PausedInterval {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
int rc_get_paused_interval_count();
// The pause at `index`; 0 and 0 outside 0..count-1.
PausedInterval rc_get_paused_interval(int index);
// Every stored pause, in the order they were made.
std::vector<PausedInterval> rc_get_paused_intervals();

// The first timestamps (host-clock ns) of the tracks that record now; 0 for a track that has none yet.
struct FirstTimestamps {
  std::int64_t screen = 0, webcam = 0, mic = 0, cursor = 0;
};
FirstTimestamps rc_get_first_timestamps();

// Why the screen track ended early while it records (a segment that could not be stored, a stream
// that was lost): "The screen recording stopped: ..."; none while it holds. The other tracks go on
// until the take is stopped; the recording commands stop it as soon as they see this.
std::optional<std::string> rc_get_main_track_failure();

}  // namespace quorvan::native_media::coordinator
