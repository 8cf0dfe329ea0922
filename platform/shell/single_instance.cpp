#include "platform/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json/value.hpp"
#include "platform/system/atomic_file.hpp"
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
bool closed_folder_of_ours(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool private_folder(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 && closed_folder_of_ours(st);
}

std::shared_ptr<spdlog::logger> log() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto existing = spdlog::get("shell");
    return existing ? existing : spdlog::default_logger()->clone("shell");
  }();
  return l;
}

constexpr const char* kOwnerFile = ".owner";

void close_quietly(int fd) {
  if (fd >= 0) close(fd);
}

// Up to `max` bytes of an open file; none on an error or when it holds more.
std::optional<std::string> read_small(int fd, std::size_t max) {
  std::string out;
  char buf[1024];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max) return std::nullopt;
  }
}

std::optional<unsigned long long> parse_number(std::string_view text) {
  unsigned long long v = 0;
  if (text.empty() || text.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

enum class Owner { Running, Gone, Unknown };

struct Started {
  Owner state = Owner::Unknown;
  unsigned long long ticks = 0;  // field 22 of /proc/<pid>/stat: clock ticks after boot
};

// When process `pid` started. Gone only when /proc says there is no such process; Unknown whenever
// /proc cannot tell.
Started started(unsigned long long pid) {
  std::string file = fmt::format("/proc/{}/stat", pid);
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno == ENOENT || errno == ESRCH ? Owner::Gone : Owner::Unknown};
  auto text = read_small(fd, 4096);
  int read_error = text ? 0 : errno;
  close(fd);
  if (!text) return {read_error == ESRCH ? Owner::Gone : Owner::Unknown};
  // The name in parentheses may hold spaces and parentheses of its own: the fields follow the last ')'.
  auto paren = text->rfind(')');
  if (paren == std::string::npos) return {};
  std::string_view rest = std::string_view(*text).substr(paren + 1);
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto end = rest.find(' ');
    if (field == 22) {
      auto ticks = parse_number(rest.substr(0, end));
      if (!ticks) return {};
      return {Owner::Running, *ticks};
    }
    if (end == std::string_view::npos) return {};
    rest.remove_prefix(end);
  }
  return {};
}

std::optional<unsigned long long> own_start_time() {
  Started s = started(static_cast<unsigned long long>(getpid()));
  if (s.state != Owner::Running) return std::nullopt;
  return s.ticks;
}

// Whether the process that started at `ticks` with this pid still runs: Gone also when the pid now
// belongs to a process that started at another time.
Owner owner_of(unsigned long long pid, unsigned long long ticks) {
  Started s = started(pid);
  if (s.state != Owner::Running) return s.state;
  return s.ticks == ticks ? Owner::Running : Owner::Gone;
}

// "<pid> <start>\n", nothing else.
std::optional<std::pair<unsigned long long, unsigned long long>> parse_marker(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto pid = parse_number(text.substr(0, space));
  auto start = parse_number(text.substr(space + 1));
  if (!pid || !start || *pid == 0 || *pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()))
    return std::nullopt;
  return std::pair{*pid, *start};
}

// `<prefix>-` and the six letters or digits mkdtemp puts in place of XXXXXX.
bool made_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 7 || !name.starts_with(prefix) || name[prefix.size()] != '-') return false;
  for (char c : name.substr(prefix.size() + 1))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Whether the entry `name` of the base open as `base_fd` is a folder a dead owner left. When it is,
