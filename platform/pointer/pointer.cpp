// The pointer backends' table.
#include "platform/pointer/pointer.hpp"

#include "platform/pointer/backend.hpp"
#include "platform/system/session.hpp"

namespace quorvan::platform::pointer {

namespace {

// The first one is used where the session's own backend is missing.
constexpr Backend kBackends[] = {
    {"x11", x11::open},
    {"wayland", wayland::open},
};

}  // namespace

const Backend& backend() { return system::backend_for_session("pointer", kBackends); }

std::unique_ptr<PointerWatcher> PointerWatcher::open() { return backend().open(); }

}  // namespace quorvan::platform::pointer
