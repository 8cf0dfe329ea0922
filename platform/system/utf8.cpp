#include "platform/system/utf8.hpp"

#include "base/utf8.hpp"

namespace quorvan::platform::system {

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const int n = utf8_length(s, i);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool is_valid_utf8(std::string_view bytes) { return quorvan::is_valid_utf8(bytes); }

std::string lossy_utf8(std::string_view bytes) { return quorvan::lossy_utf8(bytes); }

std::string without_controls(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t c : quorvan::lossy_code_points(bytes))
    if (c >= 0x20 && !(c >= 0x7f && c <= 0x9f)) append_utf8(out, c);
  return out;
}

}  // namespace quorvan::platform::system
