// The writer's RGBA to 4:2:0 conversion against FFmpeg's scaler set up as the writer used it before
// (bilinear, limited range, BT.709 or BT.601): random pictures and edge pictures of even sizes, on every
// SIMD path this processor has; each path must give the scalar path's bytes exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "native-media/export/rgba_to_yuv.hpp"

namespace vex = quorvan::native_media::export_;

namespace {

struct Planes {
  int w = 0, h = 0;
  std::vector<std::uint8_t> y, u, v;
  Planes(int width, int height)
      : w(width), h(height), y(std::size_t(width) * height), u(std::size_t(width / 2) * (height / 2)),
        v(u.size()) {}
  vex::YuvPlanes view() { return {y.data(), w, u.data(), w / 2, v.data(), w / 2}; }
};

Planes by_swscale(const std::vector<std::uint8_t>& rgba, int w, int h, vex::YuvMatrix m) {
  Planes out(w, h);
  SwsContext* s = sws_alloc_context();
  av_opt_set_int(s, "srcw", w, 0);
  av_opt_set_int(s, "srch", h, 0);
  av_opt_set_int(s, "src_format", AV_PIX_FMT_RGBA, 0);
  av_opt_set_int(s, "dstw", w, 0);
  av_opt_set_int(s, "dsth", h, 0);
  av_opt_set_int(s, "dst_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(s, "sws_flags", SWS_BILINEAR, 0);
  EXPECT_GE(sws_init_context(s, nullptr, nullptr), 0);
  const int* coeffs = sws_getCoefficients(m == vex::YuvMatrix::Bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
  sws_setColorspaceDetails(s, sws_getCoefficients(SWS_CS_DEFAULT), 1, coeffs, 0, 0, 1 << 16, 1 << 16);
  // The scaler writes whole SIMD blocks past the end of short rows: give it room, then copy out.
  const int ys = w + 64, cs = w / 2 + 64;
  std::vector<std::uint8_t> y(std::size_t(ys) * (h + 2)), u(std::size_t(cs) * (h / 2 + 2)), v(u.size());
  const std::uint8_t* src[4] = {rgba.data(), nullptr, nullptr, nullptr};
  int src_stride[4] = {4 * w, 0, 0, 0};
  std::uint8_t* dst[4] = {y.data(), u.data(), v.data(), nullptr};
  int dst_stride[4] = {ys, cs, cs, 0};
  sws_scale(s, src, src_stride, 0, h, dst, dst_stride);
  for (int r = 0; r < h; ++r) std::copy_n(&y[std::size_t(r) * ys], w, &out.y[std::size_t(r) * w]);
  for (int r = 0; r < h / 2; ++r) {
    std::copy_n(&u[std::size_t(r) * cs], w / 2, &out.u[std::size_t(r) * (w / 2)]);
    std::copy_n(&v[std::size_t(r) * cs], w / 2, &out.v[std::size_t(r) * (w / 2)]);
  }
  sws_freeContext(s);
  return out;
}

int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

std::vector<vex::SimdLevel> levels_here() {
  std::vector<vex::SimdLevel> out{vex::SimdLevel::Scalar};
  if (vex::rgba_to_yuv_best_level() >= vex::SimdLevel::Sse2) out.push_back(vex::SimdLevel::Sse2);
  if (vex::rgba_to_yuv_best_level() >= vex::SimdLevel::Avx2) out.push_back(vex::SimdLevel::Avx2);
  return out;
}

using Painter = std::function<void(int x, int y, std::uint8_t* px)>;

std::vector<std::uint8_t> paint(int w, int h, const Painter& p) {
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p(x, y, &rgba[(std::size_t(y) * w + x) * 4]);
  return rgba;
}

Painter random_pixels(unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng](int, int, std::uint8_t* px) {
    const std::uint32_t r = (*rng)();
    for (int i = 0; i < 4; ++i) px[i] = std::uint8_t(r >> (8 * i));
  };
}

Painter solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return [=](int, int, std::uint8_t* px) {
    px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
  };
}

TEST(RgbaToYuv, WithinOneOfSwscaleOnEveryPath) {
  struct Case {
    std::string name;
    int w, h;
    vex::YuvMatrix matrix;
    Painter paint;
  };
  const Painter checker = [](int x, int y, std::uint8_t* px) {
    const std::uint8_t v = ((x ^ y) & 1) ? 255 : 0;
    px[0] = v, px[1] = std::uint8_t(255 - v), px[2] = v, px[3] = 255;
  };
  const Painter stripes_down = [](int, int y, std::uint8_t* px) {
    px[0] = (y % 3) ? 0 : 255, px[1] = (y % 2) ? 255 : 0, px[2] = (y % 5) ? 30 : 250, px[3] = 0;
  };
  const Painter ramp = [](int x, int y, std::uint8_t* px) {
    px[0] = std::uint8_t(x), px[1] = std::uint8_t(y), px[2] = std::uint8_t(x + y), px[3] = std::uint8_t(x * 7);
  };
  const std::vector<Case> cases{
      {"random 1080p", 1920, 1080, vex::YuvMatrix::Bt709, random_pixels(1)},
      {"random 720p", 1280, 720, vex::YuvMatrix::Bt709, random_pixels(2)},
      {"random small, SD matrix", 640, 360, vex::YuvMatrix::Bt601, random_pixels(3)},
      {"random, widths past every SIMD block", 1922, 10, vex::YuvMatrix::Bt709, random_pixels(4)},
      {"random narrow", 2, 8, vex::YuvMatrix::Bt709, random_pixels(5)},
      {"random 34 wide", 34, 12, vex::YuvMatrix::Bt601, random_pixels(6)},
      {"black", 96, 16, vex::YuvMatrix::Bt709, solid(0, 0, 0)},
      {"white", 96, 16, vex::YuvMatrix::Bt709, solid(255, 255, 255)},
      {"red", 66, 8, vex::YuvMatrix::Bt709, solid(255, 0, 0)},
      {"green", 66, 8, vex::YuvMatrix::Bt601, solid(0, 255, 0)},
      {"blue", 66, 8, vex::YuvMatrix::Bt709, solid(0, 0, 255)},
      {"checkerboard", 130, 18, vex::YuvMatrix::Bt709, checker},
      {"rows of extremes, alpha 0", 64, 30, vex::YuvMatrix::Bt709, stripes_down},
      {"ramps with alpha", 256, 256, vex::YuvMatrix::Bt601, ramp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> rgba = paint(c.w, c.h, c.paint);
    const Planes want = by_swscale(rgba, c.w, c.h, c.matrix);
    Planes reference(c.w, c.h);
    ASSERT_TRUE(vex::rgba_to_i420(rgba.data(), 4 * c.w, c.w, c.h, c.matrix, reference.view(), vex::SimdLevel::Scalar));
    EXPECT_LE(max_difference(reference.y, want.y), 1);
    EXPECT_LE(max_difference(reference.u, want.u), 1);
    EXPECT_LE(max_difference(reference.v, want.v), 1);
    for (vex::SimdLevel level : levels_here()) {
      SCOPED_TRACE(std::string(vex::simd_level_name(level)));
      Planes got(c.w, c.h);
      ASSERT_TRUE(vex::rgba_to_i420(rgba.data(), 4 * c.w, c.w, c.h, c.matrix, got.view(), level));
      EXPECT_EQ(got.y, reference.y);
      EXPECT_EQ(got.u, reference.u);
      EXPECT_EQ(got.v, reference.v);
    }
  }
}

TEST(RgbaToYuv, LimitedRangeLevels) {
  // Black, white and grey land on the limited range's own levels on both matrices.
  struct Case {
    std::uint8_t grey;
    std::uint8_t y;
  };
  for (vex::YuvMatrix m : {vex::YuvMatrix::Bt709, vex::YuvMatrix::Bt601}) {
    for (const Case& c : {Case{0, 16}, Case{255, 235}, Case{128, 126}}) {
      const auto rgba = paint(64, 8, solid(c.grey, c.grey, c.grey));
      for (vex::SimdLevel level : levels_here()) {
        Planes got(64, 8);
        ASSERT_TRUE(vex::rgba_to_i420(rgba.data(), 4 * 64, 64, 8, m, got.view(), level));
        for (auto y : got.y) ASSERT_EQ(y, c.y) << int(c.grey);
        for (auto u : got.u) ASSERT_EQ(u, 128) << int(c.grey);
        for (auto v : got.v) ASSERT_EQ(v, 128) << int(c.grey);
      }
    }
  }
}

TEST(RgbaToYuv, PaddedRowsAndRefusedSizes) {
  // A stride wider than the row is read as rows of that stride; the padding never shows.
  const int w = 48, h = 12, stride = 4 * w + 64;
  std::vector<std::uint8_t> padded(std::size_t(stride) * h, 0xEE);
  const auto tight = paint(w, h, random_pixels(9));
  for (int y = 0; y < h; ++y) std::copy_n(&tight[std::size_t(y) * 4 * w], 4 * w, &padded[std::size_t(y) * stride]);
  Planes a(w, h), b(w, h);
  ASSERT_TRUE(vex::rgba_to_i420(tight.data(), 4 * w, w, h, vex::YuvMatrix::Bt709, a.view()));
  ASSERT_TRUE(vex::rgba_to_i420(padded.data(), stride, w, h, vex::YuvMatrix::Bt709, b.view()));
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.u, b.u);
  EXPECT_EQ(a.v, b.v);
  // Odd or empty sizes convert nothing.
  Planes p(4, 4);
  for (auto [cw, ch] : {std::pair{3, 4}, std::pair{4, 3}, std::pair{0, 4}, std::pair{4, -2}})
    EXPECT_FALSE(vex::rgba_to_i420(tight.data(), 4 * w, cw, ch, vex::YuvMatrix::Bt709, p.view())) << cw << "x" << ch;
}

}  // namespace
