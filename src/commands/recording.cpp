#include "commands/recording.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command_table.hpp"
#include "core/state.hpp"
#include "commands/devices.hpp"
#include "commands/project.hpp"
#include "commands/take.hpp"
#include "commands/settings.hpp"
#include "commands/shared.hpp"
#include "commands/window.hpp"
#include "native-media/coordinator/coordinator.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/log.hpp"
#include "platform/system/utf8.hpp"
#include "types/models.hpp"

namespace quorvan::commands::recording {

namespace {

namespace rc = native_media::coordinator;

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::commands::recording"); }

// Reads an unsigned 32-bit decimal: digits only, one optional leading "+".
Result<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = s;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
  }
  std::uint64_t v = 0;
  bool overflow = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return fail("invalid digit found in string");
    if (!overflow) {
      v = v * 10 + static_cast<std::uint64_t>(ch - '0');
      if (v > std::numeric_limits<std::uint32_t>::max()) overflow = true;
    }
  }
  if (overflow) return fail("number too large to fit in target type");
  return static_cast<std::uint32_t>(v);
}

// Room kept free on the projects' disk while a take runs: a full disk ends the tracks, and the stop
// still needs room for their playlists, the cursor and input files and the final manifest. The file
// is made at the start and removed just before the stop writes those files.
constexpr off_t kReserveBytes = 4 << 20;
constexpr const char* kReserveName = project::kSpaceReserveName;

