// Where an edit's background picture may come from: the project's own folder, the wallpapers, and the
// pictures the user picked in a chooser. A page names the picture by a path inside the project; one
// that names any other file (an absolute path, "..", a link leading out) would have the export read
// that file into a video the page can fetch.
#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

#include "commands/project.hpp"
#include "commands/shared.hpp"
#include "platform/system/page_access.hpp"

namespace quorvan::commands::project {

namespace sys = platform::system;

namespace {

std::mutex g_folders_lock;
PictureFolders g_folders;

std::vector<fs::path> picture_folders() {
  std::lock_guard hold(g_folders_lock);
  return g_folders ? g_folders() : std::vector<fs::path>{};
}

bool in_picture_place(const fs::path& picture, const fs::path& project) {
  std::error_code ec;
  const fs::path folder = fs::absolute(project, ec);
  if (auto where = sys::resolve_links(folder.native());
      where && *where != picture && sys::lies_in(picture, *where, true))
    return true;
  for (const auto& f : picture_folders()) {
    if (auto where = sys::resolve_links(f.native()); where && sys::lies_in(picture, *where, true)) return true;
  }
  return sys::page_access().picked(picture);
}

}  // namespace

void set_picture_folders(PictureFolders folders) {
  std::lock_guard hold(g_folders_lock);
  g_folders = std::move(folders);
}

Result<std::optional<fs::path>> background_picture(const fs::path& project, const models::VideoStyle& style) {
  if (style.background_type != models::BackgroundType::Image &&
      style.background_type != models::BackgroundType::Wallpaper) {
    return std::optional<fs::path>{};
  }
  const std::string& value = style.background_value;
  if (value.empty()) return std::optional<fs::path>{};  // names no file
  std::error_code ec;
  auto picture = sys::resolve_links((fs::absolute(project, ec) / value).native());
  if (!picture || !in_picture_place(*picture, project)) {
    return fail(fmt::format(
        "The background picture {} is not allowed: it lies outside the project, the wallpapers and the pictures picked "
        "in a dialog",
        shared::lossy_utf8(value)));
  }
  // A second name of a file elsewhere is no picture of the project's own.
  if (struct stat st{}; ::stat(picture->c_str(), &st) == 0 && !sys::single_link(st, value)) {
    return fail(fmt::format("The background picture {} is not allowed: it is a file with more than one hard link",
                            shared::lossy_utf8(value)));
  }
  return std::optional<fs::path>{std::move(*picture)};
}

}  // namespace quorvan::commands::project