// `marker_fd` is the marker, locked, for the caller to close once the folder is gone.
bool left_by_dead_owner(int base_fd, const std::string& name, struct stat& entry, int& marker_fd) {
  marker_fd = -1;
  if (fstatat(base_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !closed_folder_of_ours(entry)) return false;
  int dir_fd = openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (dir_fd < 0) return false;
  struct stat opened {};
  bool same = fstat(dir_fd, &opened) == 0 && opened.st_dev == entry.st_dev && opened.st_ino == entry.st_ino &&
              closed_folder_of_ours(opened);
  int fd = same ? openat(dir_fd, kOwnerFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  close(dir_fd);
  if (fd < 0) return false;
  struct stat marker {};
  std::optional<std::string> text;
  if (fstat(fd, &marker) == 0 && S_ISREG(marker.st_mode) && marker.st_uid == getuid() && marker.st_size <= 64)
    text = read_small(fd, 64);
  auto owner = text ? parse_marker(*text) : std::nullopt;
  // Gone by /proc, and nobody holds the lock the owner took for its life (a process this /proc cannot
  // see, in another pid namespace, still holds it).
  if (!owner || owner_of(owner->first, owner->second) != Owner::Gone || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  marker_fd = fd;
  return true;
}
}  // namespace

std::vector<std::string> sweep_private_folders(const fs::path& base, std::string_view prefix) {
  std::vector<std::string> removed;
  if (prefix.empty() || prefix.find('/') != std::string_view::npos) return removed;
  // A /proc that does not show this very process proves nothing about any other.
  if (!own_start_time()) return removed;
  int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return removed;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (made_name(name, prefix)) names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    struct stat entry {};
    int marker_fd = -1;
    if (!left_by_dead_owner(base_fd, name, entry, marker_fd)) continue;
    // Still the very folder that was looked at (the base is the user's own or sticky, so only this
    // user could have swapped it), then removed without following any link in it.
    struct stat now {};
    if (fstatat(base_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == entry.st_dev &&
        now.st_ino == entry.st_ino && closed_folder_of_ours(now)) {
      std::error_code rm;
      fs::remove_all(base / name, rm);
      if (!rm) removed.push_back(name);
    }
    close_quietly(marker_fd);
  }
  close(base_fd);
  return removed;
}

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
  f->owner_fd_ = f->mark_owner();
  if (f->owner_fd_ < 0) log()->warn("[Shell] {} names no owner: if this process is killed it stays behind", name);
  for (const auto& gone : sweep_private_folders(base, prefix))
    log()->info("[Shell] removed {}/{}, left by an instance that ended without removing it", base, gone);
  return f;
}

// Writes the marker through a new file that is locked before it takes the marker's name, so the
// marker is never seen unlocked while this process lives; the open marker, or -1.
int PrivateFolder::mark_owner() const {
  auto start = own_start_time();
  if (!start) return -1;
  auto marker =
      system::write_file_atomically_held(path_ / kOwnerFile, fmt::format("{} {}\n", getpid(), *start), 0600,
                                         system::FileMode::Exact, [](int fd) { return flock(fd, LOCK_EX) == 0; });
  return marker ? *marker : -1;
}

PrivateFolder::~PrivateFolder() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
  close_quietly(owner_fd_);
}

Result<fs::path> PrivateFolder::write_file(std::string_view name, std::span<const std::uint8_t> bytes) const {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return fail(fmt::format("Not a file name: {}", name));
  fs::path target = path_ / std::string(name);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = system::write_file_atomically(target, text, 0600, system::FileMode::Exact);
  if (!written)
    return fail(fmt::format("Failed to write {}: {}", target.string(), std::strerror(written.error().error)));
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

// The socket's address: its whole path when that fits, else the path through `dir_fd`, this
// process's descriptor of the socket's folder (a cut path would be another file, maybe in another
// folder). None when neither fits.
std::optional<sockaddr_un> address_of(const fs::path& p, int dir_fd) {
  std::string path = p.native();
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    if (dir_fd < 0) return std::nullopt;
    path = fmt::format("/proc/self/fd/{}/{}", dir_fd, p.filename().string());
  }
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

int open_folder(const fs::path& p) { return open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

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
  int dir_fd = open_folder(path.parent_path());
  std::optional<sockaddr_un> a = address_of(path, dir_fd);
  int fd = a ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  bool done = false;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&*a), sizeof *a) == 0 &&
      system::send_all(fd, encode(message))) {
    auto ack = read_line(fd, std::chrono::seconds(5));
    done = ack && *ack == "ok";
  }
  if (fd >= 0) close(fd);
  if (dir_fd >= 0) close(dir_fd);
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
  const int dir_fd = open_folder(dir);
  const std::optional<sockaddr_un> a = address_of(sock_path, dir_fd);
  if (!a) {
    if (dir_fd >= 0) close(dir_fd);
    return fail(fmt::format("{} is too long for a socket's address", sock_path.string()));
  }
  int sfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sfd < 0) {
    if (dir_fd >= 0) close(dir_fd);
    return fail(fmt::format("Failed to create a socket: {}", std::strerror(errno)));
  }
  mode_t old = umask(077);
  int b = bind(sfd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
  umask(old);
  if (dir_fd >= 0) close(dir_fd);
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