std::error_code make_reserve(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  int err = ::posix_fallocate(fd, 0, kReserveBytes);
  if (err == EOPNOTSUPP || err == EINVAL) {
    // A file system without allocation: written out instead.
    err = 0;
    const std::vector<char> zeros(1 << 16, 0);
    for (off_t done = 0; done < kReserveBytes && err == 0;) {
      const ssize_t n = ::write(fd, zeros.data(), zeros.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      else done += n;
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
  }
  ::close(fd);
  if (err != 0) {
    ::unlink(file.c_str());
    return {err, std::generic_category()};
  }
  return {};
}

// What the running take has besides its tracks: its folder (for the reserve), its journal and the
// watch over its tracks. Where the take is (starting, recording, paused, stopping) is the
// coordinator's phase alone; this only holds the take's things.
struct RunningTake {
  std::mutex lock;
  fs::path project_dir;
  project::TakeJournal journal;  // guarded by `lock`
  models::TrackTimestamps noted;  // first timestamps already in the journal
  std::thread watcher;
  std::mutex watch_lock;
  std::condition_variable watch_cv;
  bool watch_stop = false;
  // One stop at a time: the page's, or the take's own when its screen track ended.
  std::mutex stop_lock;
  // The answer of a stop the take made by itself, kept for the page's stop (under `stop_lock`).
  std::optional<Result<MultiTrackStopResult>> ended;

  void end_watch() {
    std::thread t;
    {
      std::lock_guard g(lock);
      t = std::move(watcher);
    }
    if (!t.joinable()) return;
    {
      std::lock_guard g(watch_lock);
      watch_stop = true;
    }
    watch_cv.notify_all();
    t.join();
  }
  ~RunningTake() { end_watch(); }
};

RunningTake& running_take() {
  static RunningTake t;
  return t;
}

void release_reserve() {
  RunningTake& t = running_take();
  std::lock_guard g(t.lock);
  if (t.project_dir.empty()) return;
  ::unlink((t.project_dir / kReserveName).c_str());
  t.project_dir.clear();
}

// project_dir/media/{track}/segments, created with its parents when missing (a failure is ignored).
fs::path ensure_track_segments_dir(const fs::path& project_dir, std::string_view track) {
  const fs::path dir = project_dir / "media" / std::string(track) / "segments";
  std::error_code ec;
  if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
  return dir;
}

// The coordinator's texts as the page gets them: invalid UTF-8 (a path in an error) replaced.
std::string shown(std::string_view text) { return platform::system::lossy_utf8(text); }

// Notes the first timestamps that became known since the last look.
void note_first_timestamps(RunningTake& t) {
  const auto now = rc::rc_get_first_timestamps();
  std::lock_guard g(t.lock);
  const std::pair<const char*, std::pair<std::int64_t, std::int64_t*>> tracks[] = {
      {"screen", {now.screen, &t.noted.screen}},
      {"webcam", {now.webcam, &t.noted.webcam}},
      {"mic", {now.mic, &t.noted.mic}},
      {"cursor", {now.cursor, &t.noted.cursor}},
  };
  for (const auto& [name, v] : tracks) {
    if (v.first > 0 && *v.second == 0) {
      *v.second = v.first;
      t.journal.first_timestamp(name, v.first);
    }
  }
}

}  // namespace
void finalise_stopped_take(const fs::path& project_dir, const MultiTrackStopResult& stop);
namespace {

// Stops every track, closes the journal and finishes the take's files (previews, sound, first cut) as
// a recovery would: the same for a stop the page asks for and one the take makes by itself. Call with
// `stop_lock`.
Result<MultiTrackStopResult> finish_take(RunningTake& take) {
  note_first_timestamps(take);
  fs::path project_dir;
  {
    std::lock_guard g(take.lock);
    project_dir = take.project_dir;
  }
  auto r = stop_all();
  {
    std::lock_guard g(take.lock);
    take.journal.close();
  }
  if (r && !project_dir.empty()) finalise_stopped_take(project_dir, *r);
  return r;
}

// Watches the take that just started (call once it records).
void watch_take(std::function<void(const std::string&)> on_failure) {
  RunningTake& t = running_take();
  {
    std::lock_guard g(t.watch_lock);
    t.watch_stop = false;
  }
  std::lock_guard g(t.lock);
  t.watcher = std::thread([&t, on_failure = std::move(on_failure)] {
    for (;;) {
      {
        std::unique_lock lock(t.watch_lock);
        if (t.watch_cv.wait_for(lock, std::chrono::milliseconds(50), [&t] { return t.watch_stop; })) return;
      }
      if (!rc::rc_is_recording()) return;
      note_first_timestamps(t);
      if (auto why = rc::rc_get_track_failure()) {
        // A track ended (a full disk met by any of them, a lost stream): the take stops here and now, whatever
        // the page does, and the page's stop gets this stop's answer, which names the cause.
        *why = shown(*why);
        log()->error("[Coordinator] {}; stopping the recording", *why);
        {
          std::lock_guard stop(t.stop_lock);
          if (rc::rc_is_recording()) t.ended = finish_take(t);
        }
        if (on_failure) on_failure(*why);
        return;
      }
    }
  });
}

// Removes a project folder that this start made but could not finish, so that no half project (a
// 0-byte background, no manifest) is left in the library.
void discard_project(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) log()->warn("[Coordinator] Could not remove the unfinished project {}: {}", shared::path_text(dir), ec.message());
}

// The cursor directory holds every key typed during the recording: readable by its owner only.
void make_cursor_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
}

}  // namespace

Result<SourceId> parse_source_id(std::string_view source_id) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    const auto colon = source_id.find(':', from);
    if (colon == std::string_view::npos) {
      pieces.push_back(source_id.substr(from));
      break;
    }
    pieces.push_back(source_id.substr(from, colon - from));
    from = colon + 1;
  }
  if (pieces.size() < 2) return fail(fmt::format("Invalid source ID format: {}", source_id));
  SourceId out;
  if (pieces[0] == "iphone") {
    out.source_type = "iphone";
    out.source_number = 0;
    out.iphone_device_id = std::string(source_id.substr(pieces[0].size() + 1));
    return out;
  }
  out.source_type = std::string(pieces[0]);
  auto n = parse_u32(pieces[1]);
  if (!n) return fail(fmt::format("Invalid source ID number: {}", n.error()));
  out.source_number = *n;
  return out;
}

