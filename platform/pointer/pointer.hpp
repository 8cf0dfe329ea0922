#pragma once
// The pointer as the cursor sampling sees it: which mouse buttons are held and which named cursor
// the system shows now.
//
// A PointerWatcher has a connection of its own, so the sampling thread never waits on another
// facility's lock; it is meant for one thread at a time. Cursor names are the toolkit's (the
// names that cursor themes use: "default", "pointer", "text", "left_ptr", "xterm" ...); an unnamed
// cursor (one made from a font or a bitmap without a name) gives the empty text.
//
// The backend is chosen once per process, at first use, from the session (platform/system/session.hpp;
// X11 or Wayland); nothing here names a backend's types.
#include <memory>
#include <optional>
#include <string>

#include "platform/display/display.hpp"

namespace quorvan::platform::pointer {

struct Buttons {
  bool left = false;
  bool middle = false;
  bool right = false;
};

class PointerWatcher {
 public:
  // None when no window server can be reached.
  static std::unique_ptr<PointerWatcher> open();
  virtual ~PointerWatcher() = default;

  // The buttons held now; none when the server cannot be asked.
  virtual std::optional<Buttons> buttons() = 0;
  // The name of the cursor shown now, as of the latest change the server reported.
  virtual std::string current_cursor_name() = 0;
  // The pointer's position where this watcher has a source of its own for it (on Wayland, the
  // recorded stream's cursor); none: ask the display facility.
  virtual std::optional<display::Point> position() { return std::nullopt; }
};

}  // namespace quorvan::platform::pointer
