#pragma once
// The path and error-text helpers every area of the library shares (settings, project, library, files,
// merge, preview, recording, export, cloud): how an OS error and a path read in an answer, how a file
// is read and a folder made, the module loggers and fresh identifiers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <spdlog/logger.h>

#include "platform/system/utf8.hpp"

namespace quorvan::commands::shared {

// The logger of one module of the library, registered under `target` ("project", "settings",
// "recover", "merge", ...). Its level comes from QUORVAN_LOG: "level" or "target=level" directives
// separated by commas, the one naming the target winning; errors only when unset. A logger already
// registered under that name (by the setup step, or by a test) is used as it is.
std::shared_ptr<spdlog::logger> library_logger(const std::string& target);

// An operating-system error as error texts write it: "{message} (os error {number})".
std::string os_error(int errnum);
std::string os_error(const std::error_code& ec);

// Bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
using platform::system::is_valid_utf8;
using platform::system::lossy_utf8;

// A path as the text answered to the user interface (invalid UTF-8 replaced by U+FFFD).
std::string path_text(const std::filesystem::path& p);

// True when a path holds a NUL byte: system calls would see only the part before it, so the library
// treats such a path as invalid (EINVAL) instead.
bool has_nul(const std::filesystem::path& p);

// Creates a directory with its missing parents, mode 0777 before the umask. An existing directory is
// fine; an existing entry of another kind is EEXIST ("File exists").
std::error_code create_dir_all(const std::filesystem::path& dir);

// What stat(2) says of a path, links followed: that it names something, a directory, a regular file.
// A path it cannot look at (missing, no permission) is none of them.
bool stat_ok(const std::filesystem::path& p);
bool is_dir(const std::filesystem::path& p);
bool is_regular(const std::filesystem::path& p);

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ws(std::string_view s);

// A file's content as UTF-8 text; the error is the OS error's text (os_error) or "stream did not
// contain valid UTF-8".
std::expected<std::string, std::string> read_text(const std::filesystem::path& file);

// The whole content of a regular file. A directory reads as EISDIR; anything else that is not a regular
// file (a device, a FIFO, a socket) as not_regular_file(): /dev/zero would never end and a FIFO would
// block the reader forever.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& file);

// The error of a path that names something other than a regular file; its message is
// "Not a regular file", and os_error() gives that message as it is.
std::error_code not_regular_file();

// The largest manifest ("project.json" and its backup) a project may hold: 4 MiB. A take's manifest is a
// few kilobytes; a larger one is refused before it is read.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 4u << 20;

// The largest file of recorded input (the cursor folder's files, the journals) a project's reader reads
// whole: 256 MiB, hours of input.
inline constexpr std::uint64_t MAX_INPUT_FILE_BYTES = 256u << 20;

// An open file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `rel`, a relative path, below the folder `dir_fd` without following a link anywhere: each
// folder on the way and the last component are opened with O_NOFOLLOW, and ".." or an absolute path
// is EINVAL. `flags` are those of the last component (O_NOFOLLOW and O_CLOEXEC are added). A link is
// ELOOP (or ENOTDIR for one standing as a folder on the way).
std::expected<Fd, std::error_code> open_below(int dir_fd, const std::filesystem::path& rel, int flags);

// Opens a folder whose last component must not be a symbolic link (ELOOP then; ENOTDIR for anything
// else that is not a folder). The folders above it are taken as they are.
std::expected<Fd, std::error_code> open_dir_nofollow(const std::filesystem::path& dir);

// The whole content of the regular file open at `fd`, at most `limit` bytes: a larger one (by its size
// or by what it yields) is EFBIG, a folder EISDIR, anything else not_regular_file(). Read in pieces.
std::expected<std::string, std::error_code> read_fd_bytes(int fd, std::uint64_t limit);

// A regular file below `dir_fd` (open_below, non-blocking so that a FIFO does not wait), read with
// read_fd_bytes.
std::expected<std::string, std::error_code> read_below(int dir_fd, const std::filesystem::path& rel,
                                                       std::uint64_t limit);

// A file of a project read by its path: no link followed at its last component (ELOOP), at most `limit`
// bytes (EFBIG), a regular file only.
std::expected<std::string, std::error_code> read_file_nofollow(const std::filesystem::path& file, std::uint64_t limit);

// read_file_nofollow as UTF-8 text; the error is the OS error's text or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_text_nofollow(const std::filesystem::path& file, std::uint64_t limit);

// A project folder, opened once: everything in it is opened relative to it, no link followed on the
// way. A project folder that is itself a symbolic link is refused by every command that takes one.
class ProjectDir {
 public:
  // ELOOP for a folder that is a symbolic link (link_refusal() says it), else the OS error.
  static std::expected<ProjectDir, std::error_code> open(const std::filesystem::path& dir);
  // "Refusing a project folder that is a symbolic link: {dir}".
  static std::string link_refusal(const std::filesystem::path& dir);
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  std::expected<Fd, std::error_code> open(const std::filesystem::path& rel, int flags) const {
    return open_below(fd_.get(), rel, flags);
  }
  std::expected<std::string, std::error_code> read(const std::filesystem::path& rel, std::uint64_t limit) const {
    return read_below(fd_.get(), rel, limit);
  }

 private:
  Fd fd_;
  std::filesystem::path path_;
};

// True when the path's last component is a symbolic link (trailing separators ignored).
bool is_symlink_nofollow(const std::filesystem::path& path);

// The project folder a path lies in (the nearest folder at or above it that holds a "project.json"),
// refused when it, or any folder between it and the path, or the path itself, is a symbolic link.
// A path in no project is refused only when its last component is a link. Error: "Refusing a path
// through a symbolic link: {path}".
std::expected<void, std::string> refuse_linked_project_path(const std::filesystem::path& path);

// A path the page named, checked against what the pages may reach (the program's places and what the
// user picked in a dialog): its resolved form, every link followed. Error: "Access to {path} is not
// allowed: ..." naming the path as it was given.
std::expected<std::filesystem::path, std::string> page_path(std::string_view path);

// A random version-4 UUID, lower-case, hyphenated (36 characters).
std::string random_uuid_v4();

}  // namespace quorvan::commands::shared
