#pragma once
// RGBA8 to 8-bit 4:2:0 (three planes) with a fixed limited-range matrix, BT.709 or BT.601: the
// writer's one conversion of every rendered picture.
//
// Luma is each pixel's; chroma of a 2x2 block is the average of its two columns, filtered down the
// rows with the weights 1, 3, 3, 1 over the rows above, of and below the block (the edge rows repeat),
// which is the bilinear 2:1 reduction FFmpeg's scaler makes for the same formats, so that the result
// stays within 1 of it. The arithmetic is 16-bit fixed point, the same on every path: the SIMD paths
// (AVX2, SSE2) give the scalar path's bytes exactly.
#include <cstdint>
#include <string_view>

namespace quorvan::native_media::export_ {

enum class YuvMatrix { Bt601, Bt709 };

enum class SimdLevel { Scalar, Sse2, Avx2 };

// The best path this processor runs.
SimdLevel rgba_to_yuv_best_level();
std::string_view simd_level_name(SimdLevel level);

struct YuvPlanes {
  std::uint8_t* y = nullptr;
  int y_stride = 0;
  std::uint8_t* u = nullptr;
  int u_stride = 0;
  std::uint8_t* v = nullptr;
  int v_stride = 0;
};

// Converts a width x height RGBA picture (bytes R, G, B, A; alpha is ignored) with `stride` bytes per
// row into `out`: width x height luma, width/2 x height/2 of each chroma plane. Width and height must
// be even and positive; anything else converts nothing and answers false.
bool rgba_to_i420(const std::uint8_t* rgba, int stride, int width, int height, YuvMatrix matrix,
                  const YuvPlanes& out, SimdLevel level = rgba_to_yuv_best_level());

}  // namespace quorvan::native_media::export_
