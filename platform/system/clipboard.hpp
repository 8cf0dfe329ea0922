#pragma once
// Putting files on the desktop's clipboard. The clipboard belongs to the display server, so a small
// helper program takes it: xclip under X11, wl-copy under Wayland. Both are handed the data on
// standard input as a "text/uri-list" (one file:// URI per line), which file managers and editors
// paste as the files themselves. Both helpers stay in the background to serve the selection after
// the program we started has returned, so the run waits for that program only, not for its pipes.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::platform::system {

struct ClipboardHelper {
  std::string name;               // how error texts name it ("xclip", "wl-copy")
  std::string program;            // a path, or a name searched on PATH
  std::vector<std::string> args;  // after the program name; the data comes on standard input
};

// xclip -selection clipboard -t text/uri-list
ClipboardHelper xclip_helper();
// wl-copy --type text/uri-list
ClipboardHelper wl_copy_helper();
// wl-copy in a Wayland session (WAYLAND_DISPLAY set and not empty), else xclip.
ClipboardHelper clipboard_helper_for_session();

// "file://" and the absolute path with every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);
// The URIs of the files, each line ended by CR LF as text/uri-list wants.
std::string uri_list(std::span<const std::filesystem::path> absolute_paths);

// How one run of the helper went.
struct ClipboardRun {
  bool started = false;
  std::string start_error;  // when not started: "{message} (os error {})"
  bool success = false;     // exited with status 0
  bool timed_out = false;   // killed at its time limit (kMainThreadWait: the copy is made on the main thread)
  std::string stderr_bytes;
};

// Runs the helper with `data` on standard input and waits for it to exit (no time limit: it returns
// as soon as it owns the clipboard).
ClipboardRun run_clipboard_helper(const ClipboardHelper& helper, std::string_view data);

}  // namespace quorvan::platform::system
