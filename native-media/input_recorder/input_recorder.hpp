#pragma once
// The input recorder: the cursor track of a recording.
//
// While a recording runs it samples the pointer position and the shown cursor once per refresh of a
// display and collects the clicks and key presses that the event tap hands to it. At stop it writes
// the cursor directory: "mousemoves.json", "mouseclicks.json", "keystrokes.json",
// "recording_bounds.json" and "cursors.json" (their records: records.hpp). The directory holds every
// key typed during the recording, so it is private to the user (mode 0700, files 0600).
//
// Positions of moves and bounds are in points of the bottom-left-origin system (origin at the bottom
// left corner of the main display, y upward); clicks are stored as the caller passes them. While the
// coordinator's pause flag is set, samples, clicks and keys are dropped.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvan::native_media::input_recorder {

// The component's failures; the coordinator names the number in its log line. Recording and sampling
// have their own numbers: -2 and -3 mean one thing for ir_start_recording, another for ir_start_polling.
enum class Error : int {
  AlreadyRunning = -1,   // a recording (or the sampling) already runs
  NoDirectory = -2,      // ir_start_recording: no output directory given
  DirectoryFailed = -3,  // ir_start_recording: creating the directory failed
  NotRecording = -2,     // ir_start_polling: the sampling needs a running recording
  CannotFollow = -3,     // ir_start_polling: the display cannot be followed
  NoPointer = -4,        // ir_start_polling: the pointer cannot be watched
  SamplerFailed = -5,    // ir_start_polling: the sampling thread cannot start
};
using Status = std::expected<void, Error>;

Status ir_start_recording(const std::filesystem::path& output_dir);
// False when not recording. Writes the five files.
bool ir_stop_recording();
bool ir_is_recording();

// Starts the cursor sampling at the refresh rate of the display (0: the main display) for the recorded
// area (bottom-left-origin points).
Status ir_start_polling(std::uint32_t display_id, double x, double y, double width, double height);
void ir_stop_polling();
bool ir_is_polling();
// Host-clock nanoseconds taken when the sampling started.
std::int64_t ir_get_start_time_ns();

// A text that is none or holds a NUL byte gives the default: "left" and "mouseDown".
void ir_record_mouse_click(std::optional<std::string_view> button, std::optional<std::string_view> type, double x,
                           double y, double process_time_ms, std::int64_t unix_time_ms);
// A text that is none or holds a NUL byte gives the default: "" and "keyDown".
void ir_record_keystroke_v2(std::optional<std::string_view> character, std::optional<std::string_view> type,
                            bool is_a_repeat, double process_time_ms, std::int64_t unix_time_ms, bool command,
                            bool control, bool option, bool shift);

// Writes "cursors.json" (the shipped cursor catalogue) into the directory (nothing for an empty path).
void ir_save_cursor_metadata(const std::filesystem::path& dir);

}  // namespace quorvan::native_media::input_recorder
