// Picture buffers and pixel copies shared by the capture backends.
#include "platform/capture/frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvan::platform::capture {

FramePool::FramePool(int limit) : limit_(std::max(1, limit)) {}

std::shared_ptr<media::PixelBuffer> FramePool::acquire(int width, int height) {
  std::unique_ptr<media::PixelBuffer> b;
  {
    std::lock_guard lock(mutex_);
    if (outstanding_ >= limit_) return nullptr;
    while (!free_.empty() && !b) {
      auto candidate = std::move(free_.back());
      free_.pop_back();
      if (candidate->width == width && candidate->height == height) b = std::move(candidate);
    }
    ++outstanding_;
  }
  if (!b) {
    b = std::make_unique<media::PixelBuffer>();
    b->width = width;
    b->height = height;
    b->stride = width * 4;
    b->pixels.resize(static_cast<std::size_t>(b->stride) * height);
  }
  auto self = shared_from_this();
  return std::shared_ptr<media::PixelBuffer>(b.release(), [self](media::PixelBuffer* p) { self->give_back(p); });
}

void FramePool::give_back(media::PixelBuffer* p) {
  std::unique_ptr<media::PixelBuffer> b(p);
  std::lock_guard lock(mutex_);
  --outstanding_;
  if (static_cast<int>(free_.size()) < limit_) free_.push_back(std::move(b));
}

FrameRect crop_in(const FrameRect& valid, const display::Rect& area, double sx, double sy) {
  if (area.empty() || valid.width <= 0 || valid.height <= 0) return {};
  int x0 = static_cast<int>(std::lround(area.x * sx));
  int y0 = static_cast<int>(std::lround(area.y * sy));
  int x1 = static_cast<int>(std::lround(area.max_x() * sx));
  int y1 = static_cast<int>(std::lround(area.max_y() * sy));
  x0 = std::clamp(x0, 0, valid.width);
  y0 = std::clamp(y0, 0, valid.height);
  x1 = std::clamp(x1, 0, valid.width);
  y1 = std::clamp(y1, 0, valid.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {valid.x + x0, valid.y + y0, x1 - x0, y1 - y0};
}

namespace {

// One pixel word (little-endian load of the four bytes) to BGRA with alpha 255.
template <PixelLayout L>
inline std::uint32_t to_bgra(std::uint32_t v) {
  if constexpr (L == PixelLayout::BGRX || L == PixelLayout::BGRA) {
    return v | 0xFF000000u;
  } else if constexpr (L == PixelLayout::RGBX || L == PixelLayout::RGBA) {
    return ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu) | 0xFF000000u;
  } else {  // XRGB: bytes X R G B
    const std::uint32_t r = (v >> 8) & 0xFF, g = (v >> 16) & 0xFF, b = (v >> 24) & 0xFF;
    return b | (g << 8) | (r << 16) | 0xFF000000u;
  }
}

// A plain loop over 32-bit words, so that the compiler vectorises it.
template <PixelLayout L>
void copy_rows(const SourceFrame& f, const FrameRect& a, media::PixelBuffer& out) {
  const std::size_t words = static_cast<std::size_t>(out.width);
  for (int y = 0; y < out.height; ++y) {
    const std::uint8_t* s = f.pixels + static_cast<std::size_t>(a.y + y) * f.stride + static_cast<std::size_t>(a.x) * 4;
    std::uint8_t* d = out.row(y);
    for (std::size_t i = 0; i < words; ++i) {
      std::uint32_t px;
      std::memcpy(&px, s + i * 4, 4);
      px = to_bgra<L>(px);
      std::memcpy(d + i * 4, &px, 4);
    }
  }
}

}  // namespace

bool copy_area(const SourceFrame& frame, const FrameRect& area, media::PixelBuffer& out) {
  if (!frame.pixels || frame.stride < frame.width * 4 || area.x < 0 || area.y < 0 || out.width > area.width ||
      out.height > area.height || area.x + area.width > frame.width || area.y + area.height > frame.height ||
      out.width <= 0 || out.height <= 0) {
    return false;
  }
  const std::size_t last = static_cast<std::size_t>(area.y + out.height - 1) * frame.stride +
                           static_cast<std::size_t>(area.x + out.width) * 4;
  if (last > frame.available) return false;
  switch (frame.layout) {
    case PixelLayout::BGRX:
    case PixelLayout::BGRA: copy_rows<PixelLayout::BGRX>(frame, area, out); return true;
    case PixelLayout::RGBX:
    case PixelLayout::RGBA: copy_rows<PixelLayout::RGBX>(frame, area, out); return true;
    case PixelLayout::XRGB: copy_rows<PixelLayout::XRGB>(frame, area, out); return true;
    case PixelLayout::Unknown: return false;
  }
  return false;
}

}  // namespace quorvan::platform::capture
