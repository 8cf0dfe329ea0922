#include "platform/system/fd_io.hpp"

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace quorvan::platform::system {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace quorvan::platform::system
