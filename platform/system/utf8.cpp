#include "platform/system/utf8.hpp"

#include "base/utf8.hpp"

namespace quorvan::platform::system {

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const int n = utf8_length(s, i);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool is_valid_utf8(std::string_view bytes) { return quorvan::is_valid_utf8(bytes); }

std::string lossy_utf8(std::string_view bytes) { return quorvan::lossy_utf8(bytes); }

}  // namespace quorvan::platform::system
