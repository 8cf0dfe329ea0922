// The camera, microphone and phone tracks: one capture session each, delivering on the track's own
// serial queue into one segmented asset writer.
//
// Gates and hand-offs: the recording flag is set last by a start and cleared first by a stop. A
// sample callback checks its gates and appends while holding the track's append lock, and the stop
// takes that lock after clearing the flag, so no append can follow the writer's input being marked
// finished and the writer is never finished while an append runs. The segment store's writes and its
// cleanup are kept apart by the store lock, so a writer that outlives a timed-out finish finds the
// store cleaned up instead of freed memory.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "native-media/av_capture/internal.hpp"
#include "native-media/pause/pause_flag.hpp"
#include "native-media/pause/pause_times.hpp"
#include "platform/media/asset_writer.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/serial_queue.hpp"

namespace quorvan::native_media::av_capture {

namespace media = platform::media;
namespace dev = platform::devices;
namespace sys = platform::system;
using pause::rc_is_paused;
using namespace std::chrono_literals;

// Hands the writer's segments to the track's segment store.
class SegmentWriterDelegate : public media::SegmentDelegate {
 public:
  SegmentWriterDelegate(const char* track_name, std::mutex& store_mutex) : track_(track_name), store_(store_mutex) {}
  // Non-owning; none until set.
  SegmentStore* segments = nullptr;

  void did_output_fragment(std::span<const std::uint8_t> data, const media::TrackReport& fragment) override {
    std::lock_guard lock(store_);
    if (!segments) return;
    avc_write_fragment(*segments, data,
                       {to_avc(fragment.earliest_presentation_time), to_avc(fragment.duration), fragment.sample_count},
                       track_);
  }

  void did_output_segment(std::span<const std::uint8_t> data, media::SegmentType type,
                          const media::SegmentReport* report) override {
    std::lock_guard lock(store_);
    if (!segments) return;
    std::vector<TrackReport> trs;
    if (report) {
      for (const auto& tr : report->track_reports) {
        trs.push_back({to_avc(tr.earliest_presentation_time), to_avc(tr.duration), tr.sample_count});
      }
    }
    avc_write_segment(*segments, data,
                      type == media::SegmentType::Initialization ? SegmentType::Initialization : SegmentType::Separable,
                      trs, track_);
  }

 private:
  const char* track_;
  std::mutex& store_;
};

class WebcamSegmentWriterDelegate final : public SegmentWriterDelegate {
 public:
  explicit WebcamSegmentWriterDelegate(std::mutex& m) : SegmentWriterDelegate("webcam", m) {}
};
class MicSegmentWriterDelegate final : public SegmentWriterDelegate {
 public:
  explicit MicSegmentWriterDelegate(std::mutex& m) : SegmentWriterDelegate("mic", m) {}
};
class IosSegmentWriterDelegate final : public SegmentWriterDelegate {
 public:
  explicit IosSegmentWriterDelegate(std::mutex& m) : SegmentWriterDelegate("iphone", m) {}
};

std::int64_t phone_bit_rate(int width, int height) {
  return std::clamp<std::int64_t>(4LL * width * height, 6'000'000, 24'000'000);
}

namespace {

// The camera's and the phone's segments are kept on disk fragment by fragment, at most this far
// apart (seconds), so that a crash loses little of them.
constexpr double kFragmentInterval = 0.2;
// The microphone's fragments are shorter: with the encoder's delay and the sound server's blocks on
// top, a sample is on disk within 0.2 s of its capture.
constexpr double kMicFragmentInterval = 0.1;

struct Track {
  explicit Track(const char* queue_label) : queue_label(queue_label) {}
  const char* queue_label;
  std::mutex control;  // one start or stop at a time
  std::atomic<bool> started{false};
  std::atomic<bool> recording{false};
  std::atomic<bool> warmed_up{false};
  std::atomic<std::int64_t> start_time_ns{0};
  std::atomic<std::int64_t> stored_samples{0};  // of the last recording, set by its stop
  // Why the last recording's store ended early (a failed write, a lost device), kept from its stop to
  // the next start; and why the device stopped delivering while it records (set by its session).
  std::mutex write_error_lock;
  std::string write_error;
  std::string lost;

