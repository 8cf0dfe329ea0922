// The system facility's names for the UTF-8 checks and the lossy reading of bytes as text (the
// decoder itself is base/utf8.hpp; invalid sequences become U+FFFD, one per maximal invalid prefix).
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvan::platform::system {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one (overlong forms, surrogates and
// values past U+10FFFF are not valid).
std::size_t utf8_sequence(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view bytes);

// The bytes as text, each maximal invalid prefix replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The bytes as text (lossy_utf8) without control characters (U+0000 to U+001F, U+007F to U+009F):
// what a peer sent, made safe for an answer or a log line, where a line break or an escape would
// forge a line of its own or colour a terminal.
std::string without_controls(std::string_view bytes);

}  // namespace quorvan::platform::system
