#pragma once
// Cursor kinds, recorded mouse and key events, cursor samples and pause intervals.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/json/describe.hpp"

namespace quorvan::models {

// The 39 system cursor kinds, in index order. Every kind has one name; names are compared byte for
// byte and any other text is Arrow.
enum class CursorType : std::uint8_t {
  Arrow,
  IBeam,
  IBeamCursorForVerticalLayout,
  PointingHand,
  OpenHand,
  ClosedHand,
  Crosshair,
  ResizeLeftRight,
  ResizeUpDown,
  OperationNotAllowed,
  DisappearingItem,
  ContextualMenu,
  DragCopy,
  DragLink,
  Move,
  Help,
  BusyButClickable,
  ResizeUp,
  ResizeDown,
  ResizeLeft,
  ResizeRight,
  TopLeftResize,
  TopRightResize,
  BottomLeftResize,
  BottomRightResize,
  WindowResizeNorth,
  WindowResizeSouth,
  WindowResizeEast,
  WindowResizeWest,
  WindowResizeNorthEast,
  WindowResizeNorthWest,
  WindowResizeSouthEast,
  WindowResizeSouthWest,
  WindowResizeNorthSouth,
  WindowResizeEastWest,
  WindowResizeNorthEastSouthWest,
  WindowResizeNorthWestSouthEast,
  ZoomIn,
  ZoomOut,
};

inline constexpr std::size_t kCursorTypeCount = 39;

inline constexpr std::array<std::string_view, kCursorTypeCount> kCursorTypeNames{
    "arrow",
    "iBeam",
    "iBeamCursorForVerticalLayout",
    "pointingHand",
    "openHand",
    "closedHand",
    "crosshair",
    "resizeLeftRight",
    "resizeUpDown",
    "operationNotAllowed",
    "disappearingItem",
    "contextualMenu",
    "dragCopy",
    "dragLink",
    "move",
    "help",
    "busyButClickable",
    "resizeUp",
    "resizeDown",
    "resizeLeft",
    "resizeRight",
    "topLeftResize",
    "topRightResize",
    "bottomLeftResize",
    "bottomRightResize",
    "windowResizeNorth",
    "windowResizeSouth",
    "windowResizeEast",
    "windowResizeWest",
    "windowResizeNorthEast",
    "windowResizeNorthWest",
    "windowResizeSouthEast",
    "windowResizeSouthWest",
    "windowResizeNorthSouth",
    "windowResizeEastWest",
    "windowResizeNorthEastSouthWest",
    "windowResizeNorthWestSouthEast",
    "zoomIn",
    "zoomOut",
};

// Never fails: a text outside the table (another case, the empty text) gives Arrow.
CursorType cursor_type_from_name(std::string_view name);
std::string_view cursor_type_name(CursorType type);

enum class InputEventType : std::uint8_t { MouseDown, MouseUp, Keypress, KeyDown, KeyUp };

// One mouse button or key event as answered to the user interface (written only, never read).
struct InputEvent {
  InputEventType type = InputEventType::MouseDown;
  std::uint64_t timestamp = 0;  // milliseconds since input tracking started
  double x = 0.0;               // fraction 0..1 of the tracked bounds
  double y = 0.0;
  std::optional<std::string> character;  // key events only
  bool has_command = false;
  bool has_control = false;
  bool has_option = false;
  bool has_shift = false;
  bool is_a_repeat = false;

  bool operator==(const InputEvent&) const = default;
};

// The compact JSON array of the events, members in declaration order; "[]" for none.
std::string serialize_input_events(std::span<const InputEvent> events);

// One cursor position sample of a recording; cursorType is written as the kind's name.
struct CursorSample {
  double x = 0.0;               // fraction 0..1 from the left edge of the recorded area
  double y = 0.0;               // fraction 0..1 from the top edge
  std::uint64_t timestamp = 0;  // milliseconds
  CursorType cursor_type = CursorType::Arrow;

  bool operator==(const CursorSample&) const = default;
};

// One pause of a recording, host-clock nanoseconds.
struct PausedInterval {
  std::int64_t start = 0;
  std::int64_t end = 0;

  bool operator==(const PausedInterval&) const = default;
};

// The member text `"pausedIntervalsNs":[[start,end],...]` (compact) for splicing into an object.
std::string serialize_paused_intervals_entry(std::span<const PausedInterval> intervals);
// The same list as a JSON value: an array of two-element integer arrays.
json::Value paused_intervals_to_value(std::span<const PausedInterval> intervals);

}  // namespace quorvan::models

namespace quorvan::json {

// A cursor kind is written as its name and read from any text (a name outside the table is Arrow),
// which an enumeration's exact-text rule cannot say.
template <>
struct TypeScript<models::CursorType> {
  static std::string name(TypeCatalog&) { return "string"; }
};

template <>
struct Codec<models::CursorType> {
  template <class Src>
  static Result<models::CursorType> read(Src& src) {
    auto t = src.next();
    if (!t) return std::unexpected(std::move(t.error()));
    if (t->kind != Kind::String) return src.fail(invalid_type(*t, "a string"));
    return models::cursor_type_from_name(t->s);
  }
  template <class W>
  static void write(W& w, models::CursorType type) {
    w.string(models::cursor_type_name(type));
  }
};

template <>
struct Record<models::CursorSample> {
  using T = models::CursorSample;
  static constexpr std::string_view name = "CursorSample";
  static constexpr auto fields = std::tuple{
      required("x", &T::x),
      required("y", &T::y),
      required("timestamp", &T::timestamp),
      required("cursorType", &T::cursor_type),
  };
};

template <>
struct Enum<models::InputEventType> {
  static constexpr std::array<std::string_view, 5> texts{"mouseDown", "mouseUp", "keypress", "keyDown", "keyUp"};
};

template <>
struct Record<models::InputEvent> {
  using T = models::InputEvent;
  static constexpr std::string_view name = "InputEvent";
  static constexpr auto fields = std::tuple{
      required("type", &T::type),
      required("timestamp", &T::timestamp),
      required("x", &T::x),
      required("y", &T::y),
      optional("character", &T::character),
      required("hasCommand", &T::has_command),
      required("hasControl", &T::has_control),
      required("hasOption", &T::has_option),
      required("hasShift", &T::has_shift),
      required("isARepeat", &T::is_a_repeat),
  };
};

}  // namespace quorvan::json
