#pragma once
// Files of the cursor directory. It holds every key typed during a recording, so it is readable by
// its owner only: the directory is mode 0700 and each file 0600, whatever the umask.
#include <string>
#include <string_view>

namespace quorvan::native_media::input_recorder {

// Creates dir with its missing parents (parents get the usual mode) and makes dir itself 0700, also
// when it existed already. Empty on success, else the system's error text.
std::string make_private_dir(const std::string& dir);

// Replaces dir/name with `text`: a temporary file (0600) in dir, synced, renamed over the target, the
// folder synced. Empty on success, else the system's error text.
std::string write_private_file(const std::string& dir, std::string_view name, std::string_view text);

}  // namespace quorvan::native_media::input_recorder
