#pragma once
// The pointer facility's backends: each is a namespace that implements the facility's functions,
// listed in the table in pointer.cpp (one line per backend; the session decides which one runs).
// Only the platform's own files include this.
#include <memory>
#include <string_view>

#include "platform/pointer/pointer.hpp"

namespace quorvan::platform::pointer {

struct Backend {
  std::string_view name;  // "x11", "wayland"
  std::unique_ptr<PointerWatcher> (*open)();
};

// The backend this process uses.
const Backend& backend();

// x11.cpp: QueryPointer and XFixes over xcb.
namespace x11 {
std::unique_ptr<PointerWatcher> open();
}  // namespace x11

// wayland.cpp: the cursor the screen-cast stream reports.
namespace wayland {
std::unique_ptr<PointerWatcher> open();
}  // namespace wayland

}  // namespace quorvan::platform::pointer
