#pragma once
// Input tracking: the mouse clicks and key presses of the whole desktop while a recording runs, kept
// as InputEvents positioned as fractions of the tracked bounds and timed from the start of tracking,
// and handed to the input recorder while it records (its "mouseclicks.json" and "keystrokes.json").
// Also the two geometry queries of the user interface: a capture source's bounds and the pointer.
//
// Positions are in the top-left-origin system, global over all displays, in points.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/state.hpp"
#include "base/json/describe.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"
#include "platform/input/input.hpp"
#include "types/models.hpp"

namespace quorvan::core {
class CommandTable;
}

namespace quorvan::commands {
void register_input_commands(core::CommandTable& table);
}

namespace quorvan::commands::input {

struct WindowBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const WindowBounds&) const = default;
};

struct CursorPosition {
  double x = 0;
  double y = 0;
  bool operator==(const CursorPosition&) const = default;
};

// The bounds of the main display; all zeros when no display can be reached.
WindowBounds main_display_bounds();

// The character an InputEvent carries for a key event: the name of a named key, else the first UTF-16
// unit the key types (a-z raised to A-Z; a surrogate half gives none), else none.
std::optional<std::string> key_character(const platform::input::Event& e);

// The InputEvent for one tapped event `ms` milliseconds after the tracking start, or none when the
// event is dropped (a key without a character, unless Command, Option or Control is held).
std::optional<models::InputEvent> to_input_event(const platform::input::Event& e, const WindowBounds& bounds,
                                                 double ms);

// The tracker: one per process. The tap's thread calls `on_event`; commands start and stop it.
class Tracker {
 public:
  static Tracker& instance();

  // Errors: "Accessibility permission not granted", "Failed to create event tap - Accessibility
  // permission likely missing". Starting while running changes nothing and succeeds.
  Result<void> start_tracking_with_bounds(const WindowBounds& bounds);
  // The events since the start, in arrival order; empty when not running. Never fails.
  std::vector<models::InputEvent> stop_tracking();

  bool running() const { return running_.load(std::memory_order_acquire); }
  // Events collected so far in this run, and a copy of them (tests wait on these).
  std::size_t event_count() const;
  std::vector<models::InputEvent> snapshot() const;

  // The tap's callback.
  void on_event(const platform::input::Event& e);

 private:
  std::atomic<bool> running_{false};
  mutable std::mutex start_time_lock_;
  std::optional<double> start_ms_;
  mutable std::mutex bounds_lock_;
  WindowBounds bounds_{0, 0, 1920, 1080};
  mutable std::mutex events_lock_;
  std::vector<models::InputEvent> events_;
  std::mutex tap_lock_;
  std::unique_ptr<platform::input::EventTap> tap_;
};

// ---- command bodies ----

// Errors: "Already tracking input" and the tracker's start errors.
Result<bool> start_input_tracking(std::optional<WindowBounds> bounds, core::InputTrackerState& state);
// The collected events (written as the compact InputEvent list); an empty list when nothing runs.
Result<std::vector<models::InputEvent>> stop_input_tracking(core::InputTrackerState& state);
// Null for ids of other kinds; errors: "Invalid window ID", "Window not found".
Result<std::optional<WindowBounds>> get_window_bounds(const std::string& source_id);
// Errors: "CGEventCreate returned null" when the pointer cannot be read.
Result<CursorPosition> get_cursor_position();

}  // namespace quorvan::commands::input

namespace quorvan::json {

// An object {x, y, width, height} (all required, integers accepted, other members ignored, a repeated
// member an error) or an array of exactly these four numbers.
// Written as an object; the page may send the four numbers as an array too.
template <>
struct TypeScript<commands::input::WindowBounds> {
  static std::string name(TypeCatalog& types) {
    if (types.begin("WindowBounds")) types.finish("WindowBounds", "{\n  x: number;\n  y: number;\n  width: number;\n  height: number;\n}");
    return "WindowBounds";
  }
};

template <>
struct Codec<commands::input::WindowBounds> {
  using T = commands::input::WindowBounds;
  static constexpr std::string_view expected = "struct WindowBounds";

  template <class Src>
  static Result<T> read(Src& src) {
    auto t = src.next();
    if (!t) return std::unexpected(std::move(t.error()));
    T out;
    double* slots[4] = {&out.x, &out.y, &out.width, &out.height};
    static constexpr std::string_view keys[4] = {"x", "y", "width", "height"};
    if (t->kind == Kind::Array) {
      int n = 0;
      for (;;) {
        auto more = src.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (n == 4) return src.fail("invalid length 5, expected 4 elements in sequence");
        auto v = Codec<double>::read(src);
        if (!v) return std::unexpected(std::move(v.error()));
        *slots[n++] = *v;
      }
      if (n < 4) return src.fail(fmt::format("invalid length {}, expected struct WindowBounds with 4 elements", n));
      return out;
    }
    if (t->kind != Kind::Object) return src.fail(invalid_type(*t, expected));
    bool seen[4] = {false, false, false, false};
    for (;;) {
      auto k = src.next_key();
      if (!k) return std::unexpected(std::move(k.error()));
      if (!*k) break;
      int index = -1;
      for (int i = 0; i < 4; ++i) {
        if (**k == keys[i]) index = i;
      }
      if (index < 0) {
        auto s = src.skip();
        if (!s) return std::unexpected(std::move(s.error()));
        continue;
      }
      if (seen[index]) return src.fail(fmt::format("duplicate field `{}`", keys[index]));
      seen[index] = true;
      auto v = Codec<double>::read(src);
      if (!v) return std::unexpected(std::move(v.error()));
      *slots[index] = *v;
    }
    for (int i = 0; i < 4; ++i) {
      if (!seen[i]) return src.fail(fmt::format("missing field `{}`", keys[i]));
    }
    return out;
  }

  template <class W>
  static void write(W& w, const T& b) {
    w.begin_object();
    w.key("x");
    Codec<double>::write(w, b.x);
    w.key("y");
    Codec<double>::write(w, b.y);
    w.key("width");
    Codec<double>::write(w, b.width);
    w.key("height");
    Codec<double>::write(w, b.height);
    w.end_object();
  }
};

template <>
struct Record<commands::input::CursorPosition> {
  using T = commands::input::CursorPosition;
  static constexpr std::string_view name = "CursorPosition";
  static constexpr auto fields = std::tuple{required("x", &T::x), required("y", &T::y)};
};

}  // namespace quorvan::json
