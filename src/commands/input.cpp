#include "commands/input.hpp"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/command_table.hpp"
#include "base/utf8.hpp"
#include "native-media/input_recorder/input_recorder.hpp"
#include "platform/display/display.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/log.hpp"
#include "platform/system/thread_group.hpp"

namespace quorvan::commands::input {

namespace pin = quorvan::platform::input;
namespace display = quorvan::platform::display;
using models::InputEvent;
using models::InputEventType;

namespace {

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::native::input_recorder"); }

// Media-clock milliseconds.
double ms_of(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

std::int64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string_view named_key_text(pin::NamedKey k) {
  switch (k) {
    case pin::NamedKey::Return: return "Return";
    case pin::NamedKey::Tab: return "Tab";
    case pin::NamedKey::Space: return "Space";
    case pin::NamedKey::Delete: return "Delete";
    case pin::NamedKey::ForwardDelete: return "Delete";
    case pin::NamedKey::Escape: return "Escape";
    case pin::NamedKey::F1: return "F1";
    case pin::NamedKey::F2: return "F2";
    case pin::NamedKey::F3: return "F3";
    case pin::NamedKey::F4: return "F4";
    case pin::NamedKey::F5: return "F5";
    case pin::NamedKey::F6: return "F6";
    case pin::NamedKey::F7: return "F7";
    case pin::NamedKey::F8: return "F8";
    case pin::NamedKey::F9: return "F9";
    case pin::NamedKey::F10: return "F10";
    case pin::NamedKey::F11: return "F11";
    case pin::NamedKey::F12: return "F12";
    case pin::NamedKey::Home: return "Home";
    case pin::NamedKey::End: return "End";
    case pin::NamedKey::PageUp: return "PageUp";
    case pin::NamedKey::PageDown: return "PageDown";
    case pin::NamedKey::LeftArrow: return "\u2190";
    case pin::NamedKey::RightArrow: return "\u2192";
    case pin::NamedKey::DownArrow: return "\u2193";
    case pin::NamedKey::UpArrow: return "\u2191";
    case pin::NamedKey::None: break;
  }
  return {};
}

// A fraction 0..1 of a span; a span without size gives 0.
double fraction(double v, double origin, double size) {
  if (!(size > 0)) return 0;
  return std::min(1.0, std::max(0.0, (v - origin) / size));
}

bool is_mouse(pin::EventType t) {
  return t == pin::EventType::LeftMouseDown || t == pin::EventType::LeftMouseUp ||
         t == pin::EventType::RightMouseDown || t == pin::EventType::RightMouseUp;
}

}  // namespace

WindowBounds main_display_bounds() {
  auto displays = display::list_displays();
  if (!displays) return {};
  auto main = display::main_display(*displays);
  if (!main) return {};
  return {main->bounds.x, main->bounds.y, main->bounds.width, main->bounds.height};
}

std::optional<std::string> key_character(const pin::Event& e) {
  if (auto name = named_key_text(e.key); !name.empty()) return std::string(name);
  if (e.text.empty()) return std::nullopt;
  char16_t unit = e.text.front();
  if (unit >= 0xD800 && unit <= 0xDFFF) return std::nullopt;
  // With Ctrl held the keyboard map types a control character (Ctrl+C is U+0003): the key is its letter.
  if (unit >= 1 && unit <= 0x1A && e.modifiers.control) unit = static_cast<char16_t>(unit - 1 + u'A');
  if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
  std::string text;
  append_utf8(text, unit);
  return text;
}

std::optional<InputEvent> to_input_event(const pin::Event& e, const WindowBounds& bounds, double ms) {
  InputEvent out;
  const bool mouse = is_mouse(e.type);
  const double lx = mouse ? e.x : 0.0;
  const double ly = mouse ? e.y : 0.0;
  out.x = fraction(lx, bounds.x, bounds.width);
  out.y = fraction(ly, bounds.y, bounds.height);
  out.timestamp = ms > 0 && std::isfinite(ms) ? static_cast<std::uint64_t>(ms) : 0;
  switch (e.type) {
    case pin::EventType::LeftMouseDown:
    case pin::EventType::RightMouseDown: out.type = InputEventType::MouseDown; return out;
    case pin::EventType::LeftMouseUp:
    case pin::EventType::RightMouseUp: out.type = InputEventType::MouseUp; return out;
    case pin::EventType::KeyDown: out.type = InputEventType::KeyDown; break;
    case pin::EventType::KeyUp: out.type = InputEventType::KeyUp; break;
  }
  out.has_command = e.modifiers.command;
  out.has_control = e.modifiers.control;
  out.has_option = e.modifiers.option;
  out.has_shift = e.modifiers.shift;
  out.is_a_repeat = e.is_repeat;
  out.character = key_character(e);
  // Shift alone does not make a key without text worth keeping.
  if (!out.character && !out.has_command && !out.has_option && !out.has_control) return std::nullopt;
  return out;
}

Tracker& Tracker::instance() {
  static Tracker tracker;
  return tracker;
}

std::size_t Tracker::event_count() const {
  std::lock_guard<std::mutex> g(events_lock_);
  return events_.size();
}

std::vector<InputEvent> Tracker::snapshot() const {
  std::lock_guard<std::mutex> g(events_lock_);
  return events_;
}

Result<void> Tracker::start_tracking_with_bounds(const WindowBounds& bounds) {
  std::lock_guard<std::mutex> tap_guard(tap_lock_);
  if (running()) return ok();
  if (!pin::event_source_available()) return fail("Accessibility permission not granted");
  {
    std::lock_guard<std::mutex> g(bounds_lock_);
    bounds_ = bounds;
  }
  log()->info("[InputRecorder] Starting with bounds: ({}, {}) {}x{}", bounds.x, bounds.y, bounds.width,
              bounds.height);
  {
    std::lock_guard<std::mutex> g(events_lock_);
    events_.clear();
  }
  {
    std::lock_guard<std::mutex> g(start_time_lock_);
    start_ms_ = ms_of(platform::system::host_time_ns());
  }
  // The flag is set before the tap starts so that no event between the two is lost; the callback
  // tests it for every event.
  running_.store(true, std::memory_order_release);
  auto tap = pin::start_event_tap([this](const pin::Event& e) { on_event(e); });
  if (!tap) {
    running_.store(false, std::memory_order_release);
    log()->error("[InputRecorder] Cannot create the event tap: {}", tap.error());
    return fail("Failed to create event tap - Accessibility permission likely missing");
  }
  tap_ = std::move(*tap);
  return ok();
}

std::vector<InputEvent> Tracker::stop_tracking() {
  std::unique_ptr<pin::EventTap> tap;
  {
    std::lock_guard<std::mutex> tap_guard(tap_lock_);
    if (!running()) return {};
    running_.store(false, std::memory_order_release);
    tap = std::move(tap_);
  }
  if (tap) tap->stop();
  std::vector<InputEvent> events;
  {
    std::lock_guard<std::mutex> g(events_lock_);
    events.swap(events_);
  }
  log()->info("[InputRecorder] Stopped tracking. Collected {} events", events.size());
  return events;
}

void Tracker::on_event(const pin::Event& e) {
  if (!running()) return;
  double start = 0;
  bool have_start = false;
  {
    std::lock_guard<std::mutex> g(start_time_lock_);
    if (start_ms_) {
      start = *start_ms_;
      have_start = true;
    }
  }
  const double ms = have_start ? ms_of(e.time_ns) - start : 0.0;
  WindowBounds bounds;
  {
    std::lock_guard<std::mutex> g(bounds_lock_);
    bounds = bounds_;
  }
  auto ev = to_input_event(e, bounds, ms);
  if (!ev) return;

  std::lock_guard<std::mutex> g(events_lock_);
  events_.push_back(*ev);
  // The recorder's own lock is taken inside; no path takes the two in the other order.
  namespace ir = native_media::input_recorder;
  if (!ir::ir_is_recording()) return;
  if (is_mouse(e.type)) {
    const bool right = e.type == pin::EventType::RightMouseDown || e.type == pin::EventType::RightMouseUp;
    ir::ir_record_mouse_click(right ? "right" : "left", ev->type == InputEventType::MouseDown ? "mouseDown" : "mouseUp",
                              e.x, e.y, ms, unix_time_ms());
  } else {
    ir::ir_record_keystroke_v2(ev->character.value_or(std::string()),
                               ev->type == InputEventType::KeyDown ? "keyDown" : "keyUp", ev->is_a_repeat, ms,
                               unix_time_ms(), ev->has_command, ev->has_control, ev->has_option, ev->has_shift);
  }
}

// ---- commands ----

Result<bool> start_input_tracking(std::optional<WindowBounds> bounds, core::InputTrackerState& state) {
  if (state.is_tracking()) return fail("Already tracking input");
  const WindowBounds use = bounds ? *bounds : main_display_bounds();
  if (auto r = Tracker::instance().start_tracking_with_bounds(use); !r) return fail(std::move(r.error()));
  state.set_tracking(true);
  return true;
}

Result<std::vector<InputEvent>> stop_input_tracking(core::InputTrackerState& state) {
  auto events = Tracker::instance().stop_tracking();
  state.set_tracking(false);
  return events;
}

Result<std::optional<WindowBounds>> get_window_bounds(const std::string& source_id) {
  using Answer = std::optional<WindowBounds>;
  if (source_id.size() < 7) return Answer{};
  if (source_id.starts_with("screen:")) return Answer{main_display_bounds()};
  if (!source_id.starts_with("window:")) return Answer{};
  std::string_view rest = std::string_view(source_id).substr(7);
  const std::string_view piece = rest.substr(0, rest.find(':'));
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
  if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return fail("Invalid window ID");
  auto windows = display::list_windows();
  if (!windows) return fail("Window not found");
  for (const auto& w : *windows) {
    if (w.id == id) return Answer{WindowBounds{w.bounds.x, w.bounds.y, w.bounds.width, w.bounds.height}};
  }
  return fail("Window not found");
}

Result<CursorPosition> get_cursor_position() {
  // Asked on the main thread every 30 ms while the picker is open: one thread asks the window server,
  // and the answer is waited for no longer than a main-thread command may.
  static auto* lane = new platform::system::Lane("cursor-ask");  // kept for the process
  auto p = lane->call<Result<display::Point>>(
      "cursor", [] { return display::cursor_position(); }, platform::system::kMainThreadWait);
  if (!p) {
    return fail(
        fmt::format("The window server did not answer within {} ms", platform::system::kMainThreadWait.count()));
  }
  if (!*p) return fail("CGEventCreate returned null");
  return CursorPosition{(*p)->x, (*p)->y};
}

}  // namespace quorvan::commands::input

namespace quorvan::commands {

void register_input_commands(core::CommandTable& table) {
  using core::arg;
  using core::InputTrackerState;
  using core::Runs;
  using core::state;
  namespace in = input;
  table.add("start_input_tracking", Runs::Task, &in::start_input_tracking,
            arg<std::optional<in::WindowBounds>>("bounds"), state<InputTrackerState>());
  table.add("stop_input_tracking", Runs::Task, &in::stop_input_tracking, state<InputTrackerState>());
  table.add("get_cursor_position", Runs::Main, &in::get_cursor_position);
  table.add("get_window_bounds", Runs::Task,
            [](std::string source_id) { return in::get_window_bounds(source_id); }, arg<std::string>("sourceId"));
}

}  // namespace quorvan::commands
