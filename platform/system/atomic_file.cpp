#include "platform/system/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/system/fd_io.hpp"

namespace quorvan::platform::system {

namespace {

// Six letters from the random source (or, failing it, from the process id and a counter).
std::string random_suffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<std::uint32_t> serial{0};
  std::uint8_t raw[6]{};
  if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
    std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 20) ^ serial.fetch_add(1);
    for (auto& b : raw) {
      b = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
  }
  std::string out;
  for (auto b : raw) out += kLetters[b % (sizeof kLetters - 1)];
  return out;
}

void sync_dir(const std::filesystem::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

int open_new(const std::filesystem::path& tmp, mode_t mode) {
  return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Fills and syncs the open temporary file `fd` (after `hold`, when given), then renames it over
// `target`. The file is closed before the rename, or with `keep_open` left open: its descriptor is
// the answer then (-1 otherwise).
std::expected<int, AtomicWriteError> finish(int fd, const std::filesystem::path& tmp,
                                            const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                            FileMode rule, const std::function<bool(int)>* hold = nullptr,
                                            bool keep_open = false) {
  using Step = AtomicWriteError::Step;
  auto fail = [&](Step step, const std::filesystem::path& where, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteError{step, where, err});
  };
  if (hold && *hold && !(*hold)(fd)) return fail(Step::Hold, tmp, errno);
  if (!write_all(fd, bytes)) return fail(Step::Write, tmp, errno);
  if (rule == FileMode::Exact && ::fchmod(fd, mode) != 0) return fail(Step::Mode, tmp, errno);
  if (::fsync(fd) != 0) return fail(Step::Sync, tmp, errno);
  if (!keep_open) {
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(Step::Close, tmp, errno);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(Step::Rename, target, errno);
  // The rename is durable only once the folder itself is synced.
  sync_dir(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
  return fd;
}

// A fresh temporary file beside `target`, named ".{name}.tmp-XXXXXX"; the descriptor, or the error.
std::expected<int, AtomicWriteError> open_beside(const std::filesystem::path& target, mode_t mode,
                                                 std::filesystem::path& tmp) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string stem = "." + target.filename().string() + ".tmp-";
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / (stem + random_suffix());
    fd = open_new(tmp, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(AtomicWriteError{AtomicWriteError::Step::Create, tmp, errno});
  return fd;
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                            mode_t mode, FileMode rule) {
  std::filesystem::path tmp;
  auto fd = open_beside(target, mode, tmp);
  if (!fd) return std::unexpected(fd.error());
  if (auto done = finish(*fd, tmp, target, bytes, mode, rule); !done) return std::unexpected(done.error());
  return {};
}

std::expected<void, AtomicWriteError> write_file_atomically_via(const std::filesystem::path& target,
                                                                const std::filesystem::path& temp,
                                                                std::string_view bytes, mode_t mode, FileMode rule) {
  const int fd = open_new(temp, mode);
  if (fd < 0) return std::unexpected(AtomicWriteError{AtomicWriteError::Step::Create, temp, errno});
  if (auto done = finish(fd, temp, target, bytes, mode, rule); !done) return std::unexpected(done.error());
  return {};
}

std::expected<int, AtomicWriteError> write_file_atomically_held(const std::filesystem::path& target,
                                                                std::string_view bytes, mode_t mode, FileMode rule,
                                                                const std::function<bool(int fd)>& hold) {
  std::filesystem::path tmp;
  auto fd = open_beside(target, mode, tmp);
  if (!fd) return fd;
  return finish(*fd, tmp, target, bytes, mode, rule, &hold, true);
}

}  // namespace quorvan::platform::system
