#pragma once
// Which desktop session the capture facilities (capture, display, input, pointer) work against,
// decided once per process from what the session offers, and each facility's pick from its own
// table of backends.
//
// The session: QUORVAN_CAPTURE_BACKEND ("x11" or "wayland") when set, else Wayland when
// WAYLAND_DISPLAY is set or XDG_SESSION_TYPE says "wayland", else X11. A facility that has no backend
// for the session uses its first one (X11, which a Wayland desktop serves through XWayland). Every
// pick is logged once, with its reason.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::platform::system {

struct SessionChoice {
  std::string backend;  // "x11" or "wayland"
  std::string reason;   // for the log: what decided it
};

// What the session environment decides; null stands for an unset variable. Pure, for tests.
SessionChoice choose_session_backend(const char* override_value, const char* wayland_display, const char* display,
                                     const char* session_type);

// The choice for this process, from its environment at first use, logged then.
const SessionChoice& session_backend();

// The index in `names` (a facility's backends, the fallback first) that `facility` uses for this
// `choice`, logged when `log` is set. `names` is never empty.
std::size_t pick_backend(std::string_view facility, std::span<const std::string_view> names,
                         const SessionChoice& choice, bool log = false);

// A facility's backend for this process: picked from its table (entries with a `name`) at first use.
template <class Backend, std::size_t N>
const Backend& backend_for_session(std::string_view facility, const Backend (&table)[N]) {
  static_assert(N > 0);
  static const std::size_t index = [&] {
    std::vector<std::string_view> names;
    for (const Backend& b : table) names.push_back(b.name);
    return pick_backend(facility, names, session_backend(), true);
  }();
  return table[index];
}

}  // namespace quorvan::platform::system
