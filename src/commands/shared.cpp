#include "commands/shared.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/system/log.hpp"
#include "platform/system/os_error.hpp"
#include "platform/system/page_access.hpp"

namespace quorvan::commands::shared {

namespace fs = std::filesystem;
namespace sys = quorvan::platform::system;

std::shared_ptr<spdlog::logger> library_logger(const std::string& target) {
  return sys::module_logger(target);
}

std::string os_error(int errnum) { return sys::os_error(errnum); }

namespace {
class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorvan.file_kind"; }
  std::string message(int) const override { return "Not a regular file"; }
};
const NotRegularCategory& not_regular_category() {
  static const NotRegularCategory c;
  return c;
}
}  // namespace

std::error_code not_regular_file() { return std::error_code(1, not_regular_category()); }

std::string os_error(const std::error_code& ec) {
  if (ec.category() == not_regular_category()) return ec.message();
  return os_error(ec.value());
}

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

std::error_code create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  // The system calls would see only the part before a NUL byte.
  if (has_nul(dir)) return std::make_error_code(std::errc::invalid_argument);
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int first = errno;
  struct stat st{};
  if (first != ENOENT) {
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return {first, std::generic_category()};
  }
  const fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return {first, std::generic_category()};
  if (auto ec = create_dir_all(parent)) return ec;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int second = errno;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return {second, std::generic_category()};
}

bool stat_ok(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view trim_ws(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::expected<std::string, std::string> read_text(const fs::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

std::expected<std::string, std::error_code> read_file_bytes(const fs::path& file) {
  if (has_nul(file)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Non-blocking, so that opening a FIFO without a writer does not wait; the kind is checked on what
  // was opened, so that a swap between a check and the open changes nothing.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return std::unexpected(not_regular_file());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::error_code(e, std::generic_category()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string random_uuid_v4() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness at all: a failed invariant
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
std::error_code errno_code(int e) { return {e, std::generic_category()}; }
}  // namespace

std::expected<Fd, std::error_code> open_below(int dir_fd, const fs::path& rel, int flags) {
  if (has_nul(rel) || rel.is_absolute()) return std::unexpected(errno_code(EINVAL));
  std::vector<std::string> parts;
  for (const auto& c : rel) {
    const std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::unexpected(errno_code(EINVAL));
    parts.push_back(s);
  }
  if (parts.empty()) return std::unexpected(errno_code(EINVAL));
  Fd held;
  int at = dir_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int fd = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    held = Fd(fd);
    at = fd;
  }
  const int fd = ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_code(errno));
  return Fd(fd);
}

std::expected<Fd, std::error_code> open_dir_nofollow(const fs::path& given) {
  if (has_nul(given) || given.empty()) return std::unexpected(errno_code(EINVAL));
  // A trailing separator would make the system follow a link at the last component.
  std::string text = given.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path dir(text);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // A link to a folder is ENOTDIR with O_DIRECTORY and O_NOFOLLOW on some systems: say it is a link.
    if (struct stat st{}; ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(errno_code(ELOOP));
    }
    return std::unexpected(errno_code(e));
  }
  return Fd(fd);
}

std::expected<std::string, std::error_code> read_fd_bytes(int fd, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_code(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file());
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(errno_code(EFBIG));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_code(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(errno_code(EFBIG));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, std::error_code> read_below(int dir_fd, const fs::path& rel, std::uint64_t limit) {
  auto fd = open_below(dir_fd, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  return read_fd_bytes(fd->get(), limit);
}

std::expected<std::string, std::error_code> read_file_nofollow(const fs::path& file, std::uint64_t limit) {
  if (has_nul(file)) return std::unexpected(errno_code(EINVAL));
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code(errno));
  const Fd held(fd);
  return read_fd_bytes(fd, limit);
}

std::expected<std::string, std::string> read_text_nofollow(const fs::path& file, std::uint64_t limit) {
  auto bytes = read_file_nofollow(file, limit);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

std::expected<ProjectDir, std::error_code> ProjectDir::open(const fs::path& dir) {
  auto fd = open_dir_nofollow(dir);
  if (!fd) return std::unexpected(fd.error());
  ProjectDir out;
  out.fd_ = std::move(*fd);
  out.path_ = dir;
  return out;
}

std::string ProjectDir::link_refusal(const fs::path& dir) {
  return fmt::format("Refusing a project folder that is a symbolic link: {}", path_text(dir));
}

bool is_symlink_nofollow(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  struct stat st {};
  return !text.empty() && ::lstat(text.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::expected<void, std::string> refuse_linked_project_path(const fs::path& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec).lexically_normal();
  if (ec) return {};
  const auto is_link = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  bool linked = false;
  fs::path at = abs;
  if (!at.has_filename()) at = at.parent_path();
  for (;;) {
    linked = linked || is_link(at);
    if (struct stat st{}; ::lstat((at / "project.json").c_str(), &st) == 0) break;
    if (at == at.root_path() || !at.has_parent_path() || at.parent_path() == at) {
      // In no project: only the path itself counts.
      linked = is_link(abs.has_filename() ? abs : abs.parent_path());
      break;
    }
    at = at.parent_path();
  }
  if (linked) return std::unexpected(fmt::format("Refusing a path through a symbolic link: {}", path_text(path)));
  return {};
}

std::expected<std::filesystem::path, std::string> page_path(std::string_view path) {
  return platform::system::page_access().check(path);
}

}  // namespace quorvan::commands::shared
