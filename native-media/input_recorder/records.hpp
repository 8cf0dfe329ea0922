#pragma once
// The records of the cursor directory's files, described once by their field tables: the recorder
// writes them, the readers of the project library read them back, and the page's typed client names
// their keys. "mousemoves.json", "mouseclicks.json" and "keystrokes.json" hold compact arrays of the
// three event records, "recording_bounds.json" one pretty `RecordingBounds` and "cursors.json" a pretty
// array of `CursorMetadataEntry`.
//
// The files are also read when another program wrote them: every reader reads them loosely
// (json::from_value_loosely), so a key that is absent or holds another JSON type takes the default the
// field table gives. Numbers the recorder measured are written in the shortest form (1920, not 1920.0),
// as the files have always been written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/describe.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "platform/input/input.hpp"

namespace quorvan::native_media::input_recorder {

// The two time keys of every event record: milliseconds since the recorder's start on the host clock,
// and (written by other recorders) milliseconds on the recording's own timeline, which readers prefer.
inline constexpr std::string_view kProcessTimeKey = "processTimeMs";
inline constexpr std::string_view kRecordingTimeKey = "recordingTimeMs";

// The held modifiers, written as the names of the set ones in the order command, control, option,
// shift; read from the string elements of an array (other elements are passed over).
using Modifiers = platform::input::Modifiers;

// One cursor sample, in the bottom-left-origin system (points, y upward).
struct MouseMoveRecord {
  std::string type = "mouseMoved";  // "mouseDragged" while the left button is down
  double x = 0;
  double y = 0;
  std::string cursor_id = "arrow";
  double process_time_ms = 0;
  std::optional<double> recording_time_ms;  // never written by this recorder
  std::int64_t unix_time_ms = 0;
  Modifiers active_modifiers;  // always none
  std::optional<std::string> button;  // "left" in dragged samples only

  bool operator==(const MouseMoveRecord&) const = default;
};

// One mouse button event as the event tap handed it over: top-left-origin points.
struct MouseClickRecord {
  std::string type;  // the recorder's own default is "mouseDown"; a record without one is skipped
  double x = 0.5;  // a reader's position when the key is absent
  double y = 0.5;
  std::string button = "left";
  double process_time_ms = 0;
  std::optional<double> recording_time_ms;
  std::int64_t unix_time_ms = 0;

  bool operator==(const MouseClickRecord&) const = default;
};

// One key event as the event tap handed it over.
struct KeystrokeRecord {
  std::string type;  // the recorder's own default is "keyDown"; a record without one is skipped
  std::optional<std::string> character;  // the recorder always writes a text, the empty one for none
  double process_time_ms = 0;
  std::optional<double> recording_time_ms;
  std::int64_t unix_time_ms = 0;
  Modifiers active_modifiers;
  bool is_a_repeat = false;

  bool operator==(const KeystrokeRecord&) const = default;
};

// The recorded area in points, as the recording's start gave it.
struct RecordingBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const RecordingBounds&) const = default;
};

// One system cursor of "cursors.json": its hot spot and size in points of its standard size.
struct CursorHotSpot {
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const CursorHotSpot&) const = default;
};
struct CursorStandardSize {
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool operator==(const CursorStandardSize&) const = default;
};
struct CursorMetadataEntry {
  std::string id;
  CursorHotSpot hot_spot;
  CursorStandardSize standard_size;
  bool system_cursor = true;

  bool operator==(const CursorMetadataEntry&) const = default;
};

}  // namespace quorvan::native_media::input_recorder

namespace quorvan::json {

template <>
struct Codec<native_media::input_recorder::Modifiers> {
  using M = native_media::input_recorder::Modifiers;
  static constexpr std::pair<std::string_view, bool M::*> kNames[] = {
      {"command", &M::command}, {"control", &M::control}, {"option", &M::option}, {"shift", &M::shift}};

