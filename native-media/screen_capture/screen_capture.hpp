#pragma once
// Screen capture: what can be recorded (displays and windows), where the windows and displays are,
// and the screen track of a display, window or area recording at a constant 60 frames a second.
//
// Names and titles are UTF-8 as the display server gives them, cut to at most 255 bytes (the cut may
// split a character; readers that show them replace what is not valid UTF-8). Sizes and positions are
// in points; positions of the window layout and the display bounds are global with the origin at the
// main display's top-left corner (y downwards), the source origin of a recording has its origin at
// the main display's bottom-left corner (y upwards).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::native_media::screen_capture {

// The component's failures. The numbers show in the coordinator's and the commands' error texts
// ("Failed to start screen recording (error: -3)", "CGGetActiveDisplayList failed with error 1000").
enum class Error : int {
  AlreadyRecording = -1,     // a screen recording runs
  NoContent = -2,            // no shareable content after the refresh
  SourceNotFound = -3,       // an unknown source type, or no display or window with the id
  StreamFailed = -4,         // the stream could not be made
  NoWriter = -5,             // the writer could not be made
  InputRefused = -6,         // the writer refused the video input
  CaptureFailed = -7,        // the capture failed to start
  Unexpected = -8,           // an unexpected failure during the start
  DisplayListFailed = 1000,  // the display server could not be asked for its displays
};
using Status = std::expected<void, Error>;

// Longest name or title kept, in bytes.
inline constexpr std::size_t kMaxTextBytes = 255;

// ---- sources ----

struct SourceInfo {
  std::uint32_t id = 0;    // display id or window id
  std::string name;        // display name, or window title
  std::string app_name;    // owning application's name; empty for a display
  std::uint32_t width = 0;  // points
  std::uint32_t height = 0;
  bool is_display = false;
};

struct WindowInfo {
  std::uint32_t window_number = 0;  // 0 when the entry has none
  std::string title;                // empty when the window has none
  std::string owner_name;           // empty when unknown
  double x = 0, y = 0, width = 0, height = 0;
};

struct DisplayBounds {
  std::uint32_t id = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

// Refreshes the shareable content (waiting at most `wait`, none: 10 s) and answers its number of
// displays plus its number of windows (all of them, listed or not); 0 when no content came within the
// wait. A main-thread caller passes a shorter wait.
std::int32_t sc_get_sources_count(std::optional<std::chrono::milliseconds> wait = std::nullopt);
// Displays first, then the windows that have a title and are at least 100 x 100 points; none for an
// index that names no listed entry, or without content.
std::optional<SourceInfo> sc_get_source_at_index(std::int32_t index);
// The count, then every listed entry: displays first. Empty when no content came within the wait.
std::vector<SourceInfo> sc_get_sources(std::optional<std::chrono::milliseconds> wait = std::nullopt);

// Rebuilds the window layout: on-screen normal windows (layer 0) of other processes, at least
// 100 x 100 points, front-most first. -1 when the window server gives no list, or none within the
// main thread's wait (platform::system::kMainThreadWait).
std::int32_t sc_get_window_layout_count();
std::optional<WindowInfo> sc_get_window_at_index(std::int32_t index);
// The rebuilt layout. Errors: "Failed to enumerate on-screen windows"; "The window server did not
// answer within 1500 ms".
Result<std::vector<WindowInfo>> sc_get_window_layout();

// At most `room` active displays, the main one first, waited for as long as the main thread may.
// Errors: "CGGetActiveDisplayList failed with error {}" with Error::DisplayListFailed; "The window
// server did not answer within 1500 ms".
Result<std::vector<DisplayBounds>> sc_get_active_displays(std::size_t room = 16);

// ---- the screen track ----

// source_type: "screen", "window" or "area"; source_id: the display id (screen, area) or the window id.
// The crop is the area of the display in points from its top-left corner (area only); it is clamped
// to the display, and an odd size is made even.
Status sc_start_recording_immediate(std::string_view source_type, std::uint32_t source_id,
                                    const std::filesystem::path& segments_dir, double crop_x, double crop_y,
                                    double crop_width, double crop_height);
// False when no recording runs. Finishes the writer and writes the playlist of the segments written
// so far, also after the stream ended by itself.
bool sc_stop_recording();
bool sc_is_recording();

// Of the last start, readable after the stop until the next start.
double sc_get_recording_scale();  // pixels per point
double sc_get_original_width();   // points
double sc_get_original_height();
std::int64_t sc_get_frame_count();    // frames appended, real and repeated
std::int64_t sc_get_start_time_ns();  // host clock at the first frame; 0 before it
// Set when the track ended before its stop: a segment could not be stored (a full disk; the track
// holds the segments stored before it and the complete fragments of the one that failed), or the
// stream stopped with an error (a closed window, a lost stream). "The screen recording stopped: "
// and the cause. Readable after the stop until the next start. Backends report a lost stream through
// StreamOutput::stream_did_stop_with_error with the cause as its text.
std::optional<std::string> sc_get_end_cause();
// Why the last start failed ("The screen-cast portal refused CreateSession: ..."); none after a start
// that succeeded. Readable until the next start.
std::optional<std::string> sc_get_start_error();
double sc_get_source_origin_x();  // bottom-left-origin screen coordinates, points
double sc_get_source_origin_y();

}  // namespace quorvan::native_media::screen_capture
