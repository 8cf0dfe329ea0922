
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

media::MediaTime to_media(const AvcTime& t) {
  if (!(t.flags & AVC_TIME_VALID) || t.timescale <= 0) return media::MediaTime::invalid();
  return media::MediaTime::make(t.value, t.timescale);
}

AvcTime to_avc(const media::MediaTime& t) {
  if (!t.valid) return AvcTime{0, 0, 0};
  return AvcTime{t.value, t.timescale, AVC_TIME_VALID};
}

media::AudioFormat to_media(const AvcAudioFormat& f) {
  media::AudioFormat m;
  m.sample_rate = f.sample_rate;
  m.channels = f.channels;
  m.bits_per_channel = f.bits_per_channel;
  m.bytes_per_frame = f.bytes_per_frame;
  m.is_float = (f.flags & AVC_AUDIO_FLOAT) != 0;
  m.non_interleaved = (f.flags & AVC_AUDIO_NON_INTERLEAVED) != 0;
  return m;
}

AvcAudioFormat to_avc(const media::AudioFormat& f) {
  AvcAudioFormat a{};
  a.sample_rate = f.sample_rate;
  a.channels = f.channels;
  a.bits_per_channel = f.bits_per_channel;
  a.bytes_per_frame = f.bytes_per_frame;
  a.flags = (f.is_float ? static_cast<std::uint32_t>(AVC_AUDIO_FLOAT) : 0u) |
            (f.non_interleaved ? static_cast<std::uint32_t>(AVC_AUDIO_NON_INTERLEAVED) : 0u);
  return a;
}

Error open_error(platform::devices::OpenStep step) {
  switch (step) {
    case platform::devices::OpenStep::Input:
      return Error::OpenFailed;
    case platform::devices::OpenStep::AddInput:
      return Error::InputRefused;
    case platform::devices::OpenStep::AddOutput:
      return Error::OutputRefused;
  }
  return Error::OpenFailed;
}

std::string cut_text(std::string_view text) { return std::string(text.substr(0, kMaxTextBytes)); }

std::optional<std::string> id_text(std::string_view id) {
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace quorvan::native_media::av_capture
