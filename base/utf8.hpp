#pragma once
// The one UTF-8 decoder: well-formed sequences (no overlong forms, no encoded surrogates, nothing past
// U+10FFFF), the lossy reading of bytes as text or as code points, and the encoder.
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

// The bytes as code points, each maximal invalid prefix read as U+FFFD (lossy_utf8, decoded).
std::u32string lossy_code_points(std::string_view bytes);

// Appends the UTF-8 form of `cp`, which is written as it is (one to four bytes by its size; the caller
// gives a Unicode scalar value where the text is to be well-formed).
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view code_points);

// Unicode's White_Space property: the ASCII spaces and controls \t to \r, NEL, NBSP, the Ogham space,
// U+2000 to U+200A, the line and paragraph separators, the narrow NBSP, the medium mathematical
// space and the ideographic space.
bool is_unicode_space(char32_t c);

}  // namespace quorvan
