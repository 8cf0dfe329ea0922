#pragma once
// The recording coordinator: starts and stops every track of one recording on the host clock, keeps
// the pause state and measures the recorded time.
//
// One recording at a time. The coordinator owns the take's phase (native-media/pause/take_phase.hpp):
// idle, starting, recording, paused, stopping. Every call checks and moves it under one lock, so two
// starts that overlap never both record, a stop or a pause that comes while a start is under way finds
// no recording, and a pause that comes during a stop is refused. Times are host-clock nanoseconds
// (platform/system/clock.hpp). Start and stop block for as long as the tracks take (seconds): call
// them from a worker, never from the main thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "native-media/pause/take_phase.hpp"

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

using pause::TakePhase;
// The take's phase as the coordinator moved it last.
TakePhase rc_get_phase();

// A start in steps, for a caller with work of its own around the tracks' start (the recording
// commands make the take's folder before it, and its manifest and journal after it). From the claim
// to finish() the phase is Starting: every other start is refused, a stop or a pause finds no
// recording. A claim that ends without finish() gives the phase back to Idle, stopping the tracks it
// started (their files stay; the caller decides what becomes of them).
class StartClaim {
 public:
  StartClaim(StartClaim&& other) noexcept;
  StartClaim& operator=(StartClaim&&) = delete;
  StartClaim(const StartClaim&) = delete;
  ~StartClaim();

  // Starts the tracks; the phase stays Starting. Errors as rc_start_all's after its first; a failure
  // ends the claim (Idle).
  Result<StartResult> start_tracks(const StartConfig& config);
  // Starting -> Recording, once the tracks started: the take runs from here on.
  void finish();

 private:
  friend Result<StartClaim> rc_claim_start();
  StartClaim() = default;
  bool held_ = false;
  bool tracks_ = false;
};
// Idle -> Starting. Errors: "Recording already in progress" (any other phase).
Result<StartClaim> rc_claim_start();

// The claim, the tracks and finish() at once. Errors: "Recording already in progress"; "Invalid
// configuration" (no screen_segments_dir); "Failed to start screen recording (error: {}): {reason}" /
// "Failed to start iPhone capture (error: {})" with the main track's code (and, for the screen, the
// reason its start gave).
Result<StartResult> rc_start_all(const StartConfig& config);
// Recording or Paused -> Stopping -> Idle. Errors: "No recording in progress" (idle, starting, or
// another stop under way).
Result<StopResult> rc_stop_all();
// A take has started and its stop has not ended (recording, paused or stopping).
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
// One closed pause, host-clock ns.
struct PausedInterval {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
// Recording -> Paused; answers the pause's start.
std::expected<std::int64_t, PauseError> rc_pause();
// Paused -> Recording; answers the pause it closed (a pause of no length is not stored).
std::expected<PausedInterval, PauseError> rc_resume();
// rc_is_paused() lives with the pause flag: native-media/pause/pause_flag.hpp.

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

// Why a track of the take ended early while it records: the screen track's end (a segment that
// could not be stored, a stream that was lost: "The screen recording stopped: ..."), else a camera
// or microphone write that failed (a full disk: "The microphone recording stopped: ...") or a camera
// or microphone that was lost (unplugged, its sound server gone); none while
// they all hold. The other tracks go on until the take is stopped; the recording commands stop it
// as soon as they see this.
std::optional<std::string> rc_get_track_failure();

}  // namespace quorvan::native_media::coordinator
