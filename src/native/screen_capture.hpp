#pragma once
// The core's side of screen capture: what can be recorded (displays and windows), where the windows
// and displays are, for the user interface's source list, window picker and overlays. Texts coming
// from the native layer are read up to their NUL with invalid UTF-8 replaced by U+FFFD.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "native/native_text.hpp"

#include "json/result.hpp"

namespace quorvan::native::screen_capture {

// One listed display or window of the shareable content.
struct SourceEntry {
  std::uint32_t id = 0;
  std::string name;      // display name or window title
  std::string app_name;  // empty: none (always for a display)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_display = false;
};

// Refreshes the shareable content (waiting at most 10 s) and answers its listed entries, displays
// first. None (the error "Failed to get sources") only when the native side fails; no content
// within the wait answers an empty list.
Result<std::vector<SourceEntry>> list_sources();

// One on-screen window of the layout, front-most first; bounds in points, origin at the main
// display's top-left corner, y downwards.
struct WindowEntry {
  std::uint32_t window_number = 0;
  std::string title;
  std::string owner_name;
  double x = 0, y = 0, width = 0, height = 0;
};
// Errors: "Failed to enumerate on-screen windows".
Result<std::vector<WindowEntry>> window_layout();

// One active display with its bounds, in the same coordinates as the window layout.
struct DisplayBounds {
  std::uint32_t id = 0;
  double x = 0, y = 0, width = 0, height = 0;
};
// At most `room` displays, the main one first. Errors: "CGGetActiveDisplayList failed with error {}".
Result<std::vector<DisplayBounds>> active_displays(std::size_t room = 16);

// The logger of the core's screen capture lines (target "quorvan::native::screen_capture").
std::shared_ptr<spdlog::logger> log();

// Reads a fixed native text field up to its NUL (or its end), replacing invalid UTF-8 with U+FFFD.
using native::text_from_native;

}  // namespace quorvan::native::screen_capture
