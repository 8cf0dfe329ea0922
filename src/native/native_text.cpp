#include "native/native_text.hpp"

#include <string_view>

#include "platform/system/utf8.hpp"

namespace quorvan::native {

std::string text_from_native(const char* field, std::size_t size) {
  if (!field) return {};
  std::size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  return platform::system::lossy_utf8(std::string_view(field, n));
}

}  // namespace quorvan::native
