#include "platform/media/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace quorvan::platform::media {

namespace {
struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;
}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg(const PixelBuffer& image, double quality) {
  if (image.width <= 0 || image.height <= 0 || image.pixels.empty() ||
      image.pixels.size() < static_cast<std::size_t>(image.stride) * image.height) {
    return std::nullopt;
  }
  TjHandle tj(tjInitCompress());
  if (!tj) return std::nullopt;
  int q = std::clamp(static_cast<int>(std::lround(quality * 100.0)), 1, 100);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj.get(), image.pixels.data(), image.width, image.stride, image.height, TJPF_BGRA, &out,
                       &size, TJSAMP_420, q, TJFLAG_FASTDCT);
  if (rc != 0 || !out) {
    if (out) tjFree(out);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  return bytes;
}

std::optional<PixelBuffer> decode_jpeg(const std::uint8_t* data, std::size_t size) {
  if (!data || size == 0) return std::nullopt;
  TjHandle tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data, static_cast<unsigned long>(size), &w, &h, &subsamp, &colorspace) != 0) {
    return std::nullopt;
  }
  if (w <= 0 || h <= 0) return std::nullopt;
  PixelBuffer img;
  img.width = w;
  img.height = h;
  img.stride = w * 4;
  img.pixels.resize(static_cast<std::size_t>(img.stride) * h);
  if (tjDecompress2(tj.get(), data, static_cast<unsigned long>(size), img.pixels.data(), w, img.stride, h, TJPF_BGRA,
                    0) != 0) {
    return std::nullopt;
  }
  return img;
}

}  // namespace quorvan::platform::media
