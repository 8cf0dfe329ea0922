// The recording coordinator: one recording at a time, its tracks started and stopped in a fixed
// order on the host clock, the pause state and the recorded time.
//
// One lock guards the take's phase (pause/take_phase.hpp, which this file alone writes), the track
// flags and the pause bookkeeping. It is never held while a track starts or stops (those take seconds
// and run on a worker), only around the checks and the moves of the phase, so pause, resume and the
// elapsed time on the main thread never wait for a track. A start takes Starting under the lock at
// its check and keeps it until it ends, a stop takes Stopping likewise: whatever overlaps them finds
// the phase they hold and is refused.
#include "native-media/coordinator/coordinator.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-media/av_capture/av_capture.hpp"
#include "native-media/input_recorder/input_recorder.hpp"
#include "native-media/pause/pause_flag.hpp"
#include "native-media/screen_capture/screen_capture.hpp"
#include "platform/display/display.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/log.hpp"

namespace quorvan::native_media::coordinator {

using namespace av_capture;
using namespace input_recorder;
using namespace screen_capture;
using pause::rc_exchange_paused;
using pause::set_take_phase;
using pause::take_phase;
using pause::takes_place;

namespace {

std::shared_ptr<spdlog::logger> log() {
  static const std::shared_ptr<spdlog::logger> logger = platform::system::module_logger("quorvan::native_media::coordinator");
  return logger;
}

struct StoredPause {
  std::int64_t start = 0;
  std::int64_t duration = 0;
};

// Everything of the take but its phase, which lives with the pause flag for its readers.
struct State {
  std::mutex lock;
  bool main_started = false;
  bool camera_started = false;
  bool mic_started = false;
  bool cursor_started = false;
  bool main_is_iphone = false;
  std::int64_t pause_start = 0;
  std::int64_t total_paused = 0;
  std::vector<StoredPause> intervals;
  std::int64_t session_start = 0;
  std::int64_t session_end = 0;
};

State& state() {
  static State* s = new State();  // lives until the process ends
  return *s;
}

std::int64_t now_ns() { return platform::system::host_time_ns(); }
double secs(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

// Closes the open pause at `now` (lock held).
void close_pause(State& s, std::int64_t now) {
  if (s.pause_start < now) {
    s.total_paused += now - s.pause_start;
    s.intervals.push_back({s.pause_start, now - s.pause_start});
  }
}

// The cursor sampling of a display, window or area source: the followed display and the recorded
// area in points of the bottom-left-origin system.
void start_cursor_polling(const StartConfig& config, double width, double height) {
  const double origin_x = sc_get_source_origin_x();
  const double origin_y = sc_get_source_origin_y();
  std::uint32_t display = 0;
  const std::string_view type = config.source_type;
  if (type == "screen") {
    display = config.source_id;
    if (auto displays = platform::display::list_displays()) {
      for (const auto& d : *displays) {
        if (d.id == config.source_id) {
          width = d.bounds.width;
          height = d.bounds.height;
        }
      }
    }
  } else if (type == "area") {
    display = config.source_id;
  }
  log()->info("[Coordinator] Cursor bounds (points): origin=({:.0f}, {:.0f}) size=({:.0f} x {:.0f}) sourceType={}",
              origin_x, origin_y, width, height, type);
  if (auto polling = ir_start_polling(display, origin_x, origin_y, width, height); !polling) {
    log()->warn("[Coordinator] Warning: Failed to start cursor polling (error: {})", std::to_underlying(polling.error()));
  } else {
    log()->info("[Coordinator] CVDisplayLink cursor polling started");
  }
}

// The tracks of the take, started in their order; the phase is Starting (the caller's claim) and
// stays so. A failure of the main track puts the phase back to Idle.
Result<StartResult> start_tracks(const StartConfig& c) {
  StartResult res;
  State& s = state();
  {
    std::lock_guard g(s.lock);
    if (c.screen_segments_dir.empty()) {
      set_take_phase(TakePhase::Idle);
      return fail("Invalid configuration");
    }
    s.main_started = s.camera_started = s.mic_started = s.cursor_started = false;
    s.main_is_iphone = false;
    s.session_start = now_ns();
    rc_exchange_paused(false, s.session_start);
    s.pause_start = 0;
    s.total_paused = 0;
    s.intervals.clear();
    s.session_end = 0;
    log()->info("[Coordinator] Starting multi-track recording (immediate mode - no warmup)");
    log()->info("[Coordinator] Phase 0: Setting up synchronization clock...");
    log()->info("[Coordinator] Synchronization clock created (using CMClockGetHostTimeClock)");
    res.session_start_ns = s.session_start;
    log()->info("[Coordinator] Session start time: {} ns ({:.3f} sec)", s.session_start, secs(s.session_start));
    log()->info("[Coordinator] Phase 1: Starting all tracks immediately...");
  }
  const bool iphone = c.source_type == "iphone";

  // The main track decides the outcome; nothing else was started when it fails.
  std::string failed;
  if (iphone) {
    log()->info("[Coordinator] Starting iPhone capture...");
    if (auto main = avc_start_ios_immediate(c.ios_device_id.value_or(""), c.screen_segments_dir); !main) {
      failed = fmt::format("Failed to start iPhone capture (error: {})", std::to_underlying(main.error()));
    }
  } else {
    log()->info("[Coordinator] Starting screen capture...");
    if (auto main = sc_start_recording_immediate(c.source_type, c.source_id, c.screen_segments_dir, c.crop_x, c.crop_y,
                                                 c.crop_width, c.crop_height);
        !main) {
      failed = fmt::format("Failed to start screen recording (error: {})", std::to_underlying(main.error()));
      if (auto why = sc_get_start_error()) failed += ": " + *why;
    }
  }
  if (!failed.empty()) {
    log()->error("[Coordinator] {}", failed);
    std::lock_guard g(s.lock);
    s.session_start = 0;
    set_take_phase(TakePhase::Idle);
    return fail(std::move(failed));
  }
  bool camera = false, mic = false, cursor = false;
  res.main_track_started = true;
  if (iphone) {
    res.recording_scale = 1.0;
    res.original_width = avc_get_ios_width();
    res.original_height = avc_get_ios_height();
  } else {
    res.recording_scale = sc_get_recording_scale();
    res.original_width = sc_get_original_width();
    res.original_height = sc_get_original_height();
  }
  log()->info("[Coordinator] Main video track started ({:.0f}x{:.0f}, scale: {:.1f})", res.original_width,
              res.original_height, res.recording_scale);

  if (c.webcam_enabled && c.webcam_segments_dir) {
    log()->info("[Coordinator] Starting webcam...");
    if (auto w = avc_start_webcam_immediate(c.webcam_device_id.value_or(""), *c.webcam_segments_dir)) {
      camera = true;
      log()->info("[Coordinator] Webcam started");
    } else {
      log()->warn("[Coordinator] Warning: Failed to start webcam (error: {})", std::to_underlying(w.error()));
    }
  }
  if (c.mic_enabled && c.mic_segments_dir) {
    log()->info("[Coordinator] Starting microphone...");
    if (auto m = avc_start_mic_immediate(c.mic_device_id.value_or(""), *c.mic_segments_dir)) {
      mic = true;
      log()->info("[Coordinator] Microphone started");
    } else {
      log()->warn("[Coordinator] Warning: Failed to start microphone (error: {})", std::to_underlying(m.error()));
    }
  }
  if (!iphone && c.cursor_enabled && c.cursor_dir) {
    log()->info("[Coordinator] Starting cursor recording...");
    if (auto r = ir_start_recording(*c.cursor_dir); !r) {
      log()->warn("[Coordinator] Warning: Failed to start cursor recording (error: {})", std::to_underlying(r.error()));
    } else {
      cursor = true;
      log()->info("[Coordinator] Cursor recording started");
      start_cursor_polling(c, res.original_width, res.original_height);
    }
  }
  res.webcam_started = camera;
  res.mic_started = mic;
  res.cursor_started = cursor;
  {
    std::lock_guard g(s.lock);
    s.main_started = true;
    s.main_is_iphone = iphone;
    s.camera_started = camera;
    s.mic_started = mic;
    s.cursor_started = cursor;
  }
  auto yes = [](bool b) { return b ? "YES" : "NO"; };
  log()->info("[Coordinator] Multi-track recording started (instant start mode)");
  log()->info("[Coordinator]   Screen: {}, Webcam: {}, Mic: {}, Cursor: {}", yes(true), yes(camera), yes(mic),
              yes(cursor));
  log()->info("[Coordinator] First timestamps will be captured when first data arrives on each track");
  return res;
}

// Stops every track the take started, in the fixed order, and gives the phase back to Idle. The
// caller holds Stopping.
StopResult stop_tracks() {
  StopResult res;
  State& s = state();
  bool main_started, main_is_iphone, camera_started, mic_started, cursor_started;
  {
    std::lock_guard g(s.lock);
    main_started = s.main_started;
    main_is_iphone = s.main_is_iphone;
    camera_started = s.camera_started;
    mic_started = s.mic_started;
    cursor_started = s.cursor_started;
    res.session_start_ns = s.session_start;
    res.session_end_ns = s.session_end;
  }
  log()->info("[Coordinator] Stopping multi-track recording");
  log()->info("[Coordinator] Session end time: {} ns ({:.3f} sec)", res.session_end_ns, secs(res.session_end_ns));

  // Fixed order: cursor sampling, input recorder, microphone, camera, main track.
  if (ir_is_polling()) {
    res.cursor_first_ns = ir_get_start_time_ns();
    log()->info("[Coordinator] Stopping cursor polling (first_ts: {} ns)...", res.cursor_first_ns);
    ir_stop_polling();
    log()->info("[Coordinator] Cursor polling stopped");
  }
  if (cursor_started && ir_is_recording()) {
    log()->info("[Coordinator] Stopping cursor recording...");
    ir_stop_recording();
    log()->info("[Coordinator] Cursor recording stopped");
  }
  if (mic_started && avc_is_microphone_recording()) {
    res.mic_first_ns = avc_get_microphone_start_time_ns();
    log()->info("[Coordinator] Stopping microphone (first_ts: {} ns)...", res.mic_first_ns);
    avc_stop_microphone();
    log()->info("[Coordinator] Microphone stopped");
  }
  if (camera_started && avc_is_webcam_recording()) {
    res.webcam_first_ns = avc_get_webcam_start_time_ns();
    log()->info("[Coordinator] Stopping webcam (first_ts: {} ns)...", res.webcam_first_ns);
    avc_stop_webcam();
    res.webcam_frame_count = avc_get_webcam_frame_count();
    log()->info("[Coordinator] Webcam stopped ({} frames)", res.webcam_frame_count);
  }
  if (main_started) {
    if (main_is_iphone) {
      if (avc_is_ios_recording()) {
        res.main_first_ns = avc_get_ios_start_time_ns();
        res.main_frame_count = avc_get_ios_frame_count();
        log()->info("[Coordinator] Stopping iPhone capture (first_ts: {} ns, frames: {})...", res.main_first_ns,
                    res.main_frame_count);
        avc_stop_ios();
        log()->info("[Coordinator] iPhone capture stopped");
      }
    } else {
      // Also after the stream stopped with an error: the frames written until then are the take, so
      // their first timestamp and count are reported and the stop still closes the track's files.
      res.main_first_ns = sc_get_start_time_ns();
      log()->info("[Coordinator] Stopping screen (first_ts: {} ns, frames: {})...", res.main_first_ns,
                  sc_get_frame_count());
      sc_stop_recording();
      // Counted once the track is closed: the repeater appends until the stop, and the answer should
      // name the frames the track holds.
      res.main_frame_count = sc_get_frame_count();
      log()->info("[Coordinator] Screen stopped");
    }
  }

  // A track that ended at a failed write (a full disk) kept what it stored; the stop still succeeds
  // and its error names every such track.
  std::string failures;
  auto note = [&failures](const std::optional<std::string>& why) {
    if (!why) return;
    if (!failures.empty()) failures += "; ";
    failures += *why;
  };
  if (main_started && !main_is_iphone) note(sc_get_end_cause());
  if (camera_started) note(avc_get_webcam_write_error());
  if (mic_started) note(avc_get_microphone_write_error());
  if (!failures.empty()) {
    log()->error("[Coordinator] {}", failures);
    res.track_failures = failures;
  }

  std::int64_t t = res.main_first_ns;
  for (std::int64_t first : {res.webcam_first_ns, res.mic_first_ns, res.cursor_first_ns}) {
    if (first > 0 && first < t) t = first;
  }
  res.duration_seconds =
      t > 0 ? secs(res.session_end_ns - t) : secs(res.session_end_ns - res.session_start_ns);
  {
    std::lock_guard g(s.lock);
    s.main_started = s.camera_started = s.mic_started = s.cursor_started = false;
    s.main_is_iphone = false;
    set_take_phase(TakePhase::Idle);
  }
  log()->info("[Coordinator] Synchronization clock released");
  log()->info("[Coordinator] Recording stopped successfully");
  log()->info("[Coordinator] First timestamps (for sync alignment):");
  log()->info("[Coordinator]   Screen:  {} ns ({:.3f} sec)", res.main_first_ns, secs(res.main_first_ns));
  log()->info("[Coordinator]   Webcam:  {} ns ({:.3f} sec)", res.webcam_first_ns, secs(res.webcam_first_ns));
  log()->info("[Coordinator]   Mic:     {} ns ({:.3f} sec)", res.mic_first_ns, secs(res.mic_first_ns));
  log()->info("[Coordinator]   Cursor:  {} ns ({:.3f} sec)", res.cursor_first_ns, secs(res.cursor_first_ns));
  log()->info("[Coordinator] Session:");
  log()->info("[Coordinator]   from:     {:.3f} sec", secs(res.session_start_ns));
  log()->info("[Coordinator]   until:    {:.3f} sec", secs(res.session_end_ns));
  log()->info("[Coordinator]   duration: {:.3f} sec", res.duration_seconds);
  return res;
}

// Closes an open pause at `now` and clears the flag (lock held, phase Paused).
void end_pause(State& s, std::int64_t now) {
  close_pause(s, now);
  rc_exchange_paused(false, now);
  s.pause_start = 0;
}

}  // namespace

TakePhase rc_get_phase() { return take_phase(); }

Result<StartClaim> rc_claim_start() {
  State& s = state();
  std::lock_guard g(s.lock);
  if (take_phase() != TakePhase::Idle) return fail("Recording already in progress");
  set_take_phase(TakePhase::Starting);
  StartClaim claim;
  claim.held_ = true;
  return claim;
}

StartClaim::StartClaim(StartClaim&& other) noexcept : held_(other.held_), tracks_(other.tracks_) {
  other.held_ = false;
  other.tracks_ = false;
}

StartClaim::~StartClaim() {
  if (!held_) return;
  if (tracks_) {
    // Given up after its tracks started (the caller could not finish the take): they stop as at a
    // stop, and the take's end is now.
    State& s = state();
    {
      std::lock_guard g(s.lock);
      s.session_end = now_ns();
      set_take_phase(TakePhase::Stopping);
    }
    log()->warn("[Coordinator] The start was given up after its tracks started; stopping them");
    (void)stop_tracks();
    return;
  }
  State& s = state();
  std::lock_guard g(s.lock);
  set_take_phase(TakePhase::Idle);
}

Result<StartResult> StartClaim::start_tracks(const StartConfig& config) {
  if (!held_ || tracks_) return fail("Recording already in progress");
  auto started = coordinator::start_tracks(config);
  if (!started) {
    held_ = false;  // the phase is Idle again
    return started;
  }
  tracks_ = true;
  return started;
}

void StartClaim::finish() {
  if (!held_ || !tracks_) return;
  State& s = state();
  std::lock_guard g(s.lock);
  set_take_phase(TakePhase::Recording);
  held_ = false;
}

Result<StartResult> rc_start_all(const StartConfig& c) {
  auto claim = rc_claim_start();
  if (!claim) return fail(std::move(claim.error()));
  auto started = claim->start_tracks(c);
  if (started) claim->finish();
  return started;
}

Result<StopResult> rc_stop_all() {
  State& s = state();
  {
    std::lock_guard g(s.lock);
    const TakePhase phase = take_phase();
    if (phase != TakePhase::Recording && phase != TakePhase::Paused) return fail("No recording in progress");
    const std::int64_t now = now_ns();
    if (phase == TakePhase::Paused) {
      const std::int64_t began = s.pause_start;
      end_pause(s, now);
      log()->info("[Coordinator] Stop while paused \u2014 auto-closed pause interval ({} -> {} ns)", began, now);
    }
    s.session_end = now;
    set_take_phase(TakePhase::Stopping);
  }
  return stop_tracks();
}

bool rc_is_recording() { return takes_place(take_phase()); }

double rc_get_elapsed_time() {
  State& s = state();
  std::lock_guard g(s.lock);
  const TakePhase phase = take_phase();
  if (!takes_place(phase) || s.session_start == 0) return 0.0;
  std::int64_t end;
  if (phase == TakePhase::Stopping) end = s.session_end;
  else if (phase == TakePhase::Paused && s.pause_start > 0) end = s.pause_start;
  else end = now_ns();
  const std::int64_t elapsed = end - s.session_start - s.total_paused;
  return secs(std::max<std::int64_t>(elapsed, 0));
}

std::expected<std::int64_t, PauseError> rc_pause() {
  State& s = state();
  std::lock_guard g(s.lock);
  const TakePhase phase = take_phase();
  if (phase == TakePhase::Paused) {
    log()->warn("[Coordinator] rc_pause: already paused");
    return std::unexpected(PauseError::AlreadyPaused);
  }
  if (phase != TakePhase::Recording) {
    log()->warn("[Coordinator] rc_pause: no recording in progress");
    return std::unexpected(PauseError::NoRecording);
  }
  s.pause_start = now_ns();
  rc_exchange_paused(true, s.pause_start);
  set_take_phase(TakePhase::Paused);
  log()->info("[Coordinator] Recording paused at {} ns ({:.3f} sec from session start)", s.pause_start,
              secs(s.pause_start - s.session_start));
  return s.pause_start;
}

std::expected<PausedInterval, PauseError> rc_resume() {
  State& s = state();
  std::lock_guard g(s.lock);
  const TakePhase phase = take_phase();
  if (phase == TakePhase::Recording) {
    log()->warn("[Coordinator] rc_resume: not currently paused");
    return std::unexpected(PauseError::NotPaused);
  }
  if (phase != TakePhase::Paused) {
    log()->warn("[Coordinator] rc_resume: no recording in progress");
    return std::unexpected(PauseError::NoRecording);
  }
  const std::int64_t now = now_ns();
  const PausedInterval closed{s.pause_start, std::max(now, s.pause_start)};
  end_pause(s, now);
  set_take_phase(TakePhase::Recording);
  log()->info("[Coordinator] Recording resumed at {} ns (interval {:.3f}s, total paused {:.3f}s)", now,
              secs(closed.end - closed.start), secs(s.total_paused));
  return closed;
}

int rc_get_paused_interval_count() {
  State& s = state();
  std::lock_guard g(s.lock);
  return static_cast<int>(s.intervals.size());
}

PausedInterval rc_get_paused_interval(int index) {
  State& s = state();
  std::lock_guard g(s.lock);
  if (index < 0 || static_cast<std::size_t>(index) >= s.intervals.size()) return {};
  const auto& p = s.intervals[static_cast<std::size_t>(index)];
  return {p.start, p.start + p.duration};
}

std::vector<PausedInterval> rc_get_paused_intervals() {
  State& s = state();
  std::lock_guard g(s.lock);
  std::vector<PausedInterval> out;
  out.reserve(s.intervals.size());
  for (const auto& p : s.intervals) out.push_back({p.start, p.start + p.duration});
  return out;
}

FirstTimestamps rc_get_first_timestamps() {
  FirstTimestamps t;
  t.screen = sc_is_recording() ? sc_get_start_time_ns() : 0;
  t.webcam = avc_is_webcam_recording() ? avc_get_webcam_start_time_ns() : 0;
  t.mic = avc_is_microphone_recording() ? avc_get_microphone_start_time_ns() : 0;
  t.cursor = ir_is_polling() ? ir_get_start_time_ns() : 0;
  return t;
}

std::optional<std::string> rc_get_track_failure() {
  bool main_started = false, main_is_iphone = false, camera_started = false, mic_started = false;
  {
    State& s = state();
    std::lock_guard g(s.lock);
    main_started = s.main_started;
    main_is_iphone = s.main_is_iphone;
    camera_started = s.camera_started;
    mic_started = s.mic_started;
  }
  if (main_started && !main_is_iphone) {
    if (auto why = sc_get_end_cause()) return why;
  }
  if (camera_started) {
    if (auto why = avc_get_webcam_write_error()) return why;
  }
  if (mic_started) return avc_get_microphone_write_error();
  return std::nullopt;
}

}  // namespace quorvan::native_media::coordinator
