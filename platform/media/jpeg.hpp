#pragma once
// JPEG encoding of BGRA pictures (the webcam bubble's frames).
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media/samples.hpp"

namespace quorvan::platform::media {

// Encodes the picture at `quality` (0..1, as a compression factor: 0.7 is the preview's); none when the
// picture is empty or the encoder fails.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const PixelBuffer& image, double quality);

// Decodes a JPEG into BGRA; none when the data is not a JPEG it can read.
std::optional<PixelBuffer> decode_jpeg(const std::uint8_t* data, std::size_t size);

}  // namespace quorvan::platform::media
