// The pointer facility on Wayland: Wayland tells clients nothing of the pointer outside their own
// windows, so the watcher reports what the screen-cast stream's cursor metadata says while a
// recording runs (stream_cursor.hpp). Held buttons are not known there.
#include <memory>

#include "platform/pointer/backend.hpp"
#include "platform/pointer/stream_cursor.hpp"

namespace quorvan::platform::pointer {

namespace {

class StreamPointerWatcher final : public PointerWatcher {
 public:
  std::optional<Buttons> buttons() override { return std::nullopt; }

  std::string current_cursor_name() override {
    auto c = stream_cursor();
    return c ? c->name : std::string();
  }

  std::optional<display::Point> position() override {
    auto c = stream_cursor();
    if (!c || !c->shown) return std::nullopt;
    return c->position;
  }
};

}  // namespace

std::unique_ptr<PointerWatcher> wayland::open() { return std::make_unique<StreamPointerWatcher>(); }

}  // namespace quorvan::platform::pointer
