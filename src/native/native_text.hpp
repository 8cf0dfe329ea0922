#pragma once
// Text the native layer hands back in fixed-size C fields.
#include <cstddef>
#include <string>

namespace quorvan::native {

// Reads a fixed native text field up to its NUL (or its end), replacing each byte that starts no
// valid UTF-8 sequence with U+FFFD.
std::string text_from_native(const char* field, std::size_t size);

}  // namespace quorvan::native
