#pragma once
// The user's folders as the desktop names them (XDG base and user directories).
//
// HOME is taken as its raw value: unset and empty are different answers. Unset HOME leaves the caller
// to choose a fallback (the library falls back to the temporary directory); an empty HOME yields
// relative paths ("Videos", ".config"), which the callers keep as they are.
#include <filesystem>
#include <optional>
#include <string>

namespace quorvan::platform::system {

// The value of HOME, or none when the variable is not set (an empty value is returned as "").
std::optional<std::string> home_dir();

// The process's temporary directory: TMPDIR when it is set and not empty, else "/tmp".
std::filesystem::path temp_dir();

// The user's configuration folder: XDG_CONFIG_HOME when it holds an absolute path, else HOME joined
// with ".config"; none when neither applies (HOME unset and no usable XDG_CONFIG_HOME).
std::optional<std::filesystem::path> config_dir();

// The user's videos folder: XDG_VIDEOS_DIR as the user's "user-dirs.dirs" (in the configuration
// folder) names it, else HOME joined with "Videos"; none when HOME is unset and the file names none.
// A value of "$HOME" alone means the entry is switched off and counts as naming none.
std::optional<std::filesystem::path> videos_dir();

// The XDG_VIDEOS_DIR entry of a "user-dirs.dirs" text, resolved against `home` ("$HOME/x" is home
// joined with "x"; "/x" stays). None when the text names no usable entry, or when the entry is
// relative to HOME and `home` is none. The last entry of the text wins, as when a shell sources it.
std::optional<std::filesystem::path> parse_user_dirs_entry(const std::string& text, const std::string& key,
                                                           const std::optional<std::string>& home);

}  // namespace quorvan::platform::system