  std::unique_ptr<dev::CaptureSession> session;  // released on the track's queue
  std::unique_ptr<SegmentWriterDelegate> delegate;
  SegmentStore segments;
  std::mutex store;

  // Under the append lock: the writer as the callbacks see it, and the first sample.
  std::mutex append;
  std::unique_ptr<media::AssetWriter> writer;
  bool first_sample_seen = false;
  media::MediaTime first_sample_time;

  sys::SerialQueue& queue() { return sys::named_queue(queue_label); }
};

Track& camera() {
  static Track t("com.quorvan.webcam");
  return t;
}

struct MicTrack : Track {
  MicTrack() : Track("com.quorvan.microphone") {}
  AudioGapFiller filler;  // under the append lock
  AudioFormat format;     // of the last block recorded, under the append lock
};
MicTrack& microphone() {
  static MicTrack t;
  return t;
}

// Called with the append lock held. Silence is waited for rather than dropped (the hole would stay
// open otherwise); a stop that began meanwhile ends the fill.
bool append_silence(MicTrack& t, const SampleBuffer& silence) {
  while (!t.writer->wait_until_ready(100ms)) {
    if (!t.recording.load() || t.writer->status() != media::WriterStatus::Writing) return false;
  }
  return t.writer->append_audio(silence.samples);
}

struct PhoneTrack : Track {
  PhoneTrack() : Track("com.quorvan.ios") {}
  std::atomic<bool> got_first_frame{false};
  std::atomic<std::int32_t> width{0}, height{0};
  std::atomic<std::int64_t> frame_count{0};
  std::mutex first_frame_mutex;
  std::shared_ptr<sys::Semaphore> first_frame;  // the start's waiter keeps its own reference
};
PhoneTrack& phone() {
  static PhoneTrack t;
  return t;
}


std::int64_t host_ns() { return sys::host_time_ns(); }

// Starts the writer's session at the first sample that passed the gates: the track's time counts from
// it. (The camera's and the microphone's writers are writing already, their "init.mp4" on disk from
// the track's start; the phone's starts here.)
void begin_at_first_sample(Track& t, const media::MediaTime& pts, bool capture_time = false) {
  t.first_sample_time = pts;
  t.first_sample_seen = true;
  // The microphone's blocks reach us a latency after they were taken; its first timestamp is the
  // first sample's own time on the host clock, so that its offset to the screen is the true one.
  t.start_time_ns.store(capture_time && pts.valid && pts.ns() > 0 ? pts.ns() : host_ns());
  if (t.writer->status() == media::WriterStatus::Unknown) t.writer->start_writing();
  t.writer->start_session(media::MediaTime::zero());
}

// ---- callbacks, each on its track's queue (a lost device on its session's thread) ----

void note_lost(Track& t, const std::string& why) {
  log().error("[AVCapture] {} lost: {}", t.queue_label, why);
  std::lock_guard lock(t.write_error_lock);
  if (t.lost.empty()) t.lost = why;
}

void camera_frame(const media::VideoFrame& f) {
  Track& t = camera();
  if (!t.warmed_up.load() && t.started.load()) {
    t.warmed_up.store(true);
    log().info("[AVCapture] Webcam warmed up - first frame received");
  }
  if (!f.image) return;
  // The bubble shows the camera also while paused and before the writer starts.
  offer_recording_frame(f.image);
  std::lock_guard lock(t.append);
  if (!t.recording.load() || !t.writer || rc_is_paused()) return;
  if (!t.first_sample_seen) {
    begin_at_first_sample(t, f.pts);
    log().info("[AVCapture] Webcam recording started at host time: {} ns", t.start_time_ns.load());
  }
  const auto track_time = f.pts - t.first_sample_time;
  if (t.writer->ready_for_more_media_data()) t.writer->append_pixel_buffer(f.image, track_time);
}

// The parts of a block that lie outside every pause, by the samples' own times: a microphone may hand
// its samples over a good while after it took them, when the pause flag says something else.
std::vector<media::AudioSampleBuffer> outside_pauses(const media::AudioSampleBuffer& s) {
  const bool sliceable = s.pts.valid && s.format.sample_rate > 0 && s.buffer_count() == 1 &&
                         (!s.format.non_interleaved || s.format.channels == 1) && s.format.bytes_per_frame > 0;
  if (!sliceable) {
    if (rc_is_paused()) return {};
    return {s};
  }
  const double rate = s.format.sample_rate;
  const std::int64_t a = s.pts.ns();
  const std::int64_t b = a + static_cast<std::int64_t>(static_cast<double>(s.frames) / rate * 1e9);
  const auto pauses = native_media::pause::pauses_since(a);
  if (pauses.empty()) return {s};
  auto frame_at = [&](std::int64_t ns) {
    return std::clamp<std::int64_t>(std::llround(static_cast<double>(ns - a) / 1e9 * rate), 0, s.frames);
  };
  std::vector<media::AudioSampleBuffer> out;
  auto keep = [&](std::int64_t from, std::int64_t to) {
    const std::int64_t f0 = frame_at(from), f1 = frame_at(to);
    if (f1 <= f0) return;
    const auto& bytes = (*s.buffers)[0];
    const std::size_t bpf = s.format.bytes_per_frame;
    if (static_cast<std::size_t>(f1) * bpf > bytes.size()) return;
    media::AudioSampleBuffer part = s;
    part.buffers = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::vector<std::vector<std::uint8_t>>{
        std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(f0 * bpf),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(f1 * bpf))});
    part.frames = f1 - f0;
    part.pts = s.pts + media::MediaTime::make(f0, static_cast<std::int32_t>(s.format.sample_rate));
    part.duration = media::MediaTime::make(f1 - f0, static_cast<std::int32_t>(s.format.sample_rate));
    out.push_back(std::move(part));
  };
  std::int64_t cursor = a;
  for (const auto& p : pauses) {
    if (p.start_ns >= b) break;
    if (p.start_ns > cursor) keep(cursor, p.start_ns);
    cursor = std::max(cursor, p.end_ns);
    if (cursor >= b) break;
  }
  if (cursor < b) keep(cursor, b);
  return out;
}

