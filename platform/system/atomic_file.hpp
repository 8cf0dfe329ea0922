#pragma once
// Whole-file replacement: a reader of the target sees either its old or its new content, never a part.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvan::platform::system {

// How the new file's mode is set: through the process umask (as open() would), or exactly as given.
enum class FileMode { UnderUmask, Exact };

// Which step failed, the path it failed on (the temporary file, or the target for the rename) and errno.
struct AtomicWriteError {
  enum class Step { Create, Hold, Write, Mode, Sync, Close, Rename };
  Step step;
  std::filesystem::path path;
  int error;
};

// Writes `bytes` to a fresh temporary file beside `target` (created exclusively, never through a link),
// syncs it, renames it over `target` and syncs the folder. A link or FIFO at `target` is replaced, not
// written through. On an error the temporary file is removed and `target` is as it was.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view bytes, mode_t mode,
                                                            FileMode rule = FileMode::UnderUmask);

// The same through a temporary file of the caller's naming (in the target's folder, so that the rename
// stays on one file system). It must not exist yet: an entry at that name fails the Create step.
std::expected<void, AtomicWriteError> write_file_atomically_via(const std::filesystem::path& target,
                                                                const std::filesystem::path& temp,
                                                                std::string_view bytes, mode_t mode,
                                                                FileMode rule = FileMode::UnderUmask);

// The same, for a file its writer keeps open: `hold` runs on the temporary file before anything is
// written to it (a lock taken there is still held once the file has the target's name, so the file is
// never seen at that name unlocked), and the answer is the descriptor of the file now at `target`, for
// the caller to close. A `hold` that answers false fails the Hold step (with errno as it left it).
std::expected<int, AtomicWriteError> write_file_atomically_held(const std::filesystem::path& target,
                                                                std::string_view bytes, mode_t mode, FileMode rule,
                                                                const std::function<bool(int fd)>& hold);

}  // namespace quorvan::platform::system
