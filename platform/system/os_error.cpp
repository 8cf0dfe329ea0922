#include "platform/system/os_error.hpp"

#include <system_error>

#include <fmt/format.h>

namespace quorvan::platform::system {

// generic_category().message() is strerror_r underneath.
std::string os_error(int errnum) {
  return fmt::format("{} (os error {})", std::generic_category().message(errnum), errnum);
}

}  // namespace quorvan::platform::system
