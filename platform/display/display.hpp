#pragma once
// Screens, windows and the pointer as the recorder sees them.
//
// Positions are global over all displays, in points, in the top-left-origin system: the origin is the
// top-left corner of the main display and y grows downwards. The main display is listed first. Code
// that needs the bottom-left-origin system converts with `to_bottom_left` and the main display's height.
//
// The backend is chosen once per process, at first use, from the session (platform/system/session.hpp;
// X11 or Wayland); nothing here names a backend's types.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform::display {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool empty() const { return !(width > 0) || !(height > 0); }
  double max_x() const { return x + width; }
  double max_y() const { return y + height; }
  // True when r lies wholly inside this rectangle (edges may touch).
  bool contains(const Rect& r) const;
  bool contains(Point p) const;
  // True when the two rectangles share some area (touching edges do not count).
  bool intersects(const Rect& r) const;
  // The shared area; empty (all zeros) when they do not intersect.
  Rect intersection(const Rect& r) const;
  bool operator==(const Rect&) const = default;
};

// Window layers, ordered like the window server's levels: only Normal (0) is a plain application window.
enum Layer : int {
  kLayerDesktop = -1000,  // the desktop itself and its icons
  kLayerNormal = 0,
  kLayerFloating = 3,     // kept-above windows, toolbars, utility panels
  kLayerDock = 20,        // panels and docks
  kLayerPopup = 101,      // menus, tooltips, notifications and other unmanaged (override-redirect) windows
};

struct Display {
  std::uint32_t id = 0;       // never 0; stays the same while the display exists
  std::string name;           // the monitor's own name ("HDMI-1", "screen")
  Rect bounds;                // top-left-origin system, points
  Rect native_bounds;         // the same area in the backend's own screen space, pixels
  double scale = 1.0;         // pixels per point
  double refresh_hz = 60.0;   // 60 when the system does not say
  bool main = false;          // the primary display; every position is measured from its top-left corner
};

struct Window {
  std::uint32_t id = 0;       // the window server's id
  std::string title;          // UTF-8; empty when the window has none
  std::string app_name;       // the owning application's name; empty when unknown
  std::int64_t pid = 0;       // the owning process on this machine; 0 when unknown or on another host
  Rect bounds;                // top-left-origin system, points; the window's own area without decorations
  int layer = kLayerNormal;
  bool on_screen = true;      // shown now (mapped and not minimised)
  bool managed = false;       // a client window the window manager looks after (listed by it, or in its care)
  bool own = false;           // made by this process (see `note_own_window`)
};

// Active displays, the main display first, then the others in the window server's order.
// Fails when there is no window server to ask ("Cannot open display").
Result<std::vector<Display>> list_displays();

// Top-level application windows, front-most first. Desktop elements are left out; windows that are
// off screen (minimised) may be listed with on_screen false.
Result<std::vector<Window>> list_windows();

// The pointer's position.
Result<Point> cursor_position();

// The main display of a listing (the first one marked main, else the first), or none for an empty list.
std::optional<Display> main_display(const std::vector<Display>& displays);

// A point of the top-left-origin system in the bottom-left-origin system (and back: the map is its own
// inverse), given the main display's height.
inline Point to_bottom_left(Point p, double main_height) { return {p.x, main_height - p.y}; }

// This process's id.
std::int64_t own_process_id();

// Tells the facility one window this process made through its toolkit's connection to the window
// server. From then on the listings mark every window made through that same connection as `own`,
// whatever process ids its properties claim (or whether they claim any). 0 forgets it.
void note_own_window(std::uint32_t id);

}  // namespace quorvan::platform::display