void record_microphone_block(MicTrack& t, const media::AudioSampleBuffer& s) {
  if (!t.first_sample_seen) {
    avc_audio_gap_filler_init(t.filler, 50.0);
    begin_at_first_sample(t, s.pts, true);
    log().info("[AVCapture] Microphone recording started at host time: {} ns", t.start_time_ns.load());
  }
  const auto track_time = s.pts - t.first_sample_time;
  t.format = to_avc(s.format);
  if (t.filler.active) {
    const AudioFormat format = to_avc(s.format);
    avc_check_and_fill_audio_gap(t.filler, format, to_avc(track_time),
                                 [&t](const SampleBuffer& silence) { return append_silence(t, silence); });
  }
  if (t.writer->ready_for_more_media_data()) {
    SampleBuffer copy{s};
    copy.samples.pts = track_time;
    if (t.writer->append_audio(copy.samples)) {
      const SampleBuffer original{s};
      avc_audio_gap_filler_update(t.filler, &original, to_avc(track_time), to_avc(s.duration));
    }
  }
}

void microphone_sample(const media::AudioSampleBuffer& s) {
  MicTrack& t = microphone();
  if (!t.warmed_up.load() && t.started.load()) {
    t.warmed_up.store(true);
    log().info("[AVCapture] Microphone warmed up - first sample received");
  }
  std::lock_guard lock(t.append);
  if (!t.recording.load() || !t.writer) return;
  for (const auto& part : outside_pauses(s)) record_microphone_block(t, part);
}

