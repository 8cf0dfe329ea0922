// The input recorder: cursor sampling on a thread of its own at the followed display's refresh rate,
// click and key records from the event tap, and the five files of the cursor directory at stop.
//
// The recording flag and the polling flag are atomics read on every path; one list lock guards the
// three lists and their counters (held while appending and while the event files are written).
// Starts and stops are serialised by a control lock that the sampling thread and the record paths
// never take, so a stop may join the sampling thread without waiting on anything that thread holds.
// Nothing here waits for the main thread: the cursor name comes from the sampling thread's own
// connection to the window server.
#include "native-media/input_recorder/input_recorder.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "native-media/input_recorder/cursor_table.hpp"
#include "native-media/input_recorder/private_files.hpp"
#include "native-media/input_recorder/records.hpp"
#include "native-media/pause/pause_flag.hpp"
#include "platform/display/display.hpp"
#include "platform/pointer/pointer.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/log.hpp"
#include "platform/system/utf8.hpp"

namespace quorvan::native_media::input_recorder {
using pause::rc_is_paused;

namespace {

namespace display = platform::display;

std::shared_ptr<spdlog::logger> log() {
  static const std::shared_ptr<spdlog::logger> logger = platform::system::module_logger("quorvan::native_media::input_recorder");
  return logger;
}

using Bounds = RecordingBounds;

std::int64_t unix_time_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Follows one display's refresh with a thread of its own.
class Sampler {
 public:
  Sampler(double refresh_hz, double main_height, Bounds bounds, std::int64_t start_ns,
          std::unique_ptr<platform::pointer::PointerWatcher> watcher)
      : period_(std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / refresh_hz))),
        main_height_(main_height),
        bounds_(bounds),
        start_ns_(start_ns),
        watcher_(std::move(watcher)) {}

  ~Sampler() { stop(); }

  void start() { thread_ = std::thread([this] { run(); }); }

  void stop() {
    {
      std::lock_guard g(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      tick();
      lock.lock();
      next += period_;
      const auto now = std::chrono::steady_clock::now();
      // A tick that came too late is not made up for: the next one follows the refresh again.
      if (next < now) next = now + period_ - ((now - next) % period_);
      wake_.wait_until(lock, next, [this] { return stopping_; });
    }
  }

  void tick();

  std::chrono::nanoseconds period_;
  double main_height_;
  Bounds bounds_;
  std::int64_t start_ns_;
  std::unique_ptr<platform::pointer::PointerWatcher> watcher_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Touched only by the sampling thread (and by the constructor before it runs).
  double last_x_ = -10000;
  double last_y_ = -10000;
  std::optional<std::string_view> last_cursor_id_;  // points into the static cursor table
  int diagnostic_lines_ = 0;
};

struct Recorder {
  std::mutex control;  // serialises start, stop and the polling calls
  std::string output_dir;
  std::atomic<bool> recording{false};

  std::mutex list_lock;
  bool lists_exist = false;
  std::vector<MouseMoveRecord> moves;
  std::vector<MouseClickRecord> clicks;
  std::vector<KeystrokeRecord> keys;
  std::int64_t move_count = 0, click_count = 0, key_count = 0;

  // The journal: the records of each list appended to "<list>.journal" beside the final files (one
  // JSON object a line, synced) at most a quarter of a second after they are made, so that a crash
  // keeps them; recovery turns the journals into the files the stop would have written. Guarded by
  // journal_lock (taken before list_lock); the counts say how many of each list are in it.
  std::mutex journal_lock;
  int journal_fds[3] = {-1, -1, -1};
  std::size_t journaled[3] = {0, 0, 0};
  std::int64_t last_journal_ns = 0;