std::uint32_t saturating_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

namespace {

// A take started under `claim`: its folder, its tracks, its first manifest and journal. The take
// records (the claim finished) once everything of it is in place, so a stop or a pause that comes
// earlier finds no recording rather than half a take.
Result<MultiTrackStartResult> start_take(rc::StartClaim& claim, const StartRequest& request) {
  auto source = parse_source_id(request.source_id);
  if (!source) return fail(source.error());
  const bool cursor_enabled = request.cursor_enabled.value_or(true);

  const std::optional<std::string_view> name_source =
      request.source_name ? std::optional<std::string_view>(*request.source_name) : std::nullopt;
  const std::string name = project::generate_project_name(name_source, project::to_local(std::chrono::system_clock::now()));
  // Made exclusively, so that two projects started at the same minute never share a folder.
  const fs::path project_dir = project::create_unique_project_dir(settings::get_projects_dir(), name);
  if (auto made = project::create_project_structure(project_dir); !made) {
    discard_project(project_dir);
    return fail(made.error());
  }
  if (auto ec = make_reserve(project_dir / kReserveName)) {
    discard_project(project_dir);
    return fail(fmt::format("Not enough free space to record: {}", shared::os_error(ec)));
  }
  // The journal is open from here on: its lock shows every process that the take is being recorded
  // (deleting, copying and merging it are refused). A start that fails closes it with the folder.
  RunningTake& take = running_take();
  {
    std::lock_guard g(take.lock);
    if (!take.journal.open(project_dir)) log()->warn("[Coordinator] Could not open the take journal");
  }
  const auto abandon = [&take, &project_dir] {
    {
      std::lock_guard g(take.lock);
      take.journal.close();
    }
    discard_project(project_dir);
  };

  rc::StartConfig cfg;
  cfg.source_type = source->source_type;
  cfg.source_id = source->source_number;
  cfg.screen_segments_dir = ensure_track_segments_dir(project_dir, "screen");
  cfg.webcam_enabled = request.webcam_enabled;
  cfg.webcam_device_id = devices::device_id_or_none(request.webcam_device_id);
  if (request.webcam_enabled) cfg.webcam_segments_dir = ensure_track_segments_dir(project_dir, "webcam");
  cfg.mic_enabled = request.mic_enabled;
  cfg.mic_device_id = devices::device_id_or_none(request.mic_device_id);
  if (request.mic_enabled) cfg.mic_segments_dir = ensure_track_segments_dir(project_dir, "mic");
  cfg.cursor_enabled = cursor_enabled;
  if (cursor_enabled) {
    cfg.cursor_dir = project_dir / "cursor";
    make_cursor_dir(*cfg.cursor_dir);
  }
  cfg.ios_device_id = devices::device_id_or_none(source->iphone_device_id);
  if (request.crop_rect) {
    cfg.crop_x = request.crop_rect->x;
    cfg.crop_y = request.crop_rect->y;
    cfg.crop_width = request.crop_rect->width;
    cfg.crop_height = request.crop_rect->height;
  }
  log()->info("[Coordinator] Starting multi-track: screen={}, webcam={}, mic={}, cursor={}, project={}",
              source->source_type, request.webcam_enabled, request.mic_enabled, cursor_enabled,
              shared::path_text(project_dir));

  // The track code takes texts up to their first NUL byte: a type or folder holding one is refused.
  for (const std::string& text : {std::as_const(source->source_type), cfg.screen_segments_dir.native()}) {
    if (const auto pos = text.find('\0'); pos != std::string::npos) {
      abandon();
      return fail(fmt::format("nul byte found in provided data at position: {}", pos));
    }
  }
  auto started = claim.start_tracks(cfg);
  if (!started) {
    // Nothing was recorded: the folder this start made goes with its reserve.
    abandon();
    return fail(shown(started.error()));
  }
  log()->info("[Coordinator] Recording started: screen={}, webcam={}, mic={}, cursor={}, session_start={}ns",
              started->main_track_started, started->webcam_started, started->mic_started, started->cursor_started,
              started->session_start_ns);

  const std::uint32_t width = saturating_u32(started->original_width);
  const std::uint32_t height = saturating_u32(started->original_height);
  models::ProjectManifest manifest = models::ProjectManifest::create();
  manifest.recording.source_type = source->source_type;
  manifest.recording.source_name = request.source_name;
  manifest.recording.duration_seconds = 0;
  manifest.recording.recording_scale = started->recording_scale;
  manifest.recording.session_start_time_ns = started->session_start_ns;
  manifest.recording.track_first_timestamps = {};
  manifest.recording.original_width = width;
  manifest.recording.original_height = height;
  manifest.recording.fps = 60;
  manifest.media.screen_segments_dir = "media/screen/segments";
  manifest.media.webcam_segments_dir =
      started->webcam_started ? std::optional<std::string>("media/webcam/segments") : std::nullopt;
  manifest.media.mic_segments_dir = started->mic_started ? std::optional<std::string>("media/mic/segments") : std::nullopt;
  manifest.media.cursor_dir = "cursor";
  manifest.media.input_dir = "cursor";
  manifest.media.screen_preview = std::nullopt;
  manifest.media.webcam_preview = std::nullopt;
  manifest.media.mic_preview = std::nullopt;
  if (auto saved = project::save_manifest(project_dir, manifest, true); !saved) {
    // A take without its manifest is no project: the tracks stop and the folder goes.
    log()->error("[Coordinator] Failed to save initial manifest: {}", saved.error());
    { rc::StartClaim given_up = std::move(claim); }  // stops the tracks
    abandon();
    return fail(fmt::format("Failed to save initial manifest: {}", saved.error()));
  }
  {
    std::lock_guard g(take.lock);
    take.project_dir = project_dir;
    take.noted = {};
  }
  {
    std::lock_guard g(take.stop_lock);
    take.ended.reset();  // a stop the previous take made by itself is no one's answer now
  }
  claim.finish();

  MultiTrackStartResult out;
  out.success = true;
  out.screen_started = started->main_track_started;
  out.webcam_started = started->webcam_started;
  out.mic_started = started->mic_started;
  out.cursor_started = started->cursor_started;
  out.project_path = shared::path_text(project_dir);
  out.session_start_time_ns = started->session_start_ns;
  out.recording_scale = started->recording_scale;
  out.original_width = width;
  out.original_height = height;
  return out;
}

}  // namespace