void phone_frame(const media::VideoFrame& f) {
  PhoneTrack& t = phone();
  if (!f.image) return;
  if (!t.got_first_frame.load()) {
    // The first frame tells the size; it is never recorded.
    t.width.store(f.image->width);
    t.height.store(f.image->height);
    t.got_first_frame.store(true);
    {
      std::lock_guard lock(t.first_frame_mutex);
      if (t.first_frame) t.first_frame->signal();
    }
    log().info("[AVCapture/iOS] First frame: {}x{}", f.image->width, f.image->height);
    return;
  }
  std::lock_guard lock(t.append);
  if (!t.recording.load() || !t.writer || rc_is_paused()) return;
  if (!t.first_sample_seen) {
    begin_at_first_sample(t, f.pts);
    log().info("[AVCapture/iOS] Recording started at host time: {} ns", t.start_time_ns.load());
  }
  const auto track_time = f.pts - t.first_sample_time;
  if (t.writer->ready_for_more_media_data() && t.writer->append_pixel_buffer(f.image, track_time)) {
    t.frame_count.fetch_add(1);
  }
}

// ---- start and stop ----

// Releases what a start made so far (on the track's queue, so no callback still uses it).
void release_capture(Track& t) {
  if (t.session) t.session->stop_running();
  t.queue().sync([&t] { t.session.reset(); });
  std::unique_ptr<media::AssetWriter> writer;
  {
    std::lock_guard lock(t.append);
    writer = std::move(t.writer);
  }
  writer.reset();
}

void cleanup_store(Track& t) {
  std::lock_guard lock(t.store);
  t.segments.close();
  if (t.delegate) t.delegate->segments = nullptr;
}

void log_exception(const char* prefix, const std::exception& e) {
  log().error("{} Exception: {} - {}", prefix, typeid(e).name(), e.what());
}

