// The display backends' table, and the geometry and helpers shared by every backend.
#include "platform/display/display.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/display/backend.hpp"
#include "platform/system/session.hpp"

namespace quorvan::platform::display {

namespace {

// The first one is used where the session's own backend is missing.
constexpr Backend kBackends[] = {
    {"x11", x11::list_displays, x11::list_windows, x11::cursor_position},
    {"wayland", wayland::list_displays, wayland::list_windows, wayland::cursor_position},
};

}  // namespace

const Backend& backend() { return system::backend_for_session("display", kBackends); }

Result<std::vector<Display>> list_displays() { return backend().list_displays(); }

Result<std::vector<Window>> list_windows() { return backend().list_windows(); }

Result<Point> cursor_position() { return backend().cursor_position(); }

bool Rect::contains(const Rect& r) const {
  return r.x >= x && r.y >= y && r.max_x() <= max_x() && r.max_y() <= max_y();
}

bool Rect::contains(Point p) const { return p.x >= x && p.y >= y && p.x < max_x() && p.y < max_y(); }

bool Rect::intersects(const Rect& r) const {
  return !empty() && !r.empty() && r.x < max_x() && x < r.max_x() && r.y < max_y() && y < r.max_y();
}

Rect Rect::intersection(const Rect& r) const {
  if (!intersects(r)) return {};
  double x0 = std::max(x, r.x);
  double y0 = std::max(y, r.y);
  double x1 = std::min(max_x(), r.max_x());
  double y1 = std::min(max_y(), r.max_y());
  return {x0, y0, x1 - x0, y1 - y0};
}

std::optional<Display> main_display(const std::vector<Display>& displays) {
  for (const auto& d : displays) {
    if (d.main) return d;
  }
  if (displays.empty()) return std::nullopt;
  return displays.front();
}

std::int64_t own_process_id() { return static_cast<std::int64_t>(::getpid()); }

namespace {
std::atomic<std::uint32_t> noted_own_window{0};
}  // namespace

void note_own_window(std::uint32_t id) { noted_own_window.store(id, std::memory_order_relaxed); }

std::uint32_t own_window_noted() { return noted_own_window.load(std::memory_order_relaxed); }

}  // namespace quorvan::platform::display
