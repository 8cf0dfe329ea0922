#include "platform/system/page_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include <fmt/format.h>

namespace quorvan::platform::system {

namespace fs = std::filesystem;

Result<fs::path> resolve_links(std::string_view path) {
  if (path.empty()) return fail("path is empty");
  if (path.find('\0') != std::string_view::npos) return fail("path holds a NUL byte");
  fs::path p(path);
  if (!p.is_absolute()) return fail(std::string("path must be absolute: ") + std::string(path));
  // Part by part, every link followed, also one whose target does not exist (yet): a dangling link
  // inside a granted folder names the place outside it that a write through it would create.
  std::deque<std::string> todo;
  for (const auto& part : p.relative_path()) todo.push_back(part.string());
  fs::path out = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Up from where the parts so far really lead (their links resolved), as the system goes: a
      // ".." after a link leaves from the link's target, not from the folder the link is in.
      out = out.parent_path();
      continue;
    }
    fs::path next = out / part;
    struct stat st {};
    if (lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = std::move(next);
      continue;
    }
    if (++links > 40) return fail(std::string("too many levels of symbolic links: ") + std::string(path));
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = 0;
    while ((n = readlink(next.c_str(), target.data(), target.size())) >= static_cast<ssize_t>(target.size()))
      target.resize(target.size() * 2);
    if (n < 0) return fail(std::string("cannot read the link ") + next.string() + ": " + std::strerror(errno));
    target.resize(static_cast<std::size_t>(n));
    fs::path t(target);
    std::vector<std::string> parts;
    for (const auto& q : t.relative_path()) parts.push_back(q.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
    if (t.is_absolute()) out = "/";
  }
  return out;
}

bool lies_in(const fs::path& path, const fs::path& place, bool tree) {
  const std::string& p = path.native();
  std::string base = place.native();
  if (p == base) return true;
  if (!tree) return false;
  if (!base.ends_with('/')) base += '/';
  return p.starts_with(base);
}

void PageAccess::set_program_places(Places places) {
  std::lock_guard g(lock_);
  places_ = std::move(places);
}

bool PageAccess::scoped() const {
  std::lock_guard g(lock_);
  return static_cast<bool>(places_);
}

void PageAccess::grant_picked(std::string_view path, bool tree) {
  auto resolved = resolve_links(path);
  if (!resolved) return;
  std::lock_guard g(lock_);
  for (const auto& p : picked_)
    if (p.path == *resolved && p.tree == tree) return;
  picked_.push_back({std::move(*resolved), tree});
}

bool PageAccess::allows(const fs::path& resolved) const {
  Places places;
  std::vector<PagePlace> picked;
  {
    std::lock_guard g(lock_);
    if (!places_) return true;
    places = places_;
    picked = picked_;
  }
  for (const auto& p : picked)
    if (lies_in(resolved, p.path, p.tree)) return true;
  for (const auto& place : places()) {
    if (place.path.empty() || !place.path.is_absolute()) continue;
    // A place is compared in its resolved form too: /tmp may itself be a link.
    auto where = resolve_links(place.path.native());
    if (where && lies_in(resolved, *where, place.tree)) return true;
  }
  return false;
}

bool PageAccess::picked(const fs::path& resolved) const {
  std::lock_guard g(lock_);
  for (const auto& p : picked_)
    if (lies_in(resolved, p.path, p.tree)) return true;
  return false;
}

Result<void> single_link(const struct stat& st, std::string_view path) {
  if (S_ISREG(st.st_mode) && st.st_nlink > 1)
    return fail(fmt::format("Access to {} is not allowed: it is a file with more than one hard link", path));
  return ok();
}

Result<fs::path> PageAccess::check(std::string_view path) const {
  auto resolved = resolve_links(path);
  if (!resolved) return fail(fmt::format("Access to {} is not allowed: {}", path, resolved.error()));
  if (!allows(*resolved))
    return fail(fmt::format(
        "Access to {} is not allowed: it lies outside the folders the program uses and the files picked in a dialog",
        path));
  return resolved;
}

PageAccess& page_access() {
  static PageAccess access;
  return access;
}

}  // namespace quorvan::platform::system