Result<MultiTrackStartResult> start_all(const StartRequest& request) {
  auto claim = rc::rc_claim_start();
  if (!claim) return fail(std::move(claim.error()));
  running_take().end_watch();
  return start_take(*claim, request);
}

// The stopped take becomes a project the editor opens, as a recovered one does (commands/take.hpp).
// A failure leaves it offered for recovery; what failed is in the log, and the page reads from the
// manifest which previews were made.
void finalise_stopped_take(const fs::path& project_dir, const MultiTrackStopResult& stop) {
  auto loaded = project::load_manifest(project_dir);
  if (!loaded) {
    log()->error("[Recording] The take could not be finished: {}", loaded.error());
    return;
  }
  models::ProjectManifest m = std::move(*loaded);
  m.recording.duration_seconds = stop.duration_seconds;
  m.recording.track_first_timestamps = {.screen = stop.screen_first_timestamp_ns,
                                        .webcam = stop.webcam_first_timestamp_ns,
                                        .mic = stop.mic_first_timestamp_ns,
                                        .cursor = stop.cursor_first_timestamp_ns};
  take::TakeTimes times;
  times.session_start_ns = stop.session_start_time_ns;
  times.session_end_ns = stop.session_end_time_ns;
  auto ns = [](const json::Value& v) -> std::int64_t {
    if (v.type() == json::Value::Type::UInt) return static_cast<std::int64_t>(v.as_uint());
    if (v.type() == json::Value::Type::Int) return v.as_int();
    return 0;
  };
  if (stop.paused_intervals_ns.is_array()) {
    for (const auto& p : stop.paused_intervals_ns.as_array()) {
      if (p.is_array() && p.as_array().size() == 2) times.pauses.emplace_back(ns(p.as_array()[0]), ns(p.as_array()[1]));
    }
  }
  auto done = take::finalise(project_dir, std::move(m), times, {log(), "[Recording]"});
  if (!done) {
    log()->error("[Recording] The take could not be finished: {}", done.error());
    return;
  }
  for (const auto& w : done->warnings) log()->warn("[Recording] {}", w);
}