  template <class Src>
  static Result<M> read(Src& src) {
    auto v = src.take_value();
    if (!v) return std::unexpected(std::move(v.error()));
    if (!v->is_array()) return src.fail(invalid_value(describe(*v), "a sequence"));
    M out;
    for (const Value& e : v->as_array()) {
      if (!e.is_string()) continue;
      for (const auto& [name, flag] : kNames) {
        if (e.as_string() == name) out.*flag = true;
      }
    }
    return out;
  }
  template <class W>
  static void write(W& w, const M& m) {
    w.begin_array();
    for (const auto& [name, flag] : kNames) {
      if (m.*flag) w.string(name);
    }
    w.end_array();
  }
};

template <>
struct TypeScript<native_media::input_recorder::Modifiers> {
  static std::string name(TypeCatalog&) { return R"(("command" | "control" | "option" | "shift")[])"; }
};

template <>
struct Record<native_media::input_recorder::MouseMoveRecord> {
  using T = native_media::input_recorder::MouseMoveRecord;
  static constexpr std::string_view name = "MouseMoveRecord";
  static constexpr auto fields = std::tuple{
      defaulted("type", &T::type),
      defaulted("x", &T::x).written_shortest(),
      defaulted("y", &T::y).written_shortest(),
      defaulted("cursorId", &T::cursor_id),
      defaulted(native_media::input_recorder::kProcessTimeKey, &T::process_time_ms).written_shortest(),
      optional(native_media::input_recorder::kRecordingTimeKey, &T::recording_time_ms)
          .omitted_when(+[](const T& t) { return !t.recording_time_ms; }),
      defaulted("unixTimeMs", &T::unix_time_ms),
      defaulted("activeModifiers", &T::active_modifiers),
      optional("button", &T::button).omitted_when(+[](const T& t) { return !t.button; }),
  };
};

template <>
struct Record<native_media::input_recorder::MouseClickRecord> {
  using T = native_media::input_recorder::MouseClickRecord;
  static constexpr std::string_view name = "MouseClickRecord";
  static constexpr auto fields = std::tuple{
      defaulted("type", &T::type),
      defaulted("x", &T::x).written_shortest(),
      defaulted("y", &T::y).written_shortest(),
      defaulted("button", &T::button),
      defaulted(native_media::input_recorder::kProcessTimeKey, &T::process_time_ms).written_shortest(),
      optional(native_media::input_recorder::kRecordingTimeKey, &T::recording_time_ms)
          .omitted_when(+[](const T& t) { return !t.recording_time_ms; }),
      defaulted("unixTimeMs", &T::unix_time_ms),
  };
};

template <>
struct Record<native_media::input_recorder::KeystrokeRecord> {
  using T = native_media::input_recorder::KeystrokeRecord;
  static constexpr std::string_view name = "KeystrokeRecord";
  static constexpr auto fields = std::tuple{
      defaulted("type", &T::type),
      optional("character", &T::character),
      defaulted(native_media::input_recorder::kProcessTimeKey, &T::process_time_ms).written_shortest(),
      optional(native_media::input_recorder::kRecordingTimeKey, &T::recording_time_ms)
          .omitted_when(+[](const T& t) { return !t.recording_time_ms; }),
      defaulted("unixTimeMs", &T::unix_time_ms),
      defaulted("activeModifiers", &T::active_modifiers),
      defaulted("isARepeat", &T::is_a_repeat),
  };
};

template <>
struct Record<native_media::input_recorder::RecordingBounds> {
  using T = native_media::input_recorder::RecordingBounds;
  static constexpr std::string_view name = "RecordingBounds";
  static constexpr auto fields = std::tuple{
      required("x", &T::x).written_shortest(),
      required("y", &T::y).written_shortest(),
      required("width", &T::width).written_shortest(),
      required("height", &T::height).written_shortest(),
  };
};

template <>
struct Record<native_media::input_recorder::CursorHotSpot> {
  using T = native_media::input_recorder::CursorHotSpot;
  static constexpr std::string_view name = "CursorHotSpot";
  static constexpr auto fields = std::tuple{required("x", &T::x), required("y", &T::y)};
};

template <>
struct Record<native_media::input_recorder::CursorStandardSize> {
  using T = native_media::input_recorder::CursorStandardSize;
  static constexpr std::string_view name = "CursorStandardSize";
  static constexpr auto fields = std::tuple{required("width", &T::width), required("height", &T::height)};
};

template <>
struct Record<native_media::input_recorder::CursorMetadataEntry> {
  using T = native_media::input_recorder::CursorMetadataEntry;
  static constexpr std::string_view name = "CursorMetadataEntry";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("hotSpot", &T::hot_spot),
      required("standardSize", &T::standard_size),
      required("systemCursor", &T::system_cursor),
  };
};

}  // namespace quorvan::json
