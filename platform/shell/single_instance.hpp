#pragma once
// Single instance: the first launch takes a lock file and listens on a Unix socket beside it, in a folder
// private to the user; a later launch that finds the lock taken hands its arguments and working folder
// over through the socket and ends. A lock left by a crashed instance is free again (the kernel drops
// it with the process), so the socket it left behind is simply replaced.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform::shell {

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

// The folder of the lock and the socket: $XDG_RUNTIME_DIR/<identifier>, else /tmp/<identifier>-<uid>;
// created 0700 and refused unless it is a real folder owned by this user and closed to others.
Result<std::filesystem::path> instance_dir(const std::string& identifier);

// A folder of this process alone, for files handed to other programs (the tray icon, the media
// channel's socket): made by mkdtemp (0700, a name nobody can guess) under $XDG_RUNTIME_DIR when that
// is a private folder of this user (unless `runtime` is false), else under the temporary folder. The
// destructor removes it. A process that is killed cannot, so the folder names its owner in a marker
// file inside (".owner": "<pid> <start time>", the start time in clock ticks as /proc/<pid>/stat
// gives it) and holds a lock on that file for as long as it lives; `make` then sweeps the folders of
// the same prefix in the same base that dead owners left (see sweep_private_folders).
class PrivateFolder {
 public:
  static Result<std::unique_ptr<PrivateFolder>> make(std::string_view prefix, bool runtime = true);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `name` (a plain file name) through a new file that cannot be an existing one or a link,
  // renamed into place; its path.
  Result<std::filesystem::path> write_file(std::string_view name, std::span<const std::uint8_t> bytes) const;

 private:
  PrivateFolder() = default;
  int mark_owner() const;
  std::filesystem::path path_;
  int owner_fd_ = -1;  // the marker, locked while this process lives
};

// Removes the folders under `base` that PrivateFolder::make made with `prefix` and whose owner is
// provably gone; the names of those removed. Only an entry directly in `base` named `<prefix>-` and six
// letters or digits, a real folder (never a link) of this user closed to others, holding a regular
// marker file that parses, names a process that no longer runs (or a pid now held by a process that
// started at another time), and whose lock nobody holds. Anything else is left as it is, a folder
// without a marker too (one being made this moment, or another program's that merely looks alike).
// Nothing is followed: a link inside a swept folder is removed, never what it points at.
std::vector<std::string> sweep_private_folders(const std::filesystem::path& base, std::string_view prefix);

class InstanceLock {
 public:
  enum class Outcome { Primary, HandedOver, Unreachable };

  // Primary: this process holds the lock and listens (on_hand_over is called on the listener thread).
  // HandedOver: another instance took `message`; this launch should end with status 0.
  // Unreachable: the lock is held but nobody answered; this launch goes on as an instance of its own.
  static Result<std::pair<Outcome, std::unique_ptr<InstanceLock>>> acquire(
      const std::filesystem::path& dir, const std::string& identifier, const HandOver& message,
      std::function<void(HandOver)> on_hand_over);

  ~InstanceLock();
  // Lets go of the socket and the lock (before a restart starts the next instance).
  void release();

 private:
  InstanceLock() = default;
  void listen_loop();
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::function<void(HandOver)> on_hand_over_;
  std::thread listener_;
};

}  // namespace quorvan::platform::shell
