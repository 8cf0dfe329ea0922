#include "platform/system/clipboard.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

#include "platform/system/fd_io.hpp"
#include "platform/system/os_error.hpp"

namespace quorvan::platform::system {

namespace {

// An anonymous in-memory file: the helper's standard input and standard error. Unlike pipes these
// need no reader thread, and the helper's background copy may keep them open as long as it likes.
int memory_file(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

std::string read_from_start(int fd) {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace

ClipboardHelper xclip_helper() { return {"xclip", "xclip", {"-selection", "clipboard", "-t", "text/uri-list"}}; }

ClipboardHelper wl_copy_helper() { return {"wl-copy", "wl-copy", {"--type", "text/uri-list"}}; }

ClipboardHelper clipboard_helper_for_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (wayland && *wayland) ? wl_copy_helper() : xclip_helper();
}

std::string file_uri(const std::filesystem::path& absolute_path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : absolute_path.native()) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string uri_list(std::span<const std::filesystem::path> absolute_paths) {
  std::string out;
  for (const auto& p : absolute_paths) out += file_uri(p) + "\r\n";
  return out;
}

ClipboardRun run_clipboard_helper(const ClipboardHelper& helper, std::string_view data) {
  ClipboardRun run;
  const int in = memory_file("quorvan-clipboard-in");
  const int err = memory_file("quorvan-clipboard-err");
  if (in < 0 || err < 0) {
    run.start_error = os_error(errno);
    if (in >= 0) ::close(in);
    if (err >= 0) ::close(err);
    return run;
  }
  if (!write_all(in, data) || ::lseek(in, 0, SEEK_SET) != 0) {
    run.start_error = os_error(errno);
    ::close(in);
    ::close(err);
    return run;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);

  std::vector<std::string> argv_store{helper.program};
  argv_store.insert(argv_store.end(), helper.args.begin(), helper.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, helper.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in);
  if (rc != 0) {
    run.start_error = os_error(rc);
    ::close(err);
    return run;
  }
  run.started = true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  run.success = r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.stderr_bytes = read_from_start(err);
  ::close(err);
  return run;
}

}  // namespace quorvan::platform::system
