#include "platform/system/fd_io.hpp"

#include <cerrno>
#include <cstddef>

#include <sys/socket.h>
#include <unistd.h>

namespace quorvan::platform::system {

namespace {

template <class Write>
bool write_through(std::string_view data, Write write) {
  while (!data.empty()) {
    const ssize_t n = write(data);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool write_all(int fd, std::string_view data) {
  return write_through(data, [fd](std::string_view d) { return ::write(fd, d.data(), d.size()); });
}

int read_all(int fd, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool send_all(int fd, std::string_view data) {
  return write_through(data, [fd](std::string_view d) { return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL); });
}

}  // namespace quorvan::platform::system
