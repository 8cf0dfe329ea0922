#pragma once
// What the program's pages may reach on disk: the program's own places (the recordings folder, its
// resources, its configuration and data folders, the temporary folders it makes) and what the user
// picked in a file chooser during this run. Every door a page has to the disk checks a path here
// before it touches it: the asset addresses and the media channel, the core's file commands, the
// shell's file plug-in and the opener's reveal; the check is made on the path with every link
// resolved, so neither ".." nor a link leads out of a place. A file a page reads or writes must also
// have one name only (single_link): the program never makes hard links, so a second name is one
// planted in a place for a file elsewhere.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform::system {

// The path a scope is checked against: absolute, without "." and ".." parts, with every symbolic link
// resolved (a ".." goes up from where the parts before it lead), a dangling one to where it points (so that neither ".." nor a link walks out of a granted
// folder, not even to create a file there). Errors: a NUL byte, a relative path, a link loop.
Result<std::filesystem::path> resolve_links(std::string_view path);

struct PagePlace {
  std::filesystem::path path;
  bool tree = true;  // the folder and everything in it; else this one path only
};

class PageAccess {
 public:
  using Places = std::function<std::vector<PagePlace>()>;

  // The program's own places, asked anew at every check (the recordings folder may change). Until this
  // is set the process shows no page and nothing is refused.
  void set_program_places(Places places);
  bool scoped() const;

  // A file or folder the user picked in a chooser: admitted for the rest of the run.
  void grant_picked(std::string_view path, bool tree);

  // The resolved form of `path` when it lies in a place. Error: "Access to {path} is not allowed: it
  // lies outside the folders the program uses and the files picked in a dialog" (or the resolver's).
  Result<std::filesystem::path> check(std::string_view path) const;
  // Whether an already resolved path lies in a place.
  bool allows(const std::filesystem::path& resolved) const;
  // Whether an already resolved path is, or lies in, what the user picked in a chooser.
  bool picked(const std::filesystem::path& resolved) const;

 private:
  mutable std::mutex lock_;
  Places places_;
  std::vector<PagePlace> picked_;
};

// The process's one register.
PageAccess& page_access();

// A regular file with more than one hard link is refused: "Access to {path} is not allowed: it is a
// file with more than one hard link". Everything else (one link, folders, special files) passes.
Result<void> single_link(const struct stat& st, std::string_view path);

// Whether `path` is `place` or (with `tree`) lies under it; both resolved.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& place, bool tree);

}  // namespace quorvan::platform::system