Result<MultiTrackStopResult> stop_all() {
  log()->info("[Coordinator] Stopping multi-track recording...");
  // The stop writes the playlists, the cursor and input files: the room kept for them is let go now.
  release_reserve();
  auto stopped = rc::rc_stop_all();
  if (!stopped) return fail(shown(stopped.error()));
  log()->info("[Coordinator] Recording stopped: duration={:.3f}s, screen_frames={}", stopped->duration_seconds,
              stopped->main_frame_count);
  log()->info("[Coordinator] First timestamps - screen: {}ns, webcam: {}ns, mic: {}ns", stopped->main_first_ns,
              stopped->webcam_first_ns, stopped->mic_first_ns);
  std::vector<models::PausedInterval> kept;
  for (const auto& p : rc::rc_get_paused_intervals()) {
    if (p.start < p.end) kept.push_back({p.start, p.end});
  }
  if (!kept.empty()) log()->info("[Coordinator] Recording stopped with {} pause interval(s)", kept.size());

  MultiTrackStopResult out;
  out.success = true;
  out.session_start_time_ns = stopped->session_start_ns;
  out.session_end_time_ns = stopped->session_end_ns;
  out.duration_seconds = stopped->duration_seconds;
  out.screen_frame_count = stopped->main_frame_count;
  out.webcam_frame_count = stopped->webcam_frame_count;
  out.screen_first_timestamp_ns = stopped->main_first_ns;
  out.webcam_first_timestamp_ns = stopped->webcam_first_ns;
  out.mic_first_timestamp_ns = stopped->mic_first_ns;
  out.cursor_first_timestamp_ns = stopped->cursor_first_ns;
  out.paused_intervals_ns = models::paused_intervals_to_value(kept);
  // The take is kept; the page learns which track ended early and why.
  if (stopped->track_failures) out.error = shown(*stopped->track_failures);
  return out;
}

Result<MultiTrackStartResult> start_multi_track_recording(std::string source_id, std::optional<std::string> source_name,
                                                          bool webcam_enabled, std::optional<std::string> webcam_device_id,
                                                          bool mic_enabled, std::optional<std::string> mic_device_id,
                                                          std::optional<bool> cursor_enabled,
                                                          std::optional<CropRect> crop_rect, core::RecorderState&,
                                                          std::function<void(const std::string&)> on_main_track_failure) {
  // The take's phase decides, once: a start refused there (another start under way, a take that
  // records, is paused or stops) makes nothing.
  auto claim = rc::rc_claim_start();
  if (!claim) return fail("Already recording");
  StartRequest req{std::move(source_id),       std::move(source_name), webcam_enabled, std::move(webcam_device_id),
                   mic_enabled,                std::move(mic_device_id), cursor_enabled, crop_rect};
  running_take().end_watch();  // the watch over the previous take, when it stopped by itself
  auto r = start_take(*claim, req);
  if (r) watch_take(std::move(on_main_track_failure));
  return r;
}

Result<MultiTrackStopResult> stop_multi_track_recording(core::RecorderState&) {
  RunningTake& take = running_take();
  take.end_watch();  // a stop the take makes by itself ends first
  std::lock_guard stop(take.stop_lock);
  if (take.ended) {
    // The take stopped by itself when its screen track ended: this is that stop's answer.
    auto r = std::move(*take.ended);
    take.ended.reset();
    return r;
  }
  return finish_take(take);
}

