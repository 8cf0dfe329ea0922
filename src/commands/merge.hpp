#pragma once
// Merging takes: several projects of one recording format and one recorded screen area become one
// new project whose previews are the takes' previews joined (ffmpeg's concat demuxer, stream copy)
// and whose input files hold every take's records moved behind the takes before it. The new folder's
// manifest says `merging` until the merge has finished; cleanup_unfinished_merges removes such a
// folder at the next start. Progress goes to every window as "merge:phase".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/app_handle.hpp"
#include "commands/preview.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"
#include "base/json/value.hpp"
#include "native-media/input_recorder/records.hpp"
#include "types/models.hpp"

namespace quorvan::core {
class CommandTable;
}

namespace quorvan::commands {
void register_merge_commands(core::CommandTable& table);
}

namespace quorvan::commands::merge {

namespace fs = std::filesystem;

inline constexpr std::uint64_t CONCAT_TIMEOUT_SECS = 600;

// A take's recorded screen area ("recording_bounds.json" of its cursor folder).
using Bounds = native_media::input_recorder::RecordingBounds;

struct MergeSource {
  fs::path project_dir;
  models::ProjectManifest manifest;
  fs::path screen_preview;
  std::optional<fs::path> webcam_preview;
  std::optional<fs::path> mic_preview;
  double duration_sec = 0;
  Bounds bounds;

  // Errors: "Not a project directory: {}", the manifest's load error, "Project has no screen preview: {}",
  // "Screen preview missing on disk: {}", "Could not determine duration for {}".
  static Result<MergeSource> load(const fs::path& dir, const preview::MediaTools& tools = {});
  std::uint64_t preview_bytes_total() const;
};

enum class MergePhase { Screen, Webcam, Mic, Events, Finalize };

struct MergePhasePayload {
  MergePhase phase = MergePhase::Screen;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
};

// Sent to every window as a merge moves from one step to the next.
inline constexpr core::Event<MergePhasePayload> kMergePhaseEvent{"merge:phase"};

// The merged edit: the takes' edits one after the other. Each take's clips (its whole length when it
// has none), zoom regions and masks move by the durations of the takes before it; ids are numbered
// anew where two takes share one. The rest of the document (style, cursor, audio) is the first take's.
models::EditingState merged_editing(std::span<const MergeSource> sources);

// The merged project's folder name: the first take's folder name with " merged".
std::string merged_name(std::span<const MergeSource> sources);

// Every take's bounds within 1.0 of the first take's in x, y, width and height.
bool same_recording_bounds(std::span<const MergeSource> sources);

// The concat demuxer's list line for one input: "file '...'" with single quotes escaped. A path
// holding a line feed, a carriage return or NUL could end the line and add directives of its own:
// it is refused with "Refusing to concat path with a line break: {}".
Result<std::string> concat_list_line(std::string_view path_text);

// Joins the inputs into `output` with ffmpeg (stream copy, 600 s). Errors: "No inputs to concat",
// "Failed to create output dir: {}", "Failed to create concat list: {}", "Failed to write concat list: {}",
// "ffmpeg concat failed: {}", "ffmpeg concat timed out", "Failed to execute {}: {}".
Result<void> concat_with_ffmpeg(std::span<const fs::path> inputs, const fs::path& output,
                                const preview::MediaTools& tools = {});

// Appends the records of an event file (JSON array or one value per line) to `records`, with
// processTimeMs and recordingTimeMs moved by `offset_ms`. A missing or broken file adds nothing.
void collect_shifted_events(const fs::path& file, std::vector<json::Value>& records, double offset_ms);

// Writes the records as one compact JSON array; an empty list writes nothing.
Result<void> write_events_json(const fs::path& file, const std::vector<json::Value>& records);

// The merged project's media, input files and manifest in `new_dir`.
Result<models::ProjectManifest> merge_media(std::span<const MergeSource> sources, const core::AppHandle& app,
                                            const fs::path& new_dir, const preview::MediaTools& tools = {});

// Command merge_projects {projectPaths}: answers the new project's folder path.
Result<std::string> merge_projects(const core::AppHandle& app, std::vector<std::string> project_paths);
Result<std::string> merge_projects(const core::AppHandle& app, std::vector<std::string> project_paths,
                                   const preview::MediaTools& tools);

// At start-up: removes every project folder whose manifest still says `merging`.
void cleanup_unfinished_merges();

}  // namespace quorvan::commands::merge

template <>
struct quorvan::json::Enum<quorvan::commands::merge::MergePhase> {
  static constexpr std::array<std::string_view, 5> texts{"screen", "webcam", "mic", "events", "finalize"};
};

template <>
struct quorvan::json::Record<quorvan::commands::merge::MergePhasePayload> {
  using T = quorvan::commands::merge::MergePhasePayload;
  static constexpr std::string_view name = "MergePhasePayload";
  static constexpr auto fields =
      std::tuple{required("phase", &T::phase), required("index", &T::index), required("total", &T::total)};
};
