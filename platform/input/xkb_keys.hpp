#pragma once
// What every input backend reads from a keysym the same way: the keys with a name of their own,
// the keys that only change modifiers, and code points as UTF-16.
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <string>

#include "platform/input/input.hpp"

namespace quorvan::platform::input {

NamedKey named_key(xkb_keysym_t keysym);

// Keysyms of keys that only change the modifier state (Shift, Control, Alt, Super, the locks ...).
bool is_modifier_keysym(xkb_keysym_t keysym);

// One code point as UTF-16; empty for 0 and for values beyond U+10FFFF.
std::u16string utf16_of(std::uint32_t code_point);

}  // namespace quorvan::platform::input
