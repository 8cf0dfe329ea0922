// Microphones through PulseAudio (or PipeWire's PulseAudio service): every source that is not the
// monitor of a sink. Each session has its own connection and main loop; the loop runs on a thread of
// the session's own and hands each block of samples to the caller's queue. Every wait on the server
// has a time limit, so a server that stops answering never hangs a caller.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/devices/devices.hpp"
#include "platform/system/clock.hpp"

namespace quorvan::platform::devices::pulse {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectLimit = std::chrono::seconds(3);

// A non-threaded main loop driven in slices, so that every wait can end at a deadline.
class Loop {
 public:
  Loop() : ml_(pa_mainloop_new()) {}
  ~Loop() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool connect(std::string& error) {
    if (!ml_) {
      error = "Cannot make the PulseAudio main loop";
      return false;
    }
    ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "Quorvan");
    if (!ctx_ || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error = fmt::format("Cannot reach the sound server: {}", ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "no context");
      return false;
    }
    bool ready = run_until(Clock::now() + kConnectLimit, [this] {
      auto s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      error = fmt::format("Cannot reach the sound server: {}", pa_strerror(pa_context_errno(ctx_)));
      return false;
    }
    return true;
  }

  // Runs the loop until `done` holds or the deadline passes; true when done.
  template <class F>
  bool run_until(Clock::time_point deadline, F done) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      if (pa_mainloop_prepare(ml_, static_cast<int>(std::min<long long>(left, 50'000))) < 0) return false;
      if (pa_mainloop_poll(ml_) < 0) return false;
      if (pa_mainloop_dispatch(ml_) < 0) return false;
    }
    return true;
  }

  // Waits for an operation to end (and unrefs it); false at the deadline.
  bool wait(pa_operation* op, Clock::time_point deadline) {
    if (!op) return false;
    bool done = run_until(deadline, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  pa_mainloop* ml() const { return ml_; }
  pa_context* ctx() const { return ctx_; }

 private:
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

struct SourceEntry {
  std::string name;
  std::string description;
  bool monitor = false;
  pa_sample_spec spec{};
};

struct Listing {
  std::vector<SourceEntry> sources;
  std::string default_source;
};

std::optional<Listing> list_sources() {
  Loop loop;
  std::string error;
  if (!loop.connect(error)) return std::nullopt;
  Listing listing;
  auto deadline = Clock::now() + kConnectLimit;
  auto* op = pa_context_get_source_info_list(
      loop.ctx(),
      [](pa_context*, const pa_source_info* i, int eol, void* user) {
        if (eol || !i) return;
        auto* l = static_cast<Listing*>(user);
        l->sources.push_back(SourceEntry{i->name ? i->name : "", i->description ? i->description : "",
                                         i->monitor_of_sink != PA_INVALID_INDEX, i->sample_spec});
      },
      &listing);
  if (!loop.wait(op, deadline)) return std::nullopt;
  op = pa_context_get_server_info(
      loop.ctx(),
      [](pa_context*, const pa_server_info* i, void* user) {
        if (i && i->default_source_name) static_cast<Listing*>(user)->default_source = i->default_source_name;
      },
      &listing);
  loop.wait(op, deadline);
  return listing;
}

Device to_device(const SourceEntry& s) {
  return Device{s.name, s.description.empty() ? s.name : s.description, DeviceKind::Microphone, "pulse", s.name};
}

// The device's own format when we can hand it on as it is; otherwise 32-bit floats.
pa_sample_format_t delivered_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_FLOAT32LE:
      return f;
    default:
      return PA_SAMPLE_FLOAT32LE;
  }
}

class PulseSession final : public CaptureSession {
 public:
  explicit PulseSession(AudioOutput output) : output_(std::move(output)) {}

  ~PulseSession() override {
    stop_running();
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  std::optional<OpenFailure> open(const SourceEntry& source) {
    std::string error;
    if (!loop_.connect(error)) return OpenFailure{OpenStep::Input, error};
    spec_ = source.spec;
    spec_.format = delivered_format(spec_.format);
    if (!pa_sample_spec_valid(&spec_)) return OpenFailure{OpenStep::AddInput, "The source's sample format is not valid"};
    format_.sample_rate = spec_.rate;
    format_.channels = spec_.channels;
    format_.is_float = spec_.format == PA_SAMPLE_FLOAT32LE;
    format_.bits_per_channel = spec_.format == PA_SAMPLE_S16LE ? 16 : 32;
    format_.non_interleaved = false;
    format_.bytes_per_frame = static_cast<std::uint32_t>(pa_frame_size(&spec_));

    stream_ = pa_stream_new(loop_.ctx(), "Quorvan capture", &spec_, nullptr);
    if (!stream_) return OpenFailure{OpenStep::AddOutput, pa_strerror(pa_context_errno(loop_.ctx()))};
    pa_stream_set_read_callback(stream_, &PulseSession::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec_));  // about 20 ms a block
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.name.c_str(), &attr, flags) < 0) {
      return OpenFailure{OpenStep::AddOutput, pa_strerror(pa_context_errno(loop_.ctx()))};
    }
    bool ready = loop_.run_until(Clock::now() + kConnectLimit, [this] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return OpenFailure{OpenStep::AddOutput, fmt::format("Cannot record from {}", source.name)};
    }
    return std::nullopt;
  }

  void start_running() override {
    if (running_.exchange(true)) return;
    loop_.wait(pa_stream_cork(stream_, 0, nullptr, nullptr), Clock::now() + kConnectLimit);
    thread_ = std::thread([this] {
      while (running_.load(std::memory_order_acquire)) {
        // While blocks wait for their time, the loop wakes often enough to hand each over when due.
        const int timeout_us = held_.empty() ? -1 : 2'000;
        if (pa_mainloop_prepare(loop_.ml(), timeout_us) < 0 || pa_mainloop_poll(loop_.ml()) < 0 ||
            pa_mainloop_dispatch(loop_.ml()) < 0) {
          lost("the sound server was lost (its main loop failed)");
          break;
        }
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(loop_.ctx()))) {
          lost(fmt::format("the sound server was lost ({})", pa_strerror(pa_context_errno(loop_.ctx()))));
          break;
        }
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
          lost("the microphone was removed");
          break;
        }
        release_due();
      }
    });
  }

  void stop_running() override {
    if (!running_.exchange(false)) return;
    pa_mainloop_wakeup(loop_.ml());
    if (thread_.joinable()) thread_.join();
    loop_.wait(pa_stream_cork(stream_, 1, nullptr, nullptr), Clock::now() + std::chrono::seconds(1));
  }

 private:
  // The server went away or dropped our stream while we record: the caller learns why, once.
  void lost(const std::string& why) {
    if (!running_.load(std::memory_order_acquire)) return;
    spdlog::debug("[Pulse] The recording stream ended: {}", why);
    if (output_.on_lost) output_.on_lost(why);
  }

  static void on_read(pa_stream* s, std::size_t, void* user) { static_cast<PulseSession*>(user)->read(s); }

  void read(pa_stream* s) {
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      const std::int64_t frames = static_cast<std::int64_t>(n / format_.bytes_per_frame);
      if (data && frames > 0) {
        deliver(data, frames);
      } else if (frames > 0) {
        counted_frames_ += frames;  // a hole in the stream: the next block's time moves on past it
      }
      pa_stream_drop(s);
    }
  }

  // Each block is timed by the stream's clock: its first sample was taken `latency` before now (the
  // server's timing information, the unread data included). Between blocks the times follow the
  // sample count, so blocks join without jitter, as long as the count stays within kDrift of that
  // clock: a count that falls behind (samples were lost, the source stalled) starts again at the
  // clock, and the writer bridges the hole with silence; samples the count has put ahead of the
  // clock (the device's clock runs fast) are dropped. A source that hands its samples over ahead of
  // time (a generator, which reports a negative latency) gets times in the future: such blocks are
  // held until their time comes, so that a pause or a stop meets them when they are due.
  void deliver(const void* data, std::int64_t frames) {
    const std::int64_t now = system::host_time_ns();
    const double rate = format_.sample_rate;
    const auto to_ns = [rate](std::int64_t n) { return static_cast<std::int64_t>(static_cast<double>(n) / rate * 1e9); };
    pa_usec_t latency = 0;
    int negative = 0;
    std::int64_t latency_ns = to_ns(frames);  // without timing information: the block was just taken
    if (pa_stream_get_latency(stream_, &latency, &negative) == 0) {
      latency_ns = static_cast<std::int64_t>(latency) * 1000 * (negative ? -1 : 1);
    }
    const std::int64_t measured = now - latency_ns;
    std::int64_t counted = anchor_ns_ + to_ns(counted_frames_);
    std::int64_t skip = 0;
    if (!anchored_ || counted < measured - kDrift) {
      if (anchored_) {
        spdlog::debug("[Pulse] {} ms of samples missing: the block starts at the stream's clock",
                      (measured - counted) / 1'000'000);
      }
      anchored_ = true;
      anchor_ns_ = measured;
      counted_frames_ = 0;
      counted = measured;
    } else if (counted > measured + kDrift) {
      skip = std::min<std::int64_t>(frames, std::llround(static_cast<double>(counted - measured) / 1e9 * rate));
      spdlog::debug("[Pulse] {} samples ahead of the stream's clock dropped", skip);
    }
    if (skip >= frames) return;
    const std::int64_t kept = frames - skip;
    const std::int64_t pts = counted;
    counted_frames_ += kept;
    if (pts > now + kMaxAhead) return;  // a clock this far ahead is not believed

    media::AudioSampleBuffer b;
    b.format = format_;
    const auto* bytes = static_cast<const std::uint8_t*>(data) + skip * format_.bytes_per_frame;
    b.buffers = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::vector<std::vector<std::uint8_t>>{
        std::vector<std::uint8_t>(bytes, bytes + kept * format_.bytes_per_frame)});
    b.frames = kept;
    b.pts = media::MediaTime::from_ns(pts);
    b.duration = media::MediaTime::make(kept, static_cast<std::int32_t>(spec_.rate));
    held_.push_back(std::move(b));
    release_due();
  }

  // Hands over the held blocks whose last sample's time has come (a block is whole only then: a pause
  // that begins within it still meets its later samples).
  void release_due() {
    const std::int64_t now = system::host_time_ns();
    while (!held_.empty() && (held_.front().pts + held_.front().duration).ns() <= now) {
      output_.queue->async([handler = output_.handler, b = std::move(held_.front())] { handler(b); });
      held_.pop_front();
    }
  }

  static constexpr std::int64_t kDrift = 10'000'000;        // ns the count may stray from the clock
  static constexpr std::int64_t kMaxAhead = 10'000'000'000;  // ns

  AudioOutput output_;
  Loop loop_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  media::AudioFormat format_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  // Touched only by the loop's thread.
  bool anchored_ = false;
  std::int64_t anchor_ns_ = 0;
  std::int64_t counted_frames_ = 0;
  std::deque<media::AudioSampleBuffer> held_;
};

}  // namespace

std::vector<Device> discover() {
  std::vector<Device> out;
  auto listing = list_sources();
  if (!listing) return out;
  for (const auto& s : listing->sources) {
    if (!s.monitor) out.push_back(to_device(s));  // a sink's monitor is not a microphone
  }
  return out;
}

std::optional<Device> default_device() {
  auto listing = list_sources();
  if (!listing) return std::nullopt;
  for (const auto& s : listing->sources) {
    if (s.name == listing->default_source && !s.monitor) return to_device(s);
  }
  return std::nullopt;
}

SessionResult open(const Device& device, AudioOutput output) {
  auto listing = list_sources();
  if (!listing) return std::unexpected(OpenFailure{OpenStep::Input, "Cannot reach the sound server"});
  const SourceEntry* source = nullptr;
  for (const auto& s : listing->sources) {
    if (s.name == device.address && !s.monitor) source = &s;
  }
  if (!source) return std::unexpected(OpenFailure{OpenStep::Input, fmt::format("No microphone {}", device.address)});
  auto session = std::make_unique<PulseSession>(std::move(output));
  if (auto failure = session->open(*source)) return std::unexpected(*failure);
  return session;
}

}  // namespace quorvan::platform::devices::pulse
