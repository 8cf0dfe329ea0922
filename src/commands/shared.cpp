#include "commands/shared.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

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

std::expected<std::filesystem::path, std::string> page_path(std::string_view path) {
  return platform::system::page_access().check(path);
}

}  // namespace quorvan::commands::shared
