#pragma once
// The path and error-text helpers every area of the library shares (settings, project, library, files,
// merge, preview, recording, export, cloud): how an OS error and a path read in an answer, how a file
// is read and a folder made, the module loggers and fresh identifiers.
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

// A path the page named, checked against what the pages may reach (the program's places and what the
// user picked in a dialog): its resolved form, every link followed. Error: "Access to {path} is not
// allowed: ..." naming the path as it was given.
std::expected<std::filesystem::path, std::string> page_path(std::string_view path);

// A random version-4 UUID, lower-case, hyphenated (36 characters).
std::string random_uuid_v4();

}  // namespace quorvan::commands::shared