bool stop_take_at_exit() {
  using rc::TakePhase;
  // A start holds Starting for as long as its tracks take to start (the process's bound cuts a start
  // that never ends).
  while (rc::rc_get_phase() == TakePhase::Starting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RunningTake& take = running_take();
  take.end_watch();
  std::lock_guard stop(take.stop_lock);
  const TakePhase phase = rc::rc_get_phase();
  if (phase != TakePhase::Recording && phase != TakePhase::Paused) return false;
  log()->info("[Recording] The process ends: stopping the recording");
  const auto started = std::chrono::steady_clock::now();
  auto r = finish_take(take);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (r) log()->info("[Recording] Stopped for the end of the process in {:.0f} ms", ms);
  else log()->error("[Recording] The recording did not stop cleanly: {}", r.error());
  return true;
}

Result<void> pause_multi_track_recording() {
  auto paused = rc::rc_pause();
  if (!paused) return fail(fmt::format("rc_pause failed: code {}", std::to_underlying(paused.error())));
  RunningTake& take = running_take();
  std::lock_guard g(take.lock);
  take.journal.pause_started(*paused);
  return {};
}

Result<void> resume_multi_track_recording() {
  auto resumed = rc::rc_resume();
  if (!resumed) return fail(fmt::format("rc_resume failed: code {}", std::to_underlying(resumed.error())));
  RunningTake& take = running_take();
  std::lock_guard g(take.lock);
  // A pause of no length is not one of the take's pauses.
  if (resumed->start < resumed->end) take.journal.paused_interval(resumed->start, resumed->end);
  return {};
}

Result<bool> is_multi_track_recording() { return rc::rc_is_recording(); }

Result<double> get_recording_elapsed_time() { return rc::rc_get_elapsed_time(); }

}  // namespace quorvan::commands::recording

namespace quorvan::commands {

void register_recording_commands(core::CommandTable& table) {
  using core::arg;
  using core::Runs;
  using core::state;
  namespace r = recording;
  table.add("start_multi_track_recording", Runs::Task,
            [](std::string source_id, std::optional<std::string> source_name, bool webcam_enabled,
               std::optional<std::string> webcam_device_id, bool mic_enabled, std::optional<std::string> mic_device_id,
               std::optional<bool> cursor_enabled, std::optional<r::CropRect> crop_rect, core::RecorderState& recorder,
               core::AppHandle& app) {
              return r::start_multi_track_recording(
                  std::move(source_id), std::move(source_name), webcam_enabled, std::move(webcam_device_id),
                  mic_enabled, std::move(mic_device_id), cursor_enabled, crop_rect, recorder,
                  [events = app.events](const std::string&) {
                    if (events) core::emit(*events, window::kMenuStopRecording);
                  });
            },
            arg<std::string>("sourceId"), arg<std::optional<std::string>>("sourceName"), arg<bool>("webcamEnabled"),
            arg<std::optional<std::string>>("webcamDeviceId"), arg<bool>("micEnabled"),
            arg<std::optional<std::string>>("micDeviceId"), arg<std::optional<bool>>("cursorEnabled"),
            arg<std::optional<r::CropRect>>("cropRect"), state<core::RecorderState>(), state<core::AppHandle>());
  table.add("stop_multi_track_recording", Runs::Task, &r::stop_multi_track_recording, state<core::RecorderState>());
  table.add("pause_multi_track_recording", Runs::Main, &r::pause_multi_track_recording);
  table.add("resume_multi_track_recording", Runs::Main, &r::resume_multi_track_recording);
  table.add("is_multi_track_recording", Runs::Main, &r::is_multi_track_recording);
  table.add("get_recording_elapsed_time", Runs::Main, &r::get_recording_elapsed_time);
}

}  // namespace quorvan::commands
