#include "native/input_recorder.hpp"

#include "native-media/input_recorder/input_recorder.h"

namespace quorvan::native::input_recorder {

namespace {

const char* c_text(const std::optional<std::string>& s) {
  if (!s || s->find('\0') != std::string::npos) return nullptr;
  return s->c_str();
}

}  // namespace

bool is_recording() { return ir_is_recording(); }

void record_mouse_click(const MouseClick& c) {
  ir_record_mouse_click(c_text(c.button), c_text(c.type), c.x, c.y, c.process_time_ms, c.unix_time_ms);
}

void record_keystroke(const Keystroke& k) {
  ir_record_keystroke_v2(c_text(k.character), c_text(k.type), k.is_a_repeat, k.process_time_ms, k.unix_time_ms,
                         k.command, k.control, k.option, k.shift);
}

}  // namespace quorvan::native::input_recorder
