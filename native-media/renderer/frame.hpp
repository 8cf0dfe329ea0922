#pragma once
// Pixel buffers handed to and from the renderer: 8-bit RGBA, rows top first, `stride` bytes apart
// (at least width × 4). The views do not own their pixels; MrFrameBuffer does.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvan::native_media::renderer {

struct MrFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  const std::uint8_t* pixels = nullptr;

  bool empty() const { return width == 0 || height == 0 || pixels == nullptr; }
  const std::uint8_t* row(std::uint32_t y) const { return pixels + y * stride; }
};

struct MrOutputFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::uint8_t* pixels = nullptr;

  bool empty() const { return width == 0 || height == 0 || pixels == nullptr; }
  std::uint8_t* row(std::uint32_t y) const { return pixels + y * stride; }
  operator MrFrame() const { return {width, height, stride, pixels}; }
};

// An owned, tightly packed RGBA8 picture.
class MrFrameBuffer {
 public:
  MrFrameBuffer() = default;
  MrFrameBuffer(std::uint32_t width, std::uint32_t height)
      : width_(width), height_(height), pixels_(std::size_t(width) * height * 4) {}

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t stride() const { return std::size_t(width_) * 4; }
  std::uint8_t* data() { return pixels_.data(); }
  const std::uint8_t* data() const { return pixels_.data(); }
  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return pixels_.data() + (std::size_t(y) * width_ + x) * 4; }
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return pixels_.data() + (std::size_t(y) * width_ + x) * 4;
  }

  MrFrame view() const { return {width_, height_, stride(), pixels_.data()}; }
  MrOutputFrame output() { return {width_, height_, stride(), pixels_.data()}; }

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace quorvan::native_media::renderer
