#pragma once
// The core's side of the input recorder: what the event tap hands to it while a recording runs.
// Texts holding a NUL byte are passed as none (the recorder then stores its defaults).
#include <cstdint>
#include <optional>
#include <string>

namespace quorvan::native::input_recorder {

// Whether the recorder takes clicks and keys now.
bool is_recording();

struct MouseClick {
  std::optional<std::string> button;  // "left" or "right"; none: "left"
  std::optional<std::string> type;    // "mouseDown" or "mouseUp"; none: "mouseDown"
  double x = 0;                       // top-left-origin system, points
  double y = 0;
  double process_time_ms = 0;         // since input tracking started
  std::int64_t unix_time_ms = 0;
};
void record_mouse_click(const MouseClick& click);

struct Keystroke {
  std::optional<std::string> character;  // a key name or one character; none: ""
  std::optional<std::string> type;       // "keyDown" or "keyUp"; none: "keyDown"
  bool is_a_repeat = false;
  double process_time_ms = 0;
  std::int64_t unix_time_ms = 0;
  bool command = false, control = false, option = false, shift = false;
};
void record_keystroke(const Keystroke& key);

}  // namespace quorvan::native::input_recorder
