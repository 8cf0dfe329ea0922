#include "platform/net/loopback_server.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/system/fd_io.hpp"
#include "platform/system/os_error.hpp"

namespace quorvan::platform::net {
namespace {

using system::os_error;

// A browser that went away is left alone: nothing to do about it.
void send_all(int fd, std::string_view data) { (void)system::send_all(fd, data); }

std::string render(const Page& page) {
  const char* reason = page.status == 200   ? "OK"
                       : page.status == 408 ? "Request Timeout"
                       : page.status == 431 ? "Request Header Fields Too Large"
                       : page.status == 400 ? "Bad Request"
                                            : "";
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
                     "Connection: close\r\n\r\n{}",
                     page.status, reason, page.content_type, page.body.size(), page.body);
}

int ms_until(std::chrono::steady_clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

IncomingRequest::IncomingRequest(IncomingRequest&& o) noexcept
    : method(std::move(o.method)), target(std::move(o.target)), fd(o.fd) {
  o.fd = -1;
}
IncomingRequest& IncomingRequest::operator=(IncomingRequest&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    method = std::move(o.method);
    target = std::move(o.target);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}
IncomingRequest::~IncomingRequest() {
  if (fd >= 0) ::close(fd);
}

Result<LoopbackServer> LoopbackServer::start(std::string_view address, ServerLimits limits) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("invalid address: {}", address));
  const std::string host(address.substr(0, colon));
  const std::string port_text(address.substr(colon + 1));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return fail(fmt::format("invalid address: {}", address));
  }
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(os_error(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(os_error(e));
  }
  return LoopbackServer(fd, limits);
}

LoopbackServer::LoopbackServer(LoopbackServer&& o) noexcept
    : fd_(o.fd_), limits_(o.limits_), open_(std::move(o.open_)) {
  o.fd_ = -1;
  o.open_.clear();
}

LoopbackServer& LoopbackServer::operator=(LoopbackServer&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    limits_ = o.limits_;
    open_ = std::move(o.open_);
    o.fd_ = -1;
    o.open_.clear();
  }
  return *this;
}

LoopbackServer::~LoopbackServer() { close(); }

void LoopbackServer::close() {
  for (auto& c : open_) ::close(c.fd);
  open_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::uint16_t> LoopbackServer::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::nullopt;
}

void LoopbackServer::drop(std::size_t i, std::string_view answer) {
  if (!answer.empty()) send_all(open_[i].fd, answer);
  ::close(open_[i].fd);
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
}

Result<std::optional<IncomingRequest>> LoopbackServer::next_request(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return fail("the loopback server is closed");
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Connections past their read time-out are answered and forgotten.
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (open_[i].until <= now) drop(i, render({408, "text/plain; charset=utf-8", "Request Timeout"}));
    }
    if (now >= deadline) return std::optional<IncomingRequest>{};

    std::vector<pollfd> fds;
    fds.push_back({fd_, POLLIN, 0});
    auto wake = deadline;
    for (const auto& c : open_) {
      fds.push_back({c.fd, POLLIN, 0});
      wake = std::min(wake, c.until);
    }
    const int n = ::poll(fds.data(), fds.size(), ms_until(wake));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) return fail("the loopback server's socket failed");
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        // Past the bound the oldest connection gives way; a flood cannot starve the newest.
        if (open_.size() >= limits_.max_connections) drop(0, "");
        open_.push_back({c, {}, std::chrono::steady_clock::now() + limits_.read_timeout});
      } else if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors for now: the pending connection stays queued; try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        return fail(os_error(errno));
      }
    }
    // Read what arrived; the first connection whose head is whole is the next request. A dropped
    // connection changes the list: poll again.
    for (std::size_t k = 1; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto it = std::find_if(open_.begin(), open_.end(), [&](const Connection& c) { return c.fd == fds[k].fd; });
      if (it == open_.end()) continue;
      const std::size_t i = static_cast<std::size_t>(it - open_.begin());
      char buf[4096];
      const ssize_t got = ::recv(it->fd, buf, sizeof buf, 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got <= 0) {
        drop(i, "");
        break;
      }
      it->head.append(buf, static_cast<std::size_t>(got));
      const auto end = it->head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (it->head.size() > limits_.max_head_bytes) {
          drop(i, render({431, "text/plain; charset=utf-8", "Request Header Fields Too Large"}));
          break;
        }
        continue;
      }
      if (end > limits_.max_head_bytes) {
        drop(i, render({431, "text/plain; charset=utf-8", "Request Header Fields Too Large"}));
        break;
      }
      // "METHOD TARGET VERSION"
      const std::string_view head(it->head);
      const std::string_view line = head.substr(0, head.find("\r\n"));
      const auto s1 = line.find(' ');
      const auto s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
      if (s1 == std::string_view::npos || s2 == std::string_view::npos || s2 == s1 + 1) {
        drop(i, render({400, "text/plain; charset=utf-8", "Bad Request"}));
        break;
      }
      IncomingRequest req;
      req.method = std::string(line.substr(0, s1));
      req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
      req.fd = it->fd;
      open_.erase(it);
      // The answer is written in one go; a blocking socket keeps a slow reader from cutting it short.
      ::fcntl(req.fd, F_SETFL, ::fcntl(req.fd, F_GETFL) & ~O_NONBLOCK);
      timeval tv{5, 0};
      ::setsockopt(req.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      return std::optional<IncomingRequest>(std::move(req));
    }
  }
}

void LoopbackServer::respond(IncomingRequest& request, const Page& page) {
  if (request.fd < 0) return;
  send_all(request.fd, render(page));
  ::shutdown(request.fd, SHUT_WR);
  ::close(request.fd);
  request.fd = -1;
}

}  // namespace quorvan::platform::net
