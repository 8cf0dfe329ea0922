#include "platform/system/clipboard.hpp"

#include <cstdlib>

#include "platform/system/process.hpp"
#include "platform/system/thread_group.hpp"

namespace quorvan::platform::system {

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
  std::vector<std::string> argv{helper.program};
  argv.insert(argv.end(), helper.args.begin(), helper.args.end());
  // The helper's background copy keeps serving the selection with our outputs still open, in our
  // process group: its outputs are files read after the program we started has returned, and nothing
  // is killed.
  RunOptions options;
  options.input = std::string(data);
  options.capture = Capture::Files;
  options.own_group = false;
  // A helper that does not return (a display server that does not answer it) is killed at the main
  // thread's limit; only it: the background copy it may have left keeps running.
  options.limit = kMainThreadWait;
  ClipboardRun run;
  auto r = system::run(argv, options);
  if (!r) {
    run.start_error = std::move(r.error());
    return run;
  }
  run.started = true;
  run.success = r->success;
  run.timed_out = r->timed_out;
  run.stderr_bytes = std::move(r->err);
  return run;
}

}  // namespace quorvan::platform::system
