#pragma once
// Picture buffers and pixel copies shared by the capture backends: the stream's pool of buffers lent
// to its receivers, and the one copy of a source's pixels (any 32-bit layout) into a 32-bit BGRA
// buffer with an opaque alpha, cropped. Only the facility's own files (and its tests) include this.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/display/display.hpp"
#include "platform/media/samples.hpp"

namespace quorvan::platform::capture {

// Pixel buffers lent to the stream's receivers; a buffer comes back when its last holder lets go.
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  explicit FramePool(int limit);
  // None while every buffer is held.
  std::shared_ptr<media::PixelBuffer> acquire(int width, int height);

 private:
  void give_back(media::PixelBuffer* p);

  std::mutex mutex_;
  std::vector<std::unique_ptr<media::PixelBuffer>> free_;
  int outstanding_ = 0;
  const int limit_;
};

// Byte order of a 32-bit source pixel in memory; X is padding (made opaque).
enum class PixelLayout { BGRX, BGRA, RGBX, RGBA, XRGB, Unknown };

struct SourceFrame {
  const std::uint8_t* pixels = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
  PixelLayout layout = PixelLayout::BGRX;
  std::size_t available = 0;  // bytes readable from `pixels`
};

struct FrameRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The pixels of `area` (points of a display whose picture is `valid`, scaled by sx, sy pixels per
// point) inside `valid`; empty when they do not meet.
FrameRect crop_in(const FrameRect& valid, const display::Rect& area, double sx, double sy);

// Copies `area` of the frame into `out` (of out.width × out.height, at most the area's size) as
// BGRA with an opaque alpha; false when the frame's layout is unknown or its bytes do not hold it.
bool copy_area(const SourceFrame& frame, const FrameRect& area, media::PixelBuffer& out);

}  // namespace quorvan::platform::capture
