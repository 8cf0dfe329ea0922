#pragma once
// The project library's core: project.json's life cycle, the manifest commands, project creation.
//
// Every read and write of a project's "project.json" goes through load_manifest and save_manifest.
// save_manifest is crash-safe: at every moment project.json holds either the old or the new complete
// text. A project is named by the path of its folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/json/value.hpp"
#include "types/models.hpp"

namespace quorvan::core {
class CommandTable;
}

namespace quorvan::commands {
void register_project_commands(core::CommandTable& table);
}

namespace quorvan::commands::project {

namespace fs = std::filesystem;

// ---- the manifest file ----

inline constexpr std::uint32_t CURRENT_SCHEMA_VERSION = 3;
inline constexpr std::string_view MANIFEST_FILE = "project.json";
inline constexpr std::string_view BACKUP_FILE = "project.json.bak";

struct ParsedManifest {
  models::ProjectManifest manifest;
  bool migrated = false;  // the text was of schema version 2
};

// The file's text as a manifest: root checks, schema check, migration of version 2 (which looks for
// recorded input files in `project_dir`). Writes nothing.
Result<ParsedManifest> parse_manifest(std::string_view text, const fs::path& project_dir);

// "cursor" or "input": the subfolder holding the recorded click or key files, if any.
std::optional<std::string> find_input_dir_name(const fs::path& project_dir);

// The folder's manifest. A version-2 file is migrated and saved again (with backup); a file that does
// not parse is replaced by its good backup (saved without backup). A file of a newer schema version
// than this program knows is answered as its version error and both files are left alone. A manifest
// whose media paths leave the folder is refused (check_media_paths).
// Errors: "Failed to read {}: {}", the parse errors, "{}; backup unavailable at {}: {}",
// "{}; backup parse failed: {}".
Result<models::ProjectManifest> load_manifest(const fs::path& project_dir);

// Writes the manifest as pretty JSON to project_dir/project.json: unchanged text writes nothing;
// with `make_backup` the previous file is copied to project.json.bak first (a failed copy only logs);
// the text goes to ".project.json.tmp-{uuid}", is synced, renamed over project.json, and the folder
// is synced. Errors: "Failed to serialize manifest: {}", "Failed to create temp manifest {}: {}",
// "Failed to write temp manifest {}: {}", "Failed to sync temp manifest {}: {}",
// "Failed to move temp manifest {} to {}: {}".
Result<void> save_manifest(const fs::path& project_dir, const models::ProjectManifest& manifest,
                           bool make_backup);

// The media paths of a manifest are relative to its project folder and stay inside it: no absolute
// path, no ".." part, no link on the way that leads out of the folder. Error: "Media path `{key}` of
// {project.json} leaves the project folder: {value}".
Result<void> check_media_paths(const fs::path& project_dir, const models::MediaPaths& media);
// The same for the folder `project_dir` already open at `dir_fd` (-1: not open), each part of the paths
// looked at once. Answers, when the check saw it on the way, whether the screen preview names an
// existing entry (so that stat(2) of it succeeds); none when it did not, or no preview is set.
Result<std::optional<bool>> check_media_paths_at(int dir_fd, const fs::path& project_dir,
                                                 const models::MediaPaths& media);

// MANIFEST_LOCK: serialises the two update commands (and only them) across the whole process.
std::mutex& manifest_lock();

// ---- manifest commands (tasks) ----

Result<models::ProjectManifest> load_project_manifest(std::string project_path);
// Stores the argument's `recording` and `media` only; stamps modifiedAt from the clock.
Result<void> update_project_manifest(std::string project_path, models::ProjectManifest manifest);
Result<void> update_project_manifest(std::string project_path, models::ProjectManifest manifest,
                                     const models::Clock& clock);
// Stores the argument as the manifest's `editing`; stamps modifiedAt from the clock. An edit whose
// background picture is not allowed (background_picture) is refused and nothing is stored.
Result<void> update_project_editing_state(std::string project_path, models::EditingState editing_state);
Result<void> update_project_editing_state(std::string project_path, models::EditingState editing_state,
                                          const models::Clock& clock);

// ---- the edit's background picture ----

// Folders besides the project's own that an "image" or "wallpaper" background may name a picture in
// (the wallpapers); the files area installs its lookup at start. None until then.
using PictureFolders = std::function<std::vector<fs::path>()>;
void set_picture_folders(PictureFolders folders);

// The picture an "image" or "wallpaper" background names (its value joined to the project folder),
// with every link resolved; none for a colour, a gradient or an empty value. It must lie in the
// project's folder, in a picture folder, or be a file the user picked in a chooser during the run,
// and, when it is there, have one name only. Errors: "The background picture {value} is not allowed:
// it lies outside the project, the wallpapers and the pictures picked in a dialog", "... it is a file
// with more than one hard link".
Result<std::optional<fs::path>> background_picture(const fs::path& project, const models::VideoStyle& style);

// ---- project creation ----

// A local wall-clock time, as a project name shows it.
struct LocalDateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// `t` in the process's local time zone (TZ).
LocalDateTime to_local(std::chrono::system_clock::time_point t);

// "{base} {%Y-%m-%d %H.%M}" where base is the sanitised source name or "Recording"; at most 80
// characters (Unicode scalar values). Never fails.
std::string generate_project_name(std::optional<std::string_view> source_name, const LocalDateTime& now);

// The first candidate path for `name` in `projects_dir` that does not exist: the name, "{} (2)" ...
// "{} (999)", else "{} {uuid}". Creates nothing: a caller that means to create the folder uses
// create_unique_project_dir, which cannot hand the same folder to two projects.
fs::path unique_project_dir(const fs::path& projects_dir, std::string_view name);

// Like unique_project_dir, but creates the folder exclusively (mode 0777 before the umask) and moves
// on to the next candidate when it exists already, so two projects made at once never share a folder.
// When a candidate cannot be created for another reason it is answered uncreated; the caller's
// create_project_structure then fails with its own text.
fs::path create_unique_project_dir(const fs::path& projects_dir, std::string_view name);

// "proj_" + a random version-4 UUID (lower-case, hyphenated).
std::string generate_project_id();

// The folder tree of a new project and backgrounds/default.jpg. Errors name the failing step:
// "Failed to create screen segments dir: {}", ... "Failed to write default-bg.jpg: {}".
Result<void> create_project_structure(const fs::path& project_dir);

// The default background image, baseline JPEG, 4096 x 2304, 3,268,347 bytes.
inline constexpr std::size_t DEFAULT_BACKGROUND_SIZE = 3'268'347;
std::string_view default_background_jpeg();

// The command: a new project "Recording {local time}" in the projects directory with its tree and a
// first project.json; answers the folder's path as text. The clock is read once, for both the name
// (in the local time zone) and the manifest's times.
Result<std::string> create_project();
Result<std::string> create_project(const models::Clock& clock);


// ---- the take journal ----
// What a running take knows early and would lose in a crash, appended to "take_journal.jsonl" in its
// folder as it happens (one JSON object a line, each line synced): every track's first timestamp
// {"track":"mic","firstTimestampNs":N} and every pause {"pauseStartNs":N} and
// {"pausedIntervalNs":[start,end]}. Recovery takes the first timestamps from it; a line cut short by
// the crash is ignored.
inline constexpr const char* kTakeJournalName = "take_journal.jsonl";
// The room a running take keeps free on its disk (see the recording commands); a take that ended
// without its stop leaves it behind, and recovery removes it.
inline constexpr const char* kSpaceReserveName = ".quorvan-space-reserve";

class TakeJournal {
 public:
  TakeJournal() = default;
  ~TakeJournal();
  TakeJournal(const TakeJournal&) = delete;
  TakeJournal& operator=(const TakeJournal&) = delete;

