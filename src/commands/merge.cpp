#include "commands/merge.hpp"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/command_table.hpp"
#include "commands/files.hpp"
#include "commands/library.hpp"
#include "commands/process_util.hpp"
#include "commands/project.hpp"
#include "commands/settings.hpp"
#include "commands/shared.hpp"
#include "platform/system/atomic_file.hpp"
#include "platform/system/fd_io.hpp"
#include "platform/system/log.hpp"

namespace quorvan::commands::merge {

namespace {

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::commands::merge"); }

using shared::lossy_utf8;
using shared::os_error;
using shared::path_text;
using shared::stat_ok;
using shared::trim_ws;

std::uint64_t file_size_or_zero(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Writes a whole file, creating it or replacing what is at its name, as a take's own files are
// written (whole or not at all, and on disk before the merged manifest names them); answers the errno
// on failure.
int write_whole_file(const fs::path& file, std::string_view data) {
  auto written = platform::system::write_file_atomically(file, data, 0666);
  return written ? 0 : written.error().error;
}

void emit_phase(const core::AppHandle& app, MergePhase phase, std::uint64_t index, std::uint64_t total) {
  if (!app.events) return;
  core::emit(*app.events, kMergePhaseEvent, MergePhasePayload{phase, index, total});
}

std::uint64_t to_u64_saturating(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// ---------------------------------------------------------------- takes

Result<MergeSource> MergeSource::load(const fs::path& dir, const preview::MediaTools& tools) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail(fmt::format("Not a project directory: {}", path_text(dir)));
  if (project::take_is_being_recorded(dir)) {
    return fail(fmt::format("Refusing to merge a take that is being recorded: {}", path_text(dir)));
  }
  auto manifest = project::load_manifest(dir);
  if (!manifest) return fail(std::move(manifest.error()));
  MergeSource s;
  s.project_dir = dir;
  s.manifest = std::move(*manifest);
  const auto& media = s.manifest.media;
  if (!media.screen_preview) return fail(fmt::format("Project has no screen preview: {}", path_text(dir)));
  s.screen_preview = dir / *media.screen_preview;
  if (!stat_ok(s.screen_preview)) {
    return fail(fmt::format("Screen preview missing on disk: {}", path_text(s.screen_preview)));
  }
  if (media.webcam_preview && stat_ok(dir / *media.webcam_preview)) s.webcam_preview = dir / *media.webcam_preview;
  if (media.mic_preview && stat_ok(dir / *media.mic_preview)) s.mic_preview = dir / *media.mic_preview;

  if (s.manifest.recording.duration_seconds > 0) {
    s.duration_sec = s.manifest.recording.duration_seconds;
  } else if (auto d = process_util::probe_duration_sec_with(tools.ffprobe, s.screen_preview)) {
    s.duration_sec = *d;
  } else {
    return fail(fmt::format("Could not determine duration for {}", path_text(s.screen_preview)));
  }

  s.bounds = {0, 0, static_cast<double>(s.manifest.recording.original_width),
              static_cast<double>(s.manifest.recording.original_height)};
  if (auto text =
          shared::read_file_nofollow(dir / media.cursor_dir / "recording_bounds.json", shared::MAX_MANIFEST_BYTES)) {
    if (auto v = json::parse(*text)) {
      if (auto b = json::from_value<Bounds>(*v)) s.bounds = *b;
    }
  }
  return s;
}

std::uint64_t MergeSource::preview_bytes_total() const {
  std::uint64_t total = file_size_or_zero(screen_preview);
  if (webcam_preview) total += file_size_or_zero(*webcam_preview);
  if (mic_preview) total += file_size_or_zero(*mic_preview);
  return total;
}

bool same_recording_bounds(std::span<const MergeSource> sources) {
  if (sources.empty()) return true;
  const Bounds& a = sources.front().bounds;
  for (const auto& s : sources) {
    const Bounds& b = s.bounds;
    if (std::abs(b.x - a.x) > 1.0 || std::abs(b.y - a.y) > 1.0 || std::abs(b.width - a.width) > 1.0 ||
        std::abs(b.height - a.height) > 1.0) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- concatenation

Result<std::string> concat_list_line(std::string_view text) {
  if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return fail(fmt::format("Refusing to concat path with a line break: {}", lossy_utf8(text)));
  }
  std::string quoted;
  for (const char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return fmt::format("file '{}'\n", quoted);
}

Result<void> concat_with_ffmpeg(std::span<const fs::path> inputs, const fs::path& output,
                                const preview::MediaTools& tools) {
  if (inputs.empty()) return fail("No inputs to concat");
  const fs::path out_dir = output.parent_path();
  if (!out_dir.empty()) {
    if (auto ec = shared::create_dir_all(out_dir)) return fail(fmt::format("Failed to create output dir: {}", os_error(ec)));
  }
  const fs::path list = out_dir / fmt::format("{}.concat.txt", output.stem().string());
  const int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("Failed to create concat list: {}", os_error(errno)));
  for (const auto& input : inputs) {
    std::error_code ec;
    fs::path real = fs::canonical(input, ec);
    if (ec) real = input;
    auto line = concat_list_line(path_text(real));
    if (!line) {
      ::close(fd);
      ::unlink(list.c_str());
      return fail(std::move(line.error()));
    }
    if (!platform::system::write_all(fd, *line)) {
      const int e = errno;
      ::close(fd);
      return fail(fmt::format("Failed to write concat list: {}", os_error(e)));
    }
  }
  ::close(fd);

  const std::uint64_t limit = tools.limit_secs ? tools.limit_secs : CONCAT_TIMEOUT_SECS;
  const std::vector<std::string> args{"-hide_banner", "-y", "-f", "concat", "-safe", "0", "-i", path_text(list),
                                      "-c", "copy", "-movflags", "+faststart", path_text(output)};
  auto run = process_util::run_first_candidate(tools.ffmpeg, args, limit);
  ::unlink(list.c_str());
  if (!run) return fail(fmt::format("Failed to execute {}: {}", run.error().program, run.error().error));
  if (run->output.success) return ok();
  if (run->output.timed_out) return fail("ffmpeg concat timed out");
  return fail(fmt::format("ffmpeg concat failed: {}", lossy_utf8(run->output.err)));
}

// ---------------------------------------------------------------- input files

void collect_shifted_events(const fs::path& file, std::vector<json::Value>& records, double offset_ms) {
  auto bytes = shared::read_file_nofollow(file, shared::MAX_INPUT_FILE_BYTES);
  if (!bytes || !shared::is_valid_utf8(*bytes)) return;
  // Records stay as they are, whatever keys they hold: only the time keys move, and a line that is
  // not JSON is passed over.
  auto found = files::read_json_records(*bytes, files::BadLines::Skip);
  if (!found) return;
  if (offset_ms != 0) {
    // Both time keys move: the readers prefer recordingTimeMs when a record has it.
    namespace recorded = native_media::input_recorder;
    for (auto& rec : *found) {
      for (std::string_view key : {recorded::kProcessTimeKey, recorded::kRecordingTimeKey}) {
        if (json::Value* t = rec.find(key); t && t->is_number()) *t = json::Value(t->as_number() + offset_ms);
      }
    }
  }
  for (auto& r : *found) records.push_back(std::move(r));
}

Result<void> write_events_json(const fs::path& file, const std::vector<json::Value>& records) {
  if (records.empty()) return ok();
  const std::string text = json::write_compact(json::Value(json::Array(records.begin(), records.end())));
  if (const int e = write_whole_file(file, text)) {
    return fail(fmt::format("Failed to write {}: {}", path_text(file), os_error(e)));
  }
  return ok();
}

// ---------------------------------------------------------------- the merged edit

models::EditingState merged_editing(std::span<const MergeSource> sources) {
  models::EditingState out = sources.empty() ? models::EditingState::defaults() : sources.front().manifest.editing;
  out.segments.clear();
  out.zoom_keyframes.clear();
  out.masks.clear();
  out.playhead_position = 0;
  std::set<std::string> zoom_ids, mask_ids;
  auto own_id = [](std::set<std::string>& taken, const std::string& id, std::size_t take) {
    std::string chosen = id;
    for (int n = 2; !taken.insert(chosen).second; ++n) chosen = fmt::format("{}-{}-{}", id, take + 1, n);
    return chosen;
  };
  double offset = 0;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const auto& s = sources[k];
    const auto& e = s.manifest.editing;
    const double length = s.duration_sec;
    std::vector<models::Segment> clips = e.segments;
    if (clips.empty()) clips.push_back({.id = "", .start = 0, .end = length});
    for (auto c : clips) {
      c.start = std::clamp(c.start, 0.0, length) + offset;
      c.end = std::clamp(c.end, 0.0, length) + offset;
      if (c.end <= c.start) continue;
      c.id = fmt::format("segment-{}", out.segments.size() + 1);
      out.segments.push_back(std::move(c));
    }
    for (auto z : e.zoom_keyframes) {
      z.timestamp += offset;
      z.id = own_id(zoom_ids, z.id, k);
      out.zoom_keyframes.push_back(std::move(z));
    }
    for (auto m : e.masks) {
      m.start_time += offset;
      m.end_time += offset;
      m.id = own_id(mask_ids, m.id, k);
      out.masks.push_back(std::move(m));
    }
    offset += length;
  }
  return out;
}

std::string merged_name(std::span<const MergeSource> sources) {
  std::string first = sources.empty() ? std::string() : lossy_utf8(sources.front().project_dir.filename().string());
  if (first.empty()) first = "Recording";
  return first + " merged";
}

// ---------------------------------------------------------------- the merge

Result<models::ProjectManifest> merge_media(std::span<const MergeSource> sources, const core::AppHandle& app,
                                            const fs::path& new_dir, const preview::MediaTools& tools) {
  const std::uint64_t n = sources.size();
  auto join = [&](MergePhase phase, auto pick, std::string_view rel, std::string_view failure) -> Result<bool> {
    std::vector<fs::path> inputs;
    for (const auto& s : sources) {
      const std::optional<fs::path> p = pick(s);
      if (!p) return false;
      inputs.push_back(*p);
    }
    emit_phase(app, phase, 0, n);
    if (auto r = concat_with_ffmpeg(inputs, new_dir / rel, tools); !r) {
      return fail(fmt::format("{}: {}", failure, r.error()));
    }
    emit_phase(app, phase, n, n);
    return true;
  };

  auto screen = join(MergePhase::Screen, [](const MergeSource& s) { return std::optional(s.screen_preview); },
                     library::SCREEN_PREVIEW, "Screen merge failed");
  if (!screen) return fail(std::move(screen.error()));
  auto webcam = join(MergePhase::Webcam, [](const MergeSource& s) { return s.webcam_preview; },
                     library::WEBCAM_PREVIEW, "Webcam merge failed");
  if (!webcam) return fail(std::move(webcam.error()));
  auto mic = join(MergePhase::Mic, [](const MergeSource& s) { return s.mic_preview; }, library::MIC_PREVIEW,
                  "Mic merge failed");
  if (!mic) return fail(std::move(mic.error()));

  emit_phase(app, MergePhase::Events, 0, n);
  std::vector<json::Value> moves, clicks, keys, cursors;
  std::set<std::string> cursor_ids;
  double offset_ms = 0;
  std::uint64_t i = 0;
  for (const auto& s : sources) {
    const fs::path cursor_dir = s.project_dir / s.manifest.media.cursor_dir;
    const fs::path input_dir = s.manifest.media.input_dir ? s.project_dir / *s.manifest.media.input_dir : cursor_dir;
    collect_shifted_events(cursor_dir / "mousemoves.json", moves, offset_ms);
    collect_shifted_events(input_dir / "mouseclicks.json", clicks, offset_ms);
    collect_shifted_events(input_dir / "keystrokes.json", keys, offset_ms);
    if (auto text = shared::read_file_nofollow(cursor_dir / "cursors.json", shared::MAX_INPUT_FILE_BYTES)) {
      if (auto v = json::parse(*text); v && v->is_array()) {
        for (auto& rec : v->as_array()) {
          const json::Value* id = rec.find("id");
          if (id && id->is_string()) {
            if (!cursor_ids.insert(id->as_string()).second) continue;
          }
          cursors.push_back(std::move(rec));
        }
      }
    }
    offset_ms += s.duration_sec * 1000.0;
    emit_phase(app, MergePhase::Events, ++i, n);
  }

  const fs::path merged_cursor = new_dir / "cursor";
  if (auto ec = shared::create_dir_all(merged_cursor)) {
    return fail(fmt::format("Failed to create merged cursor dir: {}", os_error(ec)));
  }
  if (auto r = write_events_json(merged_cursor / "mousemoves.json", moves); !r) return fail(std::move(r.error()));
  if (auto r = write_events_json(merged_cursor / "mouseclicks.json", clicks); !r) return fail(std::move(r.error()));
  if (auto r = write_events_json(merged_cursor / "keystrokes.json", keys); !r) return fail(std::move(r.error()));
  if (!cursors.empty()) {
    const std::string text = json::write_compact(json::Value(json::Array(std::move(cursors))));
    if (const int e = write_whole_file(merged_cursor / "cursors.json", text)) {
      return fail(fmt::format("Failed to write cursors.json: {}", os_error(e)));
    }
  }
  const auto& first = sources.front();
  const fs::path first_bounds = first.project_dir / first.manifest.media.cursor_dir / "recording_bounds.json";
  if (stat_ok(first_bounds)) {
    std::error_code ec;
    fs::copy_file(first_bounds, merged_cursor / "recording_bounds.json", fs::copy_options::overwrite_existing, ec);
  }

  emit_phase(app, MergePhase::Finalize, 0, 1);
  models::ProjectManifest m = models::ProjectManifest::create();
  double total = 0;
  for (const auto& s : sources) total += s.duration_sec;
  const auto& r0 = first.manifest.recording;
  m.recording.duration_seconds = total;
  m.recording.original_width = r0.original_width;
  m.recording.original_height = r0.original_height;
  m.recording.fps = r0.fps;
  m.recording.recording_scale = r0.recording_scale;
  m.recording.source_type = r0.source_type;
  m.recording.source_name = r0.source_name;
  m.recording.session_start_time_ns = 0;
  m.recording.track_first_timestamps = {};
  m.media = {};
  m.media.screen_segments_dir = "media/screen/segments";
  m.media.screen_preview = std::string(library::SCREEN_PREVIEW);
  if (*webcam) m.media.webcam_preview = std::string(library::WEBCAM_PREVIEW);
  if (*mic) m.media.mic_preview = std::string(library::MIC_PREVIEW);
  m.media.cursor_dir = "cursor";
  m.media.input_dir = "cursor";
  m.editing = merged_editing(sources);
  m.merging = false;
  // No backup here: the only previous file is the placeholder marked `merging`, and a later restore
  // from such a backup would have the start-up clean-up delete the finished project.
  if (auto r = project::save_manifest(new_dir, m, false); !r) return fail(std::move(r.error()));
  ::unlink((new_dir / project::BACKUP_FILE).c_str());
  emit_phase(app, MergePhase::Finalize, 1, 1);
  return m;
}

Result<std::string> merge_projects(const core::AppHandle& app, std::vector<std::string> project_paths) {
  return merge_projects(app, std::move(project_paths), preview::MediaTools{});
}

Result<std::string> merge_projects(const core::AppHandle& app, std::vector<std::string> project_paths,
                                   const preview::MediaTools& tools) {
  if (project_paths.size() < 2) return fail("Merge requires at least 2 projects");
  std::set<std::string> seen;
  for (const auto& p : project_paths) {
    if (!seen.insert(p).second) return fail(fmt::format("Cannot merge the same project twice (duplicated path: {})", p));
  }
  const fs::path projects = settings::get_projects_dir();
  for (const auto& p : project_paths) {
    if (!library::is_inside_by_components(fs::path(p), projects, false)) {
      return fail(fmt::format("Refusing to merge path outside of projects dir: {}", p));
    }
  }
  std::vector<MergeSource> sources;
  for (const auto& p : project_paths) {
    auto s = MergeSource::load(fs::path(p), tools);
    if (!s) return fail(std::move(s.error()));
    sources.push_back(std::move(*s));
  }
  const auto& r0 = sources.front().manifest.recording;
  for (std::size_t k = 1; k < sources.size(); ++k) {
    const auto& r = sources[k].manifest.recording;
    if (r.original_width != r0.original_width || r.original_height != r0.original_height || r.fps != r0.fps ||
        !(std::abs(r.recording_scale - r0.recording_scale) <= DBL_EPSILON)) {
      return fail(
          "Cannot merge projects with different resolutions, fps, or scale. All selected recordings must share the "
          "same format.");
    }
  }
  if (!same_recording_bounds(sources)) {
    return fail(
        "Cannot merge projects with different recording bounds. All selected recordings must cover the same "
        "screen area.");
  }
  std::uint64_t bytes = 0;
  for (const auto& s : sources) bytes += s.preview_bytes_total();
  const std::uint64_t need = to_u64_saturating(static_cast<double>(bytes) * 1.2);
  if (auto space = settings::get_projects_disk_space(); !space) {
    log()->warn("[Merge] Disk space check skipped: {}", space.error());
  } else if (space->available_bytes < need) {
    return fail(fmt::format("Not enough disk space to merge: need ~{} MB, only {} MB free.", need / 1'000'000,
                            space->available_bytes / 1'000'000));
  }

  // A name the user reads in the library, made unique as a new take's is; the folder is made here.
  const fs::path new_dir = project::create_unique_project_dir(projects, merged_name(sources));
  if (auto r = project::create_project_structure(new_dir); !r) {
    std::error_code ec;
    fs::remove(new_dir, ec);
    return fail(std::move(r.error()));
  }
  models::ProjectManifest placeholder = models::ProjectManifest::create();
  placeholder.merging = true;
  if (auto r = project::save_manifest(new_dir, placeholder, true); !r) return fail(std::move(r.error()));

  if (auto merged = merge_media(sources, app, new_dir, tools); !merged) {
    library::remove_tree_nofollow(new_dir);
    return fail(std::move(merged.error()));
  }
  log()->info("[Merge] Merged {} projects into {}", sources.size(), path_text(new_dir));
  return path_text(new_dir);
}

void cleanup_unfinished_merges() {
  const fs::path projects = settings::get_projects_dir();
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path dir = it->path();
    std::error_code st_ec;
    const auto st = fs::symlink_status(dir, st_ec);
    // A link is never a merge of ours; following it could remove a folder outside the projects.
    if (st_ec || !fs::is_directory(st)) continue;
    if (!stat_ok(dir / project::MANIFEST_FILE)) continue;
    auto m = project::load_manifest(dir);
    if (!m || !m->merging) continue;
    log()->info("[Merge] Cleaning up unfinished merge: {}", path_text(dir));
    library::remove_tree_nofollow(dir);
  }
}

}  // namespace quorvan::commands::merge

namespace quorvan::commands {

void register_merge_commands(core::CommandTable& table) {
  using core::arg;
  using core::Runs;
  using core::state;
  table.add_event(merge::kMergePhaseEvent);
  table.add("merge_projects", Runs::Task,
            [](std::vector<std::string> paths, core::AppHandle& app) {
              return merge::merge_projects(app, std::move(paths));
            },
            core::path_arg<std::vector<std::string>>("projectPaths"), state<core::AppHandle>());
}

}  // namespace quorvan::commands
