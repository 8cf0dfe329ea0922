#pragma once
// The display facility's backends: each is a namespace that implements the facility's listings,
// listed in the table in display.cpp (one line per backend; the session decides which one runs).
// Only the platform's own files include this.
#include <string_view>
#include <vector>

#include "platform/display/display.hpp"

namespace quorvan::platform::display {

struct Backend {
  std::string_view name;  // "x11", "wayland"
  Result<std::vector<Display>> (*list_displays)();
  Result<std::vector<Window>> (*list_windows)();
  Result<Point> (*cursor_position)();
};

// The backend this process uses.
const Backend& backend();

// The window last given to `note_own_window`, or 0.
std::uint32_t own_window_noted();

// x11.cpp: RandR monitors, the window tree, QueryPointer over xcb.
namespace x11 {
Result<std::vector<Display>> list_displays();
Result<std::vector<Window>> list_windows();
Result<Point> cursor_position();
}  // namespace x11

// wayland.cpp: the compositor's outputs.
namespace wayland {
Result<std::vector<Display>> list_displays();
Result<std::vector<Window>> list_windows();
Result<Point> cursor_position();
}  // namespace wayland

}  // namespace quorvan::platform::display
