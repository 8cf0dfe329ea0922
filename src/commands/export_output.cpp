// Where an export may write: never over a file it reads, nor over a file of a take. The exporter moves
// its finished file over the output path, so an output that names the take's own screen preview (or
// its project.json, through a link or with "." parts as well) would replace the recording itself.
#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/export.hpp"
#include "commands/shared.hpp"
#include "platform/system/page_access.hpp"

namespace quorvan::commands::export_ {

namespace fs = std::filesystem;
namespace sys = platform::system;

namespace {

struct Read {
  fs::path path;
  std::string_view what;
};

// The files the exporter opens for this request.
std::vector<Read> files_read(const NativeExportRequest& r) {
  std::vector<Read> out{{r.screen_path, "screen recording"}};
  if (r.webcam) out.push_back({r.webcam->path, "webcam recording"});
  if (r.mic_path) out.push_back({*r.mic_path, "microphone recording"});
  if (r.cursors_json_path) out.push_back({*r.cursors_json_path, "cursor metadata"});
  if (r.video_style.background_type == models::BackgroundType::Image ||
      r.video_style.background_type == models::BackgroundType::Wallpaper)
    out.push_back({r.video_style.background_value, "background picture"});
  if (r.device_frame) {
    out.push_back({r.device_frame->image, "device frame picture"});
    out.push_back({r.device_frame->screen_mask, "device frame mask"});
  }
  if (r.noise_model_path) out.push_back({*r.noise_model_path, "noise model"});
  return out;
}

// The folders whose files it reads.
std::vector<Read> folders_read(const fs::path& project, const models::MediaPaths& media, const NativeExportRequest& r) {
  std::vector<Read> out{{r.cursors_dir, "cursor images"}, {project / media.cursor_dir, "recorded cursor"}};
  if (media.input_dir) out.push_back({project / *media.input_dir, "recorded input"});
  return out;
}

bool is_take(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / "project.json").c_str(), &st) == 0 ||
         ::lstat((folder / "project.json.bak").c_str(), &st) == 0;
}

// The take folder `resolved` belongs to when it names one of the take's own files: the manifest, its
// backup or temporary file, or anything in its media and cursor folders.
std::optional<fs::path> take_of(const fs::path& resolved) {
  for (fs::path folder = resolved.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (is_take(folder)) {
      const fs::path rel = resolved.lexically_relative(folder);
      const std::string first = rel.begin()->string();
      const std::string name = rel.filename().string();
      const bool top = ++rel.begin() == rel.end();
      if (first == "media" || first == "cursor" ||
          (top && (name == "project.json" || name == "project.json.bak" || name.starts_with(".project.json.tmp-"))))
        return folder;
    }
    if (folder == folder.root_path()) break;
  }
  return std::nullopt;
}

}  // namespace

Result<void> check_export_output(const fs::path& project, const models::MediaPaths& media,
                                 const NativeExportRequest& request) {
  const std::string& output = request.output_path;
  std::error_code ec;
  auto resolved = sys::resolve_links(fs::absolute(output, ec).native());
  // One that cannot be resolved (a NUL byte, a loop of links) is refused where it would be written.
  if (!resolved) return ok();
  // The same file, whatever the name: links, hard links and "." parts lead to one device and inode.
  if (struct stat out{}; ::stat(output.c_str(), &out) == 0) {
    for (const auto& in : files_read(request)) {
      struct stat st {};
      if (::stat(in.path.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino)
        return fail(fmt::format("Cannot export to {}: it is the {} this export reads", output, in.what));
    }
  }
  for (const auto& in : folders_read(project, media, request)) {
    auto folder = sys::resolve_links(fs::absolute(in.path, ec).native());
    if (folder && sys::lies_in(*resolved, *folder, true))
      return fail(fmt::format("Cannot export to {}: it lies in the {} folder this export reads", output, in.what));
  }
  if (auto take = take_of(*resolved))
    return fail(
        fmt::format("Cannot export to {}: it would replace a file of the take in {} (its project file, media "
                    "or cursor data)",
                    output, shared::path_text(*take)));
  return ok();
}

}  // namespace quorvan::commands::export_
