#include "platform/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/json/value.hpp"
#include "platform/system/fd_io.hpp"

namespace quorvan::platform::shell {

namespace fs = std::filesystem;

Result<fs::path> instance_dir(const std::string& identifier) {
  fs::path dir;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && rt[0] == '/') dir = fs::path(rt) / identifier;
  else dir = fs::path("/tmp") / fmt::format("{}-{}", identifier, getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("Failed to create {}: {}", dir.string(), std::strerror(errno)));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return fail(fmt::format("Failed to read {}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return fail(fmt::format("{} is not a private folder of this user", dir.string()));
  return dir;
}

namespace {
bool private_folder(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}
}  // namespace

Result<std::unique_ptr<PrivateFolder>> PrivateFolder::make(std::string_view prefix, bool runtime) {
  std::string base;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); runtime && rt && rt[0] == '/' && private_folder(rt)) base = rt;
  else if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') base = t;
  else base = "/tmp";
  std::string name = fmt::format("{}/{}-XXXXXX", base, prefix);
  if (!mkdtemp(name.data())) return fail(fmt::format("Failed to create a private folder in {}: {}", base, std::strerror(errno)));
  std::unique_ptr<PrivateFolder> f(new PrivateFolder());
  f->path_ = name;
  if (!private_folder(name.c_str())) return fail(fmt::format("{} is not a private folder of this user", name));
  return f;
}

PrivateFolder::~PrivateFolder() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

Result<fs::path> PrivateFolder::write_file(std::string_view name, std::span<const std::uint8_t> bytes) const {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return fail(fmt::format("Not a file name: {}", name));
  fs::path target = path_ / std::string(name);
  std::string temp = (path_ / fmt::format(".{}-XXXXXX", name)).string();
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to write {}: {}", target.string(), std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      close(fd);
      unlink(temp.c_str());
      return fail(fmt::format("Failed to write {}: {}", target.string(), std::strerror(n < 0 ? e : ENOSPC)));
    }
    done += static_cast<std::size_t>(n);
  }
  fchmod(fd, 0600);
  if (close(fd) != 0 || rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    unlink(temp.c_str());
    return fail(fmt::format("Failed to write {}: {}", target.string(), std::strerror(e)));
  }
  return target;
}

namespace {
// Reads one line (without its '\n') within the time limit; none on timeout, error or overflow.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit, std::size_t max = 1 << 20) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    if (out.size() > max) return std::nullopt;
  }
}

sockaddr_un address_of(const fs::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
  return a;
}

std::string encode(const HandOver& m) {
  json::Array args;
  for (const auto& a : m.args) args.emplace_back(a);
  json::Object o;
  o["args"] = json::Value(std::move(args));
  o["cwd"] = json::Value(m.cwd);
  return json::write_compact(json::Value(std::move(o))) + "\n";
}

std::optional<HandOver> decode(const std::string& line) {
  auto v = json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  HandOver m;
  if (const auto* a = v->find("args"); a && a->is_array())
    for (const auto& x : a->as_array())
      if (x.is_string()) m.args.push_back(x.as_string());
  if (const auto* c = v->find("cwd"); c && c->is_string()) m.cwd = c->as_string();
  return m;
}

// Tries to hand the message to the instance listening at `path`; true once it acknowledged.
bool hand_over(const fs::path& path, const HandOver& message) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a = address_of(path);
  bool done = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && system::send_all(fd, encode(message))) {
    auto ack = read_line(fd, std::chrono::seconds(5));
    done = ack && *ack == "ok";
  }
  close(fd);
  return done;
}
}  // namespace

Result<std::pair<InstanceLock::Outcome, std::unique_ptr<InstanceLock>>> InstanceLock::acquire(
    const fs::path& dir, const std::string& identifier, const HandOver& message,
    std::function<void(HandOver)> on_hand_over) {
  fs::path lock_path = dir / (identifier + ".lock");
  fs::path sock_path = dir / (identifier + ".sock");
  int lfd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lfd < 0) return fail(fmt::format("Failed to open {}: {}", lock_path.string(), std::strerror(errno)));
  if (flock(lfd, LOCK_EX | LOCK_NB) != 0) {
    close(lfd);
    // Someone holds the lock; it may still be between taking it and listening, so try for a moment.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      if (hand_over(sock_path, message)) return std::pair{Outcome::HandedOver, std::unique_ptr<InstanceLock>()};
      usleep(50 * 1000);
    }
    return std::pair{Outcome::Unreachable, std::unique_ptr<InstanceLock>()};
  }
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->lock_fd_ = lfd;
  lock->socket_path_ = sock_path;
  lock->on_hand_over_ = std::move(on_hand_over);
  // We hold the lock, so a socket file there is a leftover of a crashed instance.
  unlink(sock_path.c_str());
  int sfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sfd < 0) return fail(fmt::format("Failed to create a socket: {}", std::strerror(errno)));
  sockaddr_un a = address_of(sock_path);
  mode_t old = umask(077);
  int b = bind(sfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  umask(old);
  if (b != 0 || listen(sfd, 16) != 0) {
    int e = errno;
    close(sfd);
    return fail(fmt::format("Failed to listen on {}: {}", sock_path.string(), std::strerror(e)));
  }
  lock->listen_fd_ = sfd;
  if (pipe2(lock->wake_, O_CLOEXEC) != 0) return fail("Failed to create a pipe");
  lock->listener_ = std::thread([l = lock.get()] { l->listen_loop(); });
  return std::pair{Outcome::Primary, std::move(lock)};
}

void InstanceLock::listen_loop() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only this user's own processes may hand over.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(c);
      continue;
    }
    auto line = read_line(c, std::chrono::seconds(5));
    std::optional<HandOver> m = line ? decode(*line) : std::nullopt;
    if (m) system::send_all(c, "ok\n");
    close(c);
    if (m && on_hand_over_) on_hand_over_(std::move(*m));
  }
}

void InstanceLock::release() {
  if (wake_[1] >= 0) {
    char x = 1;
    (void)!write(wake_[1], &x, 1);
  }
  if (listener_.joinable()) listener_.join();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(socket_path_.c_str());
  }
  for (int& f : wake_)
    if (f >= 0) {
      close(f);
      f = -1;
    }
  if (lock_fd_ >= 0) {
    close(lock_fd_);
    lock_fd_ = -1;
  }
}

InstanceLock::~InstanceLock() { release(); }

}  // namespace quorvan::platform::shell
