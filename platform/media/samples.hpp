#pragma once
// What capture hands to the writers: 32-bit BGRA pictures and blocks of PCM audio, each with its
// presentation time.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/media_time.hpp"

namespace quorvan::platform::media {

// A picture in 32-bit BGRA (byte order B, G, R, A; alpha premultiplied, 255 for camera frames).
struct PixelBuffer {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row, at least 4 × width
  std::vector<std::uint8_t> pixels;

  static std::shared_ptr<PixelBuffer> make(int width, int height) {
    auto p = std::make_shared<PixelBuffer>();
    p->width = width;
    p->height = height;
    p->stride = width * 4;
    p->pixels.assign(static_cast<std::size_t>(p->stride) * height, 0);
    return p;
  }
  std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * stride; }
  const std::uint8_t* row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * stride; }
};

struct VideoFrame {
  std::shared_ptr<const PixelBuffer> image;  // never null for a delivered frame
  MediaTime pts;                             // host-clock time of the capture
};

// The layout of PCM audio, in the manner of a stream description.
struct AudioFormat {
  double sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits_per_channel = 0;
  bool is_float = false;         // clear: signed integers
  bool non_interleaved = false;  // set: one buffer per channel
  // Bytes of one frame in one buffer (all channels when interleaved, one channel otherwise); 0 when unknown.
  std::uint32_t bytes_per_frame = 0;

  static AudioFormat interleaved(double rate, std::uint32_t channels, std::uint32_t bits, bool is_float) {
    return {rate, channels, bits, is_float, false, channels * bits / 8};
  }
  bool valid() const { return sample_rate > 0 && channels > 0 && bits_per_channel > 0; }
};

// A block of audio frames. The data is shared: a copy with other timing costs no sample copy.
struct AudioSampleBuffer {
  AudioFormat format;
  std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> buffers;  // one, or one per channel
  std::int64_t frames = 0;
  MediaTime pts;
  MediaTime duration;  // of the whole block: frames / sample rate

  std::size_t buffer_count() const { return buffers ? buffers->size() : 0; }
};

}  // namespace quorvan::platform::media
