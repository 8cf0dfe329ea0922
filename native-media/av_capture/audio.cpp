// Audio blocks, the microphone's gap filler, and the level of a block.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "native-media/av_capture/internal.hpp"

namespace quorvan::native_media::av_capture {

namespace media = platform::media;

namespace {

SampleBuffer make_buffer(const media::AudioFormat& format, std::vector<std::uint8_t> bytes, std::int64_t frames,
                         media::MediaTime pts) {
  SampleBuffer b;
  b.samples.format = format;
  b.samples.buffers = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(
      std::vector<std::vector<std::uint8_t>>{std::move(bytes)});
  b.samples.frames = frames;
  b.samples.pts = pts;
  b.samples.duration = media::MediaTime::make(frames, static_cast<std::int32_t>(format.sample_rate));
  return b;
}

}  // namespace

std::optional<SampleBuffer> avc_sample_buffer_create(const AudioFormat& format, std::span<const std::uint8_t> data,
                                                     std::int64_t frames, Time pts) {
  if (format.sample_rate <= 0 || frames <= 0) return std::nullopt;
  return make_buffer(to_media(format), std::vector<std::uint8_t>(data.begin(), data.end()), frames, to_media(pts));
}

Time SampleBuffer::presentation_time() const { return to_avc(samples.pts); }
Time SampleBuffer::duration() const { return to_avc(samples.duration); }
std::int64_t SampleBuffer::frame_count() const { return samples.frames; }

std::span<const std::uint8_t> SampleBuffer::data(std::size_t index) const {
  if (index >= samples.buffer_count()) return {};
  return (*samples.buffers)[index];
}

void avc_audio_gap_filler_init(AudioGapFiller& filler, double threshold_ms) {
  filler.expected_next_pts = Time{0, 1, true};
  filler.active = true;
  filler.gaps_filled = 0;
  filler.threshold_ms = threshold_ms;
}

void avc_audio_gap_filler_reset(AudioGapFiller& filler) {
  filler.expected_next_pts = Time{};
  filler.active = false;
  filler.gaps_filled = 0;
}

std::optional<SampleBuffer> avc_create_silent_audio_buffer(const AudioFormat& format, Time start, Time duration) {
  if (format.sample_rate <= 0) return std::nullopt;
  media::MediaTime d = to_media(duration);
  if (!d.valid) return std::nullopt;
  if (d.seconds() > 1.0) d = media::MediaTime::make(d.timescale > 0 ? d.timescale : 1000, d.timescale > 0 ? d.timescale : 1000);
  const auto frames = static_cast<std::int64_t>(d.seconds() * format.sample_rate);
  if (frames <= 0) return std::nullopt;
  const std::uint32_t per_frame = format.bytes_per_frame ? format.bytes_per_frame : 4;
  const std::size_t bytes = static_cast<std::size_t>(frames) * per_frame;
  std::vector<std::uint8_t> zeros;
  try {
    zeros.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  media::AudioFormat f = to_media(format);
  if (f.non_interleaved && f.channels > 1) {
    // One zeroed buffer per channel.
    SampleBuffer b = make_buffer(f, {}, frames, to_media(start));
    std::vector<std::vector<std::uint8_t>> planes(f.channels, zeros);
    b.samples.buffers = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::move(planes));
    return b;
  }
  return make_buffer(f, std::move(zeros), frames, to_media(start));
}

int avc_check_and_fill_audio_gap(AudioGapFiller& filler, const AudioFormat& format, Time presentation_time,
                                 const SilenceSink& sink) {
  if (!filler.active || !filler.expected_next_pts.valid) return 0;
  const media::MediaTime expected = to_media(filler.expected_next_pts);
  const media::MediaTime t = to_media(presentation_time);
  if (!expected.valid || !t.valid) return 0;
  const double gap = (t - expected).seconds();
  const double gap_ms = gap * 1000.0;
  if (filler.threshold_ms >= gap_ms) {
    if (gap_ms < -10.0) log().warn("[AVCAudioUtils] Warning: Overlapping audio detected ({:.2f} ms)", gap_ms);
    return 0;
  }
  log().info("[AVCAudioUtils] Audio gap detected: {:.2f} ms at {:.3f}s", gap_ms, t.seconds());
  media::MediaTime cursor = expected;
  const std::int32_t timescale = cursor.timescale > 0 ? cursor.timescale : 1'000'000;
  double remaining = gap;
  int made = 0;
  // One block at a time: each is appended (the sink may wait for the writer) and dropped before the
  // next is made, so even an hour's pause never holds more than a second of silence.
  while (remaining > 0.0005) {
    const double chunk = std::min(1.0, remaining);
    const media::MediaTime chunk_duration = media::MediaTime::from_seconds(chunk, timescale);
    bool taken = false;
    {
      const std::optional<SampleBuffer> silence = avc_create_silent_audio_buffer(format, to_avc(cursor), to_avc(chunk_duration));
      if (!silence) {
        log().error("[AVCAudioUtils] Failed to create silence buffer for chunk {} ({:.3f}s at {:.3f}s)", made, chunk,
                    cursor.seconds());
        break;
      }
      taken = sink ? sink(*silence) : false;
    }
    if (!taken) {
      log().error("[AVCAudioUtils] Silence chunk {} could not be appended; the gap stays partly open", made);
      break;
    }
    ++made;
    cursor = cursor + chunk_duration;
    remaining -= chunk;
  }
  if (made == 0) return 0;
  ++filler.gaps_filled;
  if (made >= 2) log().info("[AVCAudioUtils] Gap bridged with {} chunk(s) of up to {:.3f}s each", made, 1.0);
  return made;
}

void avc_audio_gap_filler_update(AudioGapFiller& filler, const SampleBuffer* sample, Time presentation_time,
                                 Time duration) {
  const media::MediaTime t = to_media(presentation_time);
  const media::MediaTime d = to_media(duration);
  if (d.valid) {
    filler.expected_next_pts = to_avc(t + d);
    return;
  }
  if (sample && sample->samples.format.sample_rate > 0) {
    const auto rate = static_cast<std::int32_t>(sample->samples.format.sample_rate);
    filler.expected_next_pts = to_avc(t + media::MediaTime::make(sample->samples.frames, rate));
  }
}

float avc_mic_level_next(float level, const SampleBuffer* sample) {
  if (!sample || !sample->samples.format.valid()) return level;
  const auto& s = sample->samples;
  // Audio that comes in several buffers (one per channel) is not measured.
  if (s.buffer_count() != 1) return level;
  const auto& f = s.format;
  enum class Type { F32, S16, S32, None } type = Type::None;
  if (f.is_float && f.bits_per_channel == 32) type = Type::F32;
  else if (!f.is_float && f.bits_per_channel == 16) type = Type::S16;
  else if (!f.is_float && f.bits_per_channel == 32) type = Type::S32;
  if (type == Type::None) return level;
  const auto& bytes = (*s.buffers)[0];
  if (bytes.empty()) return level;
  double sum = 0;
  std::size_t count = 0;
  if (type == Type::F32) {
    count = bytes.size() / 4;
    for (std::size_t i = 0; i < count; ++i) {
      float v;
      std::memcpy(&v, bytes.data() + 4 * i, 4);
      sum += static_cast<double>(v) * v;
    }
  } else if (type == Type::S16) {
    count = bytes.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
      std::int16_t v;
      std::memcpy(&v, bytes.data() + 2 * i, 2);
      double x = v / 32768.0;
      sum += x * x;
    }
  } else {
    count = bytes.size() / 4;
    for (std::size_t i = 0; i < count; ++i) {
      std::int32_t v;
      std::memcpy(&v, bytes.data() + 4 * i, 4);
      double x = v / 2147483648.0;
      sum += x * x;
    }
  }
  if (count == 0) return level;
  const double rms = std::sqrt(sum / static_cast<double>(count));
  return static_cast<float>(0.6 * static_cast<double>(level) + 0.4 * std::min(rms, 1.0));
}

}  // namespace quorvan::native_media::av_capture
