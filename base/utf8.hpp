#pragma once
// The one UTF-8 decoder: well-formed sequences (no overlong forms, no encoded surrogates, nothing past
// U+10FFFF), and the lossy reading of bytes as text.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvan {

// What utf8_length answers for a sequence that is well-formed so far but cut off by the end of `s`.
inline constexpr int kUtf8Truncated = -1;

// Length (1 to 4) of the well-formed sequence at s[i]; 0 when it is malformed, kUtf8Truncated when
// the bytes it has are right but the text ends before it does.
int utf8_length(std::string_view s, std::size_t i);

// The bytes one U+FFFD replaces at s[i], where no well-formed sequence starts: the maximal prefix of
// one (at least one byte).
std::size_t utf8_invalid_prefix(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view bytes);

// The bytes as text, each maximal invalid prefix replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvan
