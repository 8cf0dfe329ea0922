#include "native-media/input_recorder/private_files.hpp"

#include "platform/system/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace quorvan::native_media::input_recorder {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::string make_private_dir(const std::string& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) return "No such file or directory";
  const fs::path p(dir);
  std::error_code ec;
  if (p.has_parent_path() && p.parent_path() != p) {
    fs::create_directories(p.parent_path(), ec);
    if (ec && !fs::is_directory(p.parent_path())) return ec.message();
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_text(errno);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno_text(errno);
  if (!S_ISDIR(st.st_mode)) return "File exists";
  // An existing folder (made by the project tree, or by a program with another umask) is tightened.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return errno_text(errno);
  return {};
}

std::string write_private_file(const std::string& dir, std::string_view name, std::string_view text) {
  // Made exclusively and set to 0600 before it is renamed into place, so no other user can open it.
  auto written = platform::system::write_file_atomically(dir + "/" + std::string(name), text, 0600,
                                                         platform::system::FileMode::Exact);
  if (!written) return errno_text(written.error().error);
  return {};
}

}  // namespace quorvan::native_media::input_recorder