  std::unique_ptr<Sampler> sampler;
  std::atomic<bool> polling{false};
  Bounds bounds;
  std::atomic<std::int64_t> polling_start_ns{0};
};

Recorder& recorder() {
  static Recorder* r = new Recorder();  // lives until the process ends; never destroyed under a running thread
  return *r;
}

bool paused() { return rc_is_paused(); }

// Appends a record to its list under the list lock; false when the stop has taken the lists.
template <class R>
bool append(Recorder& r, std::vector<R> Recorder::*list, std::int64_t Recorder::*count, R record) {
  std::lock_guard g(r.list_lock);
  if (!r.lists_exist) return false;
  (r.*list).push_back(std::move(record));
  ++(r.*count);
  return true;
}

void flush_journal(Recorder& r, bool now);

void Sampler::tick() {
  Recorder& r = recorder();
  if (!r.recording.load(std::memory_order_acquire)) return;
  flush_journal(r, false);
  if (paused()) return;
  // On Wayland the watcher knows the position from the recorded stream; elsewhere the display does.
  std::optional<display::Point> pos = watcher_->position();
  if (!pos) {
    auto asked = display::cursor_position();
    if (!asked) return;
    pos = *asked;
  }
  const double px = pos->x;
  const double py = main_height_ - pos->y;  // into the bottom-left-origin system
  if (diagnostic_lines_ < 10) {
    ++diagnostic_lines_;
    log()->debug("[InputRecorder] DEBUG cursor=({:.0f}, {:.0f}) bounds=({:.0f}, {:.0f}, {:.0f}, {:.0f})", px, py,
                 bounds_.x, bounds_.y, bounds_.width, bounds_.height);
  }
  const std::string_view cursor_id = cursor_id_for_name(watcher_->current_cursor_name());
  const std::int64_t elapsed_ns = platform::system::host_time_ns() - start_ns_;
  const std::int64_t unix_ms = unix_time_ms_now();
  const bool moved = std::fabs(px - last_x_) > 0.5 || std::fabs(py - last_y_) > 0.5;
  const bool changed = !last_cursor_id_ || *last_cursor_id_ != cursor_id;
  if (!moved && !changed) return;
  const auto buttons = watcher_->buttons();
  MouseMoveRecord m;
  if (buttons && buttons->left) {
    m.type = "mouseDragged";
    m.button = "left";
  }
  m.x = px;
  m.y = py;
  m.cursor_id = std::string(cursor_id);
  m.process_time_ms = static_cast<double>(elapsed_ns) / 1e6;
  m.unix_time_ms = unix_ms;
  if (!append(r, &Recorder::moves, &Recorder::move_count, std::move(m))) return;
  last_x_ = px;
  last_y_ = py;
  last_cursor_id_ = cursor_id;
}

// The event files are compact arrays of their records, the bounds one pretty object.
template <class R>
std::string list_json(const std::vector<R>& records) {
  return json::to_compact(records);
}

// A text of a record as the files hold it: what is not valid UTF-8 is replaced by U+FFFD.
std::string file_text(std::string_view s) { return platform::system::lossy_utf8(s); }

constexpr const char* kJournalNames[3] = {"mousemoves.journal", "mouseclicks.journal", "keystrokes.journal"};
constexpr std::int64_t kJournalIntervalNs = 250'000'000;

// The elements of a compact JSON array as lines ("[a,b]" gives "a\nb\n"); the writers put no line
// break inside an element.
std::string array_as_lines(const std::string& array) {
  if (array.size() < 2) return {};
  std::string body = array.substr(1, array.size() - 2);
  if (body.empty()) return {};
  // Elements are objects: split at "},{" outside strings.
  std::string out;
  bool in_string = false, escaped = false;
  int depth = 0;
  for (char c : body) {
    out += c;
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') --depth;
    else if (c == ',' && depth == 0) out.back() = '\n';
  }
  out += '\n';
  return out;
}

void open_journal(Recorder& r) {
  std::lock_guard g(r.journal_lock);
  for (int i = 0; i < 3; ++i) {
    if (r.journal_fds[i] >= 0) ::close(r.journal_fds[i]);
    const std::string path = r.output_dir + "/" + kJournalNames[i];
    r.journal_fds[i] = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (r.journal_fds[i] >= 0) ::fchmod(r.journal_fds[i], 0600);
    r.journaled[i] = 0;
  }
  r.last_journal_ns = quorvan::platform::system::host_time_ns();
}

// Appends what was recorded since the last flush; at most every quarter of a second unless `now`.
void flush_journal(Recorder& r, bool now) {
  std::lock_guard g(r.journal_lock);
  const std::int64_t t = quorvan::platform::system::host_time_ns();
  if (!now && t - r.last_journal_ns < kJournalIntervalNs) return;
  r.last_journal_ns = t;
  std::string text[3];
  {
    std::lock_guard l(r.list_lock);
    if (!r.lists_exist) return;
    if (r.moves.size() > r.journaled[0]) {
      text[0] = array_as_lines(list_json<MouseMoveRecord>({r.moves.begin() + static_cast<std::ptrdiff_t>(r.journaled[0]), r.moves.end()}));
      r.journaled[0] = r.moves.size();
    }
    if (r.clicks.size() > r.journaled[1]) {
      text[1] = array_as_lines(list_json<MouseClickRecord>({r.clicks.begin() + static_cast<std::ptrdiff_t>(r.journaled[1]), r.clicks.end()}));
      r.journaled[1] = r.clicks.size();
    }
    if (r.keys.size() > r.journaled[2]) {
      text[2] = array_as_lines(list_json<KeystrokeRecord>({r.keys.begin() + static_cast<std::ptrdiff_t>(r.journaled[2]), r.keys.end()}));
      r.journaled[2] = r.keys.size();
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (text[i].empty() || r.journal_fds[i] < 0) continue;
    std::size_t done = 0;
    while (done < text[i].size()) {
      const ssize_t n = ::write(r.journal_fds[i], text[i].data() + done, text[i].size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fdatasync(r.journal_fds[i]);
  }
}

// Closes the journals; once the stop wrote the final files they are removed.
void close_journal(Recorder& r, bool remove) {
  std::lock_guard g(r.journal_lock);
  for (int i = 0; i < 3; ++i) {
    if (r.journal_fds[i] >= 0) ::close(r.journal_fds[i]);
    r.journal_fds[i] = -1;
    if (remove) ::unlink((r.output_dir + "/" + kJournalNames[i]).c_str());
  }
}

// One list as one file; a failed write is not reported (an older file of the name stays).
bool write_json_array(const std::string& dir, std::string_view file, const std::string& text, std::size_t count) {
  if (text.empty()) {
    log()->error("[InputRecorder] Failed to serialize {}: no data", file);
    return false;
  }
  if (auto err = write_private_file(dir, file, text); !err.empty()) {
    log()->debug("[InputRecorder] Could not write {}: {}", file, err);
    return false;
  }
  log()->info("[InputRecorder] Wrote {} events to {}", count, file);
  return true;
}

// A text that is none or holds a NUL byte gives the fallback.
std::string text_or(std::optional<std::string_view> s, std::string_view fallback) {
  if (!s || s->find('\0') != std::string_view::npos) return std::string(fallback);
  return std::string(*s);
}

// The entries of "cursors.json": the table's kinds that the shipped catalogue has a picture of, once
// each, in table order.
std::vector<CursorMetadataEntry> cursor_metadata() {
  std::vector<CursorMetadataEntry> out;
  const auto catalog = shipped_cursor_catalog();
  for (const auto& row : kCursorTable) {
    if (std::any_of(out.begin(), out.end(), [&](const CursorMetadataEntry& e) { return e.id == row.id; })) continue;
    const CatalogEntry* e = nullptr;
    for (const auto& c : catalog) {
      if (c.id == row.id) {
        e = &c;
        break;
      }
    }
    // A kind without a shipped image is one this system does not provide.
    if (!e || e->width <= 0 || e->height <= 0) continue;
    out.push_back({std::string(row.id), {e->hot_spot_x, e->hot_spot_y}, {e->width, e->height}, true});
    log()->debug("[InputRecorder] Cursor '{}': bitmap={}x{} scale={:.1f} -> points={}x{} hotspot=({},{})", row.id,
                 0, 0, 1.0, e->width, e->height, e->hot_spot_x, e->hot_spot_y);
  }
  return out;
}

}  // namespace


Status ir_start_recording(const std::filesystem::path& output_dir) {
  Recorder& r = recorder();
  std::lock_guard control(r.control);
  if (r.recording.load()) {
    log()->warn("[InputRecorder] Already recording");
    return std::unexpected(Error::AlreadyRunning);
  }
  if (output_dir.empty()) {
    log()->error("[InputRecorder] No output directory provided");
    return std::unexpected(Error::NoDirectory);
  }
  r.output_dir = output_dir.string();
  if (auto err = make_private_dir(r.output_dir); !err.empty()) {
    log()->error("[InputRecorder] Failed to create directory: {}", err);
    return std::unexpected(Error::DirectoryFailed);
  }
  make_private_dir(r.output_dir + "/cursors");  // kept empty; a failure does not matter
  {
    std::lock_guard g(r.list_lock);
    r.moves.clear();
    r.clicks.clear();
    r.keys.clear();
    r.move_count = r.click_count = r.key_count = 0;
    r.lists_exist = true;
  }
  open_journal(r);
  // The cursor kinds are known from the start; the stop writes them again.
  ir_save_cursor_metadata(r.output_dir);
  r.recording.store(true, std::memory_order_release);
  log()->info("[InputRecorder] Started recording to: {}", r.output_dir);
  return {};
}

bool ir_stop_recording() {
  Recorder& r = recorder();
  std::lock_guard control(r.control);
  if (!r.recording.load()) {
    log()->warn("[InputRecorder] Not recording");
    return false;
  }
  // Cleared before the list lock is taken: a record that passed the flag finds no list under the lock.
  r.recording.store(false, std::memory_order_release);
  std::int64_t moves = 0, clicks = 0, keys = 0;
  // The final files follow at once: the journal is not brought up to date first (that would only
  // delay the stop of the tracks after this one).
  bool all_written = true;
  {
    std::lock_guard g(r.list_lock);
    if (r.lists_exist) {
      all_written &= write_json_array(r.output_dir, "mousemoves.json", list_json(r.moves), r.moves.size());
      all_written &= write_json_array(r.output_dir, "mouseclicks.json", list_json(r.clicks), r.clicks.size());
      all_written &= write_json_array(r.output_dir, "keystrokes.json", list_json(r.keys), r.keys.size());
    }
    r.moves = {};
    r.clicks = {};
    r.keys = {};
    r.lists_exist = false;
    moves = r.move_count;
    clicks = r.click_count;
    keys = r.key_count;
  }
  const Bounds b = r.bounds;
  if (auto err = write_private_file(r.output_dir, "recording_bounds.json", json::to_pretty(b)); err.empty()) {
    log()->info("[InputRecorder] Saved recording bounds: ({:.0f}, {:.0f}) {:.0f}x{:.0f}", b.x, b.y, b.width, b.height);
  } else {
    log()->error("[InputRecorder] Error saving recording bounds: {}", err);
  }
  // A list whose file could not be written stays in its journal for recovery.
  close_journal(r, all_written);
  log()->info("[InputRecorder] Stopped recording. Stats: {} moves, {} clicks, {} keystrokes", moves, clicks, keys);
  if (!r.output_dir.empty()) ir_save_cursor_metadata(r.output_dir);
  return true;
}

bool ir_is_recording() { return recorder().recording.load(std::memory_order_acquire); }

Status ir_start_polling(std::uint32_t display_id, double x, double y, double width, double height) {
  Recorder& r = recorder();
  std::lock_guard control(r.control);
  if (r.sampler) {
    log()->warn("[InputRecorder] Display link already running");
    return std::unexpected(Error::AlreadyRunning);
  }
  if (!r.recording.load()) {
    log()->warn("[InputRecorder] Must start recording before polling");
    return std::unexpected(Error::NotRecording);
  }
  r.bounds = {x, y, width, height};
  log()->info("[InputRecorder] Starting polling with bounds: origin=({:.0f}, {:.0f}) size=({:.0f} x {:.0f})", x, y,
              width, height);
  // Known now and needed to place the samples: on disk at once (the stop writes it again).
  if (auto err = write_private_file(r.output_dir, "recording_bounds.json", json::to_pretty(r.bounds)); !err.empty()) {
    log()->debug("[InputRecorder] Could not write recording_bounds.json yet: {}", err);
  }
  const std::int64_t start_ns = quorvan::platform::system::host_time_ns();
  r.polling_start_ns.store(start_ns);

  auto displays = quorvan::platform::display::list_displays();
  if (!displays || displays->empty()) {
    log()->error("[InputRecorder] Failed to create display link: {}", -1);
    return std::unexpected(Error::CannotFollow);
  }
  const auto main = quorvan::platform::display::main_display(*displays);
  log()->info("[InputRecorder] Screen configuration:");
  for (const auto& d : *displays) {
    const double bl_y = main->bounds.height - d.bounds.y - d.bounds.height;
    log()->info("[InputRecorder]   {}: frame=({:.0f}, {:.0f}, {:.0f} x {:.0f}) visible=({:.0f}, {:.0f}, {:.0f} x {:.0f})",
                d.name, d.bounds.x, bl_y, d.bounds.width, d.bounds.height, d.bounds.x, bl_y, d.bounds.width,
                d.bounds.height);
  }
  log()->info("[InputRecorder] Main display ID: {}", main->id);
  const quorvan::platform::display::Display* followed = nullptr;
  for (const auto& d : *displays) {
    if (display_id == 0 ? d.id == main->id : d.id == display_id) followed = &d;
  }
  if (!followed) {
    log()->error("[InputRecorder] Failed to create display link: {}", -2);
    return std::unexpected(Error::CannotFollow);
  }
  auto watcher = quorvan::platform::pointer::PointerWatcher::open();
  if (!watcher) {
    log()->error("[InputRecorder] Failed to set display link callback: {}", -1);
    return std::unexpected(Error::NoPointer);
  }
  const double hz = followed->refresh_hz > 1 ? followed->refresh_hz : 60.0;
  auto sampler = std::make_unique<Sampler>(hz, main->bounds.height, r.bounds, start_ns, std::move(watcher));
  try {
    sampler->start();
  } catch (const std::system_error& e) {
    log()->error("[InputRecorder] Failed to start display link: {}", e.code().value());
    return std::unexpected(Error::SamplerFailed);
  }
  r.sampler = std::move(sampler);
  r.polling.store(true);
  log()->info("[InputRecorder] Started CVDisplayLink polling at {:.1f} Hz for display {}", hz, display_id);
  log()->info("[InputRecorder] Screen bounds: ({:.0f}, {:.0f}) {:.0f}x{:.0f}", followed->bounds.x,
              main->bounds.height - followed->bounds.y - followed->bounds.height, followed->bounds.width,
              followed->bounds.height);
  return {};
}

void ir_stop_polling() {
  Recorder& r = recorder();
  std::lock_guard control(r.control);
  if (!r.sampler) return;
  r.polling.store(false);
  r.sampler->stop();
  r.sampler.reset();
  std::int64_t moves;
  {
    std::lock_guard g(r.list_lock);
    moves = r.move_count;
  }
  log()->info("[InputRecorder] Stopped CVDisplayLink polling. Total moves recorded: {}", moves);
}

bool ir_is_polling() { return recorder().polling.load(); }

std::int64_t ir_get_start_time_ns() { return recorder().polling_start_ns.load(); }

void ir_record_mouse_click(std::optional<std::string_view> button, std::optional<std::string_view> type, double x,
                           double y, double process_time_ms, std::int64_t unix_time_ms) {
  Recorder& r = recorder();
  if (!r.recording.load(std::memory_order_acquire) || paused()) return;
  append(r, &Recorder::clicks, &Recorder::click_count,
         MouseClickRecord{.type = file_text(text_or(type, "mouseDown")),
                          .x = x,
                          .y = y,
                          .button = file_text(text_or(button, "left")),
                          .process_time_ms = process_time_ms,
                          .unix_time_ms = unix_time_ms});
}

void ir_record_keystroke_v2(std::optional<std::string_view> character, std::optional<std::string_view> type,
                            bool is_a_repeat, double process_time_ms, std::int64_t unix_time_ms, bool command,
                            bool control, bool option, bool shift) {
  Recorder& r = recorder();
  if (!r.recording.load(std::memory_order_acquire) || paused()) return;
  append(r, &Recorder::keys, &Recorder::key_count,
         KeystrokeRecord{.type = file_text(text_or(type, "keyDown")),
                         .character = file_text(text_or(character, "")),
                         .process_time_ms = process_time_ms,
                         .unix_time_ms = unix_time_ms,
                         .active_modifiers = {command, control, option, shift},
                         .is_a_repeat = is_a_repeat});
}

void ir_save_cursor_metadata(const std::filesystem::path& dir) {
  if (dir.empty()) {
    log()->warn("[InputRecorder] ir_save_cursor_metadata: no output dir");
    return;
  }
  const auto entries = cursor_metadata();
  const std::string text = json::to_pretty(entries);
  const std::string d = dir.string();
  if (auto err = write_private_file(d, "cursors.json", text); !err.empty()) {
    log()->debug("[InputRecorder] Could not write cursors.json: {}", err);
    return;
  }
  log()->info("[InputRecorder] Saved cursor metadata: {} cursors to {}", entries.size(), d + "/cursors.json");
}

}  // namespace quorvan::native_media::input_recorder