  // Opens (creates, owner-only) the journal of the take in `project_dir`; false when it cannot. The
  // open journal holds a lock on its file until close(): see take_is_being_recorded.
  bool open(const fs::path& project_dir);
  void close();
  bool is_open() const { return fd_ >= 0; }
  // Each appends one line and syncs it; a failure is logged once and the take goes on.
  void first_timestamp(std::string_view track, std::int64_t ns);
  void pause_started(std::int64_t ns);
  void paused_interval(std::int64_t start_ns, std::int64_t end_ns);

 private:
  void append(const std::string& line);
  int fd_ = -1;
  bool warned_ = false;
};

struct JournalFacts {
  models::TrackTimestamps first_timestamps;
  std::vector<std::pair<std::int64_t, std::int64_t>> paused_intervals;
  // A pause that began and never ended (the take was killed while paused); 0 when none.
  std::int64_t open_pause_start_ns = 0;
};
// True while a take in `project_dir` records, in this process or another one that shares the folder
// (its open journal's lock is held). Deleting, copying and merging refuse such a take.
bool take_is_being_recorded(const fs::path& project_dir);

// What the journal of the take in `project_dir` holds; empty when there is none.
JournalFacts read_take_journal(const fs::path& project_dir);

}  // namespace quorvan::commands::project
