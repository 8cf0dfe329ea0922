#pragma once
// The project library as the user sees it: the finished projects, the interrupted takes that can be
// recovered from their segmented tracks, deletion of a project folder and copying one elsewhere.
//
// Deletion only ever removes a folder that really lies inside the projects directory: the path is
// checked by its components, then by its canonical form (so a symbolic link on the way cannot lead
// outside), a symbolic link as the project folder is refused, and the removal never follows one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "commands/preview.hpp"
#include "commands/take.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"
#include "types/models.hpp"

namespace quorvan::core {
class CommandTable;
}

namespace quorvan::commands {
void register_library_commands(core::CommandTable& table);
}

namespace quorvan::commands::library {

namespace fs = std::filesystem;

struct RecentProjectSummary {
  std::string id;
  std::string display_name;
  std::string path;
  std::string created_at;
  std::string modified_at;
  double duration_seconds = 0.0;
  std::uint32_t original_width = 0;
  std::uint32_t original_height = 0;
  std::optional<std::string> source_name;
  std::string source_type;
  // Set for a take whose project.json cannot be read (broken, without a good backup, or naming media
  // outside its folder): why it cannot be opened. Such an entry has the folder's times and no recording
  // figures; the library shows it as damaged instead of leaving it out.
  std::optional<std::string> damaged;

  bool operator==(const RecentProjectSummary&) const = default;
};

struct RecoverableProject {
  std::string id;
  std::string path;
  std::string created_at;
  std::uint64_t screen_segment_count = 0;
  bool has_webcam = false;
  bool has_mic = false;

  bool operator==(const RecoverableProject&) const = default;
};

// The answer of a recovery: the manifest as saved, and what failed without failing the take, as the
// user reads it (each segment left out named by its path in the take, a camera or microphone track
// that could not be prepared, the sound in the preview). Written as the manifest's compact form with
// `warnings` after its members.
struct RecoveredProject : models::ProjectManifest {
  std::vector<std::string> warnings;
};

// The preview paths of a take (the finalisation's, commands/take.hpp).
inline constexpr std::string_view SCREEN_PREVIEW = take::SCREEN_PREVIEW;
inline constexpr std::string_view WEBCAM_PREVIEW = take::WEBCAM_PREVIEW;
inline constexpr std::string_view MIC_PREVIEW = take::MIC_PREVIEW;

// ---- track directories ----

// Entries directly in `dir` whose name is valid UTF-8 and either begins with "seg_" and ends with
// ".m4s" or is a segment still being made (".seg_N.m4s.partial"); 0 when the directory cannot be listed.
std::uint64_t count_segment_files(const fs::path& dir);
// "init.mp4" in `dir` is a regular file (not a link to one) and at least one of its segment files is
// too, holding a whole fragment (a "moof" box and its "mdat").
bool segments_dir_has_recording(const fs::path& dir);

// ---- paths ----

// Components of a path with "." and empty ones (repeated or trailing separators) left out.
std::vector<std::string> path_components(const fs::path& p);
// `path` lies in `dir` by its components: it begins with all of dir's, has none that is "..", and
// (with `strictly`) has at least one more.
bool is_inside_by_components(const fs::path& path, const fs::path& dir, bool strictly);

// Removes a directory tree without ever following a symbolic link: every link met, `dir` itself
// included, is removed as a link and what it points at is left alone. What was removed before a
// failure stays removed.
std::error_code remove_tree_nofollow(const fs::path& dir);

// Copies a directory tree. Symbolic links are copied as links (never followed, so a link that points
// back up the tree cannot make the copy recurse); files keep their content and permission bits and
// replace what is at the target. Errors: "Failed to create dir {}: {}", "Failed to read dir: {}",
// "Failed to read entry: {}", "Failed to copy {}: {}".
Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination);

// ---- commands (tasks) ----

// The finished projects, and the takes whose project.json cannot be read (with `damaged` set).
std::vector<RecentProjectSummary> list_recent_projects();
std::vector<RecoverableProject> list_recoverable_projects();

// Rebuilds the previews of an interrupted take from its tracks and saves its manifest.
Result<RecoveredProject> recover_project(std::string project_path);
Result<RecoveredProject> recover_project(std::string project_path, const preview::MediaTools& tools);

// Errors: "Refusing to delete path outside of projects dir: {}", "Refusing to delete symbolic link: {}",
// "Failed to delete project: {}".
Result<void> delete_project(std::string project_path);

// Copies a project folder to a new folder `dest_path`: a destination that exists (a folder, a project,
// a file or a link, dangling too) is refused, so nothing is overwritten or written through a link.
// Errors: "Refusing to copy a project into itself: {}", "Refusing to copy onto an existing path: {}",
// "Failed to create destination directory: {}" and those of copy_dir_recursive. Answers destPath as
// received.
Result<std::string> copy_project(std::string source_path, std::string dest_path);

}  // namespace quorvan::commands::library

template <>
struct quorvan::json::Record<quorvan::commands::library::RecentProjectSummary> {
  using T = quorvan::commands::library::RecentProjectSummary;
  static constexpr std::string_view name = "RecentProjectSummary";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("displayName", &T::display_name),
      required("path", &T::path),
      required("createdAt", &T::created_at),
      required("modifiedAt", &T::modified_at),
      required("durationSeconds", &T::duration_seconds),
      required("originalWidth", &T::original_width),
      required("originalHeight", &T::original_height),
      optional("sourceName", &T::source_name),
      required("sourceType", &T::source_type),
      // Written only for a damaged take: every other record keeps its form.
      optional("damaged", &T::damaged).omitted_when(+[](const T& t) { return !t.damaged.has_value(); }),
  };
};

template <>
struct quorvan::json::Record<quorvan::commands::library::RecoverableProject> {
  using T = quorvan::commands::library::RecoverableProject;
  static constexpr std::string_view name = "RecoverableProject";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("path", &T::path),
      required("createdAt", &T::created_at),
      required("screenSegmentCount", &T::screen_segment_count),
      required("hasWebcam", &T::has_webcam),
      required("hasMic", &T::has_mic),
  };
};

// The manifest's own members (read and written through its field table), then the warnings.
template <>
struct quorvan::json::Record<quorvan::commands::library::RecoveredProject> {
  using T = quorvan::commands::library::RecoveredProject;
  static constexpr std::string_view name = "RecoveredProject";
  static constexpr auto fields =
      std::tuple_cat(Record<quorvan::models::ProjectManifest>::fields, std::tuple{required("warnings", &T::warnings)});
};
