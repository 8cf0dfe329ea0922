#pragma once
// The display facility's Wayland backend (wayland.cpp). Only the platform's own files and the
// backend's tests include this.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display/display.hpp"

namespace quorvan::platform::display::wayland {

// What the compositor tells about one output: its place and size in the compositor's layout
// (logical units, which are our points), its current mode in pixels as shown (after rotation),
// and its refresh rate in millihertz (0 when it does not say).
struct OutputFacts {
  std::uint32_t id = 0;
  std::string name;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::int32_t pixel_width = 0;
  std::int32_t pixel_height = 0;
  std::int32_t refresh_mhz = 0;
};

// The window entry that stands for "the window the user picks in the portal's dialog when the
// recording starts": Wayland gives clients no window list. It covers the main display, so that
// whatever asks for the window under a point finds it, and its source id is "window:0:0".
inline constexpr std::uint32_t kPortalChoiceWindowId = 0;
inline constexpr std::string_view kPortalChoiceTitle = "Window chosen when recording starts";
inline constexpr std::string_view kNoPointerPosition = "The pointer's position is not available on Wayland";

// The outputs in the compositor's order (outputs without a current mode left out). Errors:
// "Cannot open display", "The Wayland compositor did not answer".
Result<std::vector<OutputFacts>> list_outputs();

// Displays from outputs: the main display (the output at the layout's origin, else the top-most of
// the left-most) first, every position measured from its top-left corner, then the others in order.
std::vector<Display> arrange(const std::vector<OutputFacts>& outputs);

Window portal_choice_window(const Display& main);

// The keymap (XKB text) the compositor gives its seat's keyboard. Errors: "Cannot open display",
// "The Wayland compositor did not answer", "The compositor offers no keyboard".
Result<std::string> keyboard_keymap();

// Wayland tells clients where the pointer is only inside their own windows: cursor_position fails
// with kNoPointerPosition (while a recording runs, the pointer facility knows it from the stream).
Result<std::vector<Display>> list_displays();
Result<std::vector<Window>> list_windows();
Result<Point> cursor_position();

}  // namespace quorvan::platform::display::wayland
