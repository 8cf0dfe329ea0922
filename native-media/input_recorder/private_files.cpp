#include "native-media/input_recorder/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quorvan::native_media::input_recorder {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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
  std::string target = dir + "/" + std::string(name);
  std::string tmpl = dir + "/." + std::string(name) + ".tmp-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkstemp makes the file 0600 and exclusively, so no other process can open it on the way.
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return errno_text(errno);
  const std::string tmp(buf.data());
  std::string err;
  if (!write_all(fd, text)) err = errno_text(errno);
  if (err.empty() && ::fchmod(fd, 0600) != 0) err = errno_text(errno);
  if (err.empty() && ::fsync(fd) != 0) err = errno_text(errno);
  if (::close(fd) != 0 && err.empty()) err = errno_text(errno);
  if (err.empty() && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno_text(errno);
  if (!err.empty()) {
    ::unlink(tmp.c_str());
    return err;
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace quorvan::native_media::input_recorder
