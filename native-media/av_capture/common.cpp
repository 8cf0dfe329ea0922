
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "native-media/av_capture/internal.hpp"
#include "platform/system/log.hpp"

namespace quorvan::native_media::av_capture {

namespace media = platform::media;

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = platform::system::module_logger(kLoggerName);
  return *logger;
}

media::MediaTime to_media(const Time& t) {
  if (!t.valid || t.timescale <= 0) return media::MediaTime::invalid();
  return media::MediaTime::make(t.value, t.timescale);
}

Time to_avc(const media::MediaTime& t) {
  if (!t.valid) return Time{};
  return Time{t.value, t.timescale, true};
}

media::AudioFormat to_media(const AudioFormat& f) {
  media::AudioFormat m;
  m.sample_rate = f.sample_rate;
  m.channels = f.channels;
  m.bits_per_channel = f.bits_per_channel;
  m.bytes_per_frame = f.bytes_per_frame;
  m.is_float = f.is_float;
  m.non_interleaved = f.non_interleaved;
  return m;
}

AudioFormat to_avc(const media::AudioFormat& f) {
  AudioFormat a;
  a.sample_rate = f.sample_rate;
  a.channels = f.channels;
  a.bits_per_channel = f.bits_per_channel;
  a.bytes_per_frame = f.bytes_per_frame;
  a.is_float = f.is_float;
  a.non_interleaved = f.non_interleaved;
  return a;
}

std::string cut_text(std::string_view text) { return std::string(text.substr(0, kMaxTextBytes)); }

std::optional<std::string> id_text(std::string_view id) {
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace quorvan::native_media::av_capture
