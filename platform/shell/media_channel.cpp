#include "platform/shell/media_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace quorvan::platform::shell {

namespace {
bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  while (true) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool send_all(int fd, std::string_view s, int passed_fd = -1) {
  std::size_t done = 0;
  bool first = true;
  while (done < s.size()) {
    if (!wait_fd(fd, POLLOUT, 5000)) return false;
    iovec iov{const_cast<char*>(s.data() + done), s.size() - done};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (first && passed_fd >= 0) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &passed_fd, sizeof passed_fd);
    }
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    first = false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

sockaddr_un address_of(const std::filesystem::path& p, bool& fits) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  fits = p.native().size() < sizeof(a.sun_path);
  if (fits) std::memcpy(a.sun_path, p.c_str(), p.native().size() + 1);
  return a;
}
}  // namespace

Result<std::unique_ptr<MediaChannel>> MediaChannel::start(const std::filesystem::path& socket_path, Opener open) {
  std::unique_ptr<MediaChannel> c(new MediaChannel());
  c->path_ = socket_path;
  c->open_ = std::move(open);
  bool fits = false;
  sockaddr_un a = address_of(socket_path, fits);
  if (!fits) return fail(fmt::format("The media channel's path is too long: {}", socket_path.string()));
  c->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->listen_fd_ < 0) return fail(fmt::format("Failed to open the media channel: {}", std::strerror(errno)));
  unlink(socket_path.c_str());
  if (bind(c->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(c->listen_fd_, 16) != 0)
    return fail(fmt::format("Failed to listen on {}: {}", socket_path.string(), std::strerror(errno)));
  if (pipe2(c->wake_, O_CLOEXEC) != 0) return fail(fmt::format("Failed to start the media channel: {}", std::strerror(errno)));
  c->thread_ = std::thread([raw = c.get()] { raw->loop(); });
  return c;
}

MediaChannel::~MediaChannel() {
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
  if (listen_fd_ >= 0) unlink(path_.c_str());
}

void MediaChannel::loop() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents) return;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serve(conn);
    close(conn);
  }
}

void MediaChannel::serve(int conn) {
  // Only this user's processes are answered.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) return;
  std::string line;
  char buf[1024];
  while (line.find('\n') == std::string::npos) {
    if (line.size() > 64 * 1024 || !wait_fd(conn, POLLIN, 5000)) return;
    ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.append(buf, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n'));
  auto fd = open_(line);
  if (!fd) {
    std::string text = fd.error();
    for (char& ch : text)
      if (ch == '\n' || ch == '\r') ch = ' ';
    send_all(conn, "error " + text + "\n");
    return;
  }
  send_all(conn, "ok\n", *fd);
  close(*fd);
}

Result<int> request_media_file(const std::filesystem::path& socket_path, std::string_view uri) {
  bool fits = false;
  sockaddr_un a = address_of(socket_path, fits);
  if (!fits) return fail("the media channel's path is too long");
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(std::strerror(errno));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string why = std::strerror(errno);
    close(s);
    return fail(fmt::format("cannot reach the application: {}", why));
  }
  if (!send_all(s, std::string(uri) + "\n")) {
    close(s);
    return fail("the application did not take the request");
  }
  std::string reply;
  int fd = -1;
  while (reply.find('\n') == std::string::npos && reply.size() < 4096) {
    if (!wait_fd(s, POLLIN, 10000)) break;
    char buf[1024];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(s, &m, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
        if (fd >= 0) close(fd);
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(s);
  reply.resize(std::min(reply.size(), reply.find('\n')));
  if (reply == "ok" && fd >= 0) return fd;
  if (fd >= 0) close(fd);
  if (reply.starts_with("error ")) return fail(reply.substr(6));
  return fail("no answer from the application");
}

}  // namespace quorvan::platform::shell