Status start_camera_or_mic(bool is_camera, std::string_view device_id, const std::filesystem::path& segments_dir) {
  Track& t = is_camera ? static_cast<Track&>(camera()) : static_cast<Track&>(microphone());
  std::lock_guard control(t.control);
  if (t.started.load() || t.recording.load()) return std::unexpected(Error::AlreadyRunning);
  if (segments_dir.empty()) return std::unexpected(Error::NoSegmentsDir);
  try {
    auto device = is_camera ? resolve_camera(device_id) : resolve_microphone(device_id);
    if (!device) return std::unexpected(Error::NoDevice);
    log().info(fmt::runtime(is_camera ? "[AVCapture/Immediate] Starting webcam with device: {}"
                                      : "[AVCapture/Immediate] Starting microphone with device: {}"),
               device->name);
    dev::SessionResult session;
    if (is_camera) {
      // The camera records at 1280 × 720 where it can, and late frames are dropped.
      session = dev::open_video_session(*device, {.width = 1280,
                                                  .height = 720,
                                                  .always_discard_late_frames = true,
                                                  .queue = &t.queue(),
                                                  .handler = &camera_frame,
                                                  .on_lost = [](const std::string& why) { note_lost(camera(), why); }});
    } else {
      session = dev::open_audio_session(
          *device, {.queue = &t.queue(), .handler = &microphone_sample, .on_lost = [](const std::string& why) {
                      note_lost(microphone(), why);
                    }});
    }
    if (!session) {
      log().error("[AVCapture/Immediate] {}", session.error().message);
      return std::unexpected(open_error<Error>(session.error().step));
    }
    t.session = std::move(*session);
    {
      std::lock_guard lock(t.write_error_lock);
      t.write_error.clear();
      t.lost.clear();
    }
    {
      std::lock_guard lock(t.store);
      t.segments.open(segments_dir);
      if (is_camera) t.delegate = std::make_unique<WebcamSegmentWriterDelegate>(t.store);
      else t.delegate = std::make_unique<MicSegmentWriterDelegate>(t.store);
      t.delegate->segments = &t.segments;
    }
    auto writer = media::AssetWriter::create(
        *t.delegate,
        {.preferred_segment_interval = 1.0, .fragment_interval = is_camera ? kFragmentInterval : kMicFragmentInterval});
    if (!writer) {
      release_capture(t);
      cleanup_store(t);
      return std::unexpected(Error::NoWriter);
    }
    bool added = is_camera ? writer->add_video_input({.width = 1280,
                                                      .height = 720,
                                                      .average_bit_rate = 2'500'000,
                                                      .expected_frame_rate = 30,
                                                      .max_key_frame_interval = 30,
                                                      .preset = "veryfast",
                                                      .profile = "high"})
                           : writer->add_audio_input({.sample_rate = 44100, .channels = 1, .bit_rate = 128'000});
    if (!added) {
      writer.reset();
      release_capture(t);
      cleanup_store(t);
      return std::unexpected(Error::WriterInputRefused);
    }
    // Writing from the start: "init.mp4" is on disk before the first sample, so a take killed early
    // keeps the track's first fragments.
    if (!writer->start_writing()) {
      log().error("[AVCapture/Immediate] The writer cannot start: {}", writer->error());
      writer.reset();
      release_capture(t);
      cleanup_store(t);
      return std::unexpected(Error::NoWriter);
    }
    {
      std::lock_guard lock(t.append);
      t.writer = std::move(writer);
      t.first_sample_seen = false;
    }
    t.start_time_ns.store(0);
    t.warmed_up.store(false);
    t.started.store(true);
    t.recording.store(true);
    t.session->start_running();
    log().info(is_camera ? "[AVCapture/Immediate] Webcam recording started immediately"
                         : "[AVCapture/Immediate] Microphone recording started immediately");
    return {};
  } catch (const std::exception& e) {
    log_exception("[AVCapture/Immediate]", e);
    release_capture(t);
    cleanup_store(t);
    t.started.store(false);
    t.recording.store(false);
    return std::unexpected(Error::Unexpected);
  }
}

struct StopTexts {
  const char* not_running;
  const char* stopping;
  const char* failed;
  const char* track_name;
};

// Stops a track; `stopped_log` writes the track's last line with the listed segment count.
bool stop_track(Track& t, const StopTexts& texts, const std::function<void(std::int64_t)>& stopped_log,
                const std::function<void()>& extra_reset,
                const std::function<void(std::int64_t)>& before_finish = nullptr) {
  const std::int64_t stop_ns = host_ns();
  std::lock_guard control(t.control);
  if (!t.started.load() && !t.recording.load()) {
    log().info("{}", texts.not_running);
    return false;
  }
  log().info("{}", texts.stopping);
  t.recording.store(false);
  if (t.session) t.session->stop_running();
  t.queue().sync([] {});  // callbacks queued before the stop run now and find the flag cleared
  media::AssetWriter* writer = nullptr;
  {
    std::lock_guard lock(t.append);  // waits for an append that passed its gates
    writer = t.writer.get();
    if (writer && before_finish && t.first_sample_seen && writer->status() == media::WriterStatus::Writing) {
      before_finish(stop_ns);
    }
  }
  if (writer && writer->status() == media::WriterStatus::Writing) {
    writer->mark_as_finished();
    auto done = sys::Semaphore::make();
    writer->finish_writing([done] { done->signal(); });
    if (!done->wait_for(5s)) log().error("{} (finishing took longer than 5 s)", texts.stopping);
    if (writer->status() == media::WriterStatus::Failed) log().error(fmt::runtime(texts.failed), writer->error());
  }
  avc_generate_playlist(t.segments, texts.track_name);
  t.stored_samples.store(t.segments.samples());
  {
    const std::string_view track = texts.track_name;
    const char* human = track == "webcam" ? "camera" : track == "mic" ? "microphone" : "phone";
    std::lock_guard lock(t.write_error_lock);
    if (auto why = t.segments.failed()) t.write_error = fmt::format("The {} recording stopped: {}", human, *why);
    else if (!t.lost.empty()) t.write_error = fmt::format("The {} recording stopped: {}", human, t.lost);
  }
  stopped_log(t.segments.count());
  t.queue().sync([&t] { t.session.reset(); });
  std::unique_ptr<media::AssetWriter> finished;
  {
    std::lock_guard lock(t.append);
    finished = std::move(t.writer);
  }
  cleanup_store(t);
  finished.reset();  // a writer still busy after a timed-out finish is cancelled here
  t.delegate.reset();
  if (extra_reset) extra_reset();
  t.started.store(false);
  t.warmed_up.store(false);
  return true;
}

PhoneStatus start_phone(std::string_view device_id, const std::filesystem::path& segments_dir) {
  PhoneTrack& t = phone();
  std::lock_guard control(t.control);
  if (t.started.load() || t.recording.load()) return std::unexpected(PhoneError::AlreadyRunning);
  if (segments_dir.empty()) return std::unexpected(PhoneError::NoSegmentsDir);
  try {
    avc_enable_ios_devices();
    auto device = resolve_phone(device_id);
    if (!device) {
      log().error("[AVCapture/iOS] No iOS device found - is an iPhone connected and trusted?");
      return std::unexpected(PhoneError::NoDevice);
    }
    log().info("[AVCapture/iOS] Starting capture with device: {}", device->name);
    // A phone's frames are all kept: none is dropped for being late.
    auto session = dev::open_video_session(
        *device, {.always_discard_late_frames = false, .queue = &t.queue(), .handler = &phone_frame});
    if (!session) {
      if (session.error().step == dev::OpenStep::Input) {
        log().error("[AVCapture/iOS] Failed to create input: {}", session.error().message);
      }
      return std::unexpected(open_error<PhoneError>(session.error().step));
    }
    t.session = std::move(*session);
    t.got_first_frame.store(false);
    {
      std::lock_guard lock(t.append);
      t.first_sample_seen = false;
    }
    t.start_time_ns.store(0);
    t.frame_count.store(0);
    t.width.store(0);
    t.height.store(0);
    auto first = sys::Semaphore::make();
    {
      std::lock_guard lock(t.first_frame_mutex);
      t.first_frame = first;
    }
    t.started.store(true);
    t.session->start_running();
    log().info("[AVCapture/iOS] Session started, waiting for first frame...");
    const bool got = first->wait_for(5s);
    {
      std::lock_guard lock(t.first_frame_mutex);
      t.first_frame.reset();
    }
    const int w = t.width.load(), h = t.height.load();
    if (!got || w < 1 || h < 1) {
      log().error("[AVCapture/iOS] Timed out waiting for first frame");
      release_capture(t);
      t.started.store(false);
      return std::unexpected(PhoneError::NoFirstFrame);
    }
    log().info("[AVCapture/iOS] First frame received ({}x{}), configuring writer", w, h);
    {
      std::lock_guard lock(t.store);
      t.segments.open(segments_dir);
      t.delegate = std::make_unique<IosSegmentWriterDelegate>(t.store);
      t.delegate->segments = &t.segments;
    }
    auto writer = media::AssetWriter::create(*t.delegate, {.preferred_segment_interval = 1.0, .fragment_interval = kFragmentInterval});
    if (!writer) {
      release_capture(t);
      t.started.store(false);
      cleanup_store(t);
      return std::unexpected(PhoneError::NoWriter);
    }
    const std::int64_t bit_rate = phone_bit_rate(w, h);
    if (!writer->add_video_input({.width = w,
                                  .height = h,
                                  .average_bit_rate = bit_rate,
                                  .max_key_frame_interval_duration = 1.0,
                                  .preset = "veryfast",
                                  .profile = "high"})) {
      log().error("[AVCapture/iOS] Cannot add video input to writer");
      writer.reset();
      release_capture(t);
      t.started.store(false);
      cleanup_store(t);
      return std::unexpected(PhoneError::WriterInputRefused);
    }
    {
      std::lock_guard lock(t.append);
      t.writer = std::move(writer);
    }
    t.recording.store(true);
    log().info("[AVCapture/iOS] iPhone capture recording (segments: {})", segments_dir.string());
    return {};
  } catch (const std::exception& e) {
    log_exception("[AVCapture/iOS]", e);
    release_capture(t);
    cleanup_store(t);
    t.started.store(false);
    t.recording.store(false);
    return std::unexpected(PhoneError::Unexpected);
  }
}

}  // namespace

Status avc_start_webcam_immediate(std::string_view device_id, const std::filesystem::path& segments_dir) {
  return start_camera_or_mic(true, device_id, segments_dir);
}

Status avc_start_mic_immediate(std::string_view device_id, const std::filesystem::path& segments_dir) {
  return start_camera_or_mic(false, device_id, segments_dir);
}

PhoneStatus avc_start_ios_immediate(std::string_view device_id, const std::filesystem::path& segments_dir) {
  return start_phone(device_id, segments_dir);
}

bool avc_stop_webcam() {
  return stop_track(camera(),
                    {"[AVCapture] Webcam not running", "[AVCapture] Stopping webcam...",
                     "[AVCapture] Webcam writer failed: {}", "webcam"},
                    [](std::int64_t n) { log().info("[AVCapture] Webcam stopped ({} segments)", n); }, nullptr);
}

bool avc_stop_microphone() {
  auto& t = microphone();
  return stop_track(
      t,
      {"[AVCapture] Microphone not running", "[AVCapture] Stopping microphone...",
       "[AVCapture] Microphone writer failed: {}", "mic"},
      [&t](std::int64_t n) {
        std::int64_t gaps;
        {
          std::lock_guard lock(t.append);
          gaps = t.filler.gaps_filled;
        }
        log().info("[AVCapture] Microphone stopped ({} segments, {} gaps filled)", n, gaps);
      },
      [&t] {
        std::lock_guard lock(t.append);
        avc_audio_gap_filler_reset(t.filler);
      },
      // Called with the append lock held. Samples taken before the stop that never arrived (a source
      // that hands its audio over late, in bursts) leave silence, so that the track lasts until the stop.
      [&t](std::int64_t stop_ns) {
        if (!t.filler.active) return;
        const auto end = media::MediaTime::from_ns(stop_ns) - t.first_sample_time;
        avc_check_and_fill_audio_gap(t.filler, t.format, to_avc(end), [&t](const SampleBuffer& silence) {
          if (!t.writer->wait_until_ready(1s) || !t.writer->append_audio(silence.samples)) return false;
          avc_audio_gap_filler_update(t.filler, &silence, silence.presentation_time(), silence.duration());
          return true;
        });
      });
}

bool avc_stop_ios() {
  auto& t = phone();
  return stop_track(t,
                    {"[AVCapture/iOS] Not running", "[AVCapture/iOS] Stopping iPhone capture...",
                     "[AVCapture/iOS] Writer failed: {}", "iphone"},
                    [&t](std::int64_t n) {
                      log().info("[AVCapture/iOS] Stopped ({} frames, {} segments)", t.frame_count.load(), n);
                    },
                    nullptr);
}

namespace {
// After the stop, what it kept; while the track records, a write of its store that failed or its
// writer's failure, as they happen.
std::optional<std::string> track_write_error(Track& t, const char* human) {
  {
    std::lock_guard lock(t.write_error_lock);
    if (!t.write_error.empty()) return t.write_error;
  }
  if (!t.recording.load()) return std::nullopt;
  std::optional<std::string> why;
  {
    std::lock_guard lock(t.write_error_lock);
    if (!t.lost.empty()) why = t.lost;
  }
  if (!why) {
    std::lock_guard lock(t.store);
    if (t.segments.is_open()) why = t.segments.failed();
  }
  if (!why) {
    std::lock_guard lock(t.append);
    if (t.writer && t.writer->status() == media::WriterStatus::Failed) why = t.writer->error();
  }
  if (!why) return std::nullopt;
  return fmt::format("The {} recording stopped: {}", human, *why);
}
}  // namespace

std::optional<std::string> avc_get_webcam_write_error() { return track_write_error(camera(), "camera"); }
std::optional<std::string> avc_get_microphone_write_error() { return track_write_error(microphone(), "microphone"); }

bool avc_is_webcam_recording() { return camera().recording.load(); }
bool avc_is_microphone_recording() { return microphone().recording.load(); }
bool avc_is_ios_recording() { return phone().recording.load(); }

std::int64_t avc_get_webcam_start_time_ns() { return camera().start_time_ns.load(); }
std::int64_t avc_get_webcam_frame_count() { return camera().stored_samples.load(); }
std::int64_t avc_get_microphone_start_time_ns() { return microphone().start_time_ns.load(); }
std::int64_t avc_get_ios_start_time_ns() { return phone().start_time_ns.load(); }

std::int64_t avc_get_ios_frame_count() { return phone().frame_count.load(); }
std::int32_t avc_get_ios_width() { return phone().width.load(); }
std::int32_t avc_get_ios_height() { return phone().height.load(); }

}  // namespace quorvan::native_media::av_capture
