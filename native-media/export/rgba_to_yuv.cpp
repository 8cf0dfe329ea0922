#include "native-media/export/rgba_to_yuv.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVAN_YUV_X86 1
#endif

namespace quorvan::native_media::export_ {

namespace {

// Fixed-point coefficients. Luma: unsigned 0.16, applied to a channel shifted left by 8 with the
// high half of the product kept, so each term is the channel's share of Y in 1/256 steps. Chroma:
// signed 0.16, applied to the sum of 16 weighted samples (2 columns x weights 1+3+3+1) shifted left by
// 3, so each term is that share of U or V in 1/128 steps.
struct Coefficients {
  std::uint16_t yr, yg, yb;
  std::int16_t ur, ug, ub;
  std::int16_t vr, vg, vb;
};

constexpr std::uint16_t kLumaOffset = (16 << 8) + 128;   // 16, and half a step for rounding
constexpr std::int16_t kChromaOffset = (128 << 7) + 64;  // 128, and half a step for rounding

Coefficients make_coefficients(double kr, double kb) {
  const double kg = 1.0 - kr - kb;
  auto q = [](double v) { return std::lround(v * 65536.0); };
  Coefficients c{};
  const double ys = 219.0 / 255.0, cs = 224.0 / 255.0;
  c.yr = static_cast<std::uint16_t>(q(kr * ys));
  c.yg = static_cast<std::uint16_t>(q(kg * ys));
  c.yb = static_cast<std::uint16_t>(q(kb * ys));
  const double us = cs / (2.0 * (1.0 - kb)), vs = cs / (2.0 * (1.0 - kr));
  c.ur = static_cast<std::int16_t>(q(-kr * us));
  c.ub = static_cast<std::int16_t>(q((1.0 - kb) * us));
  c.ug = static_cast<std::int16_t>(-(c.ur + c.ub));  // a grey gives exactly the middle
  c.vr = static_cast<std::int16_t>(q((1.0 - kr) * vs));
  c.vb = static_cast<std::int16_t>(q(-kb * vs));
  c.vg = static_cast<std::int16_t>(-(c.vr + c.vb));
  return c;
}

const Coefficients& coefficients(YuvMatrix m) {
  static const Coefficients bt709 = make_coefficients(0.2126, 0.0722);
  static const Coefficients bt601 = make_coefficients(0.299, 0.114);
  return m == YuvMatrix::Bt709 ? bt709 : bt601;
}

// ---------------------------------------------------------------- scalar reference

inline unsigned mulhi_u(unsigned a, unsigned b) { return (a * b) >> 16; }
inline int mulhi_s(int a, int b) { return (a * b) >> 16; }  // floor, as the SIMD high half

inline std::uint8_t luma_of(unsigned r, unsigned g, unsigned b, const Coefficients& c) {
  const unsigned y = mulhi_u(r << 8, c.yr) + mulhi_u(g << 8, c.yg) + mulhi_u(b << 8, c.yb) + kLumaOffset;
  return static_cast<std::uint8_t>((y & 0xFFFF) >> 8);
}

inline std::uint8_t chroma_of(int sr, int sg, int sb, int cr, int cg, int cb) {
  const int v = mulhi_s(sr << 3, cr) + mulhi_s(sg << 3, cg) + mulhi_s(sb << 3, cb) + kChromaOffset;
  return static_cast<std::uint8_t>(std::clamp(v >> 7, 0, 255));
}

void luma_row_scalar(const std::uint8_t* p, int from, int to, std::uint8_t* y, const Coefficients& c) {
  for (int x = from; x < to; ++x) y[x] = luma_of(p[4 * x], p[4 * x + 1], p[4 * x + 2], c);
}

// Sums of horizontal pixel pairs of one row, per channel.
struct PairRow {
  std::int16_t* r;
  std::int16_t* g;
  std::int16_t* b;
};

void pair_row_scalar(const std::uint8_t* p, int from, int to, const PairRow& out) {
  for (int i = from; i < to; ++i) {
    const std::uint8_t* a = p + 8 * i;
    out.r[i] = static_cast<std::int16_t>(a[0] + a[4]);
    out.g[i] = static_cast<std::int16_t>(a[1] + a[5]);
    out.b[i] = static_cast<std::int16_t>(a[2] + a[6]);
  }
}

inline int weighted(const std::int16_t* const* rows, int i) {
  return rows[0][i] + 3 * (rows[1][i] + rows[2][i]) + rows[3][i];
}

// rows[k] are the pair rows above, of, below and two below the chroma row, per channel.
struct ChromaRows {
  const std::int16_t* r[4];
  const std::int16_t* g[4];
  const std::int16_t* b[4];
};

void chroma_row_scalar(const ChromaRows& in, int from, int to, std::uint8_t* u, std::uint8_t* v, const Coefficients& c) {
  for (int i = from; i < to; ++i) {
    const int sr = weighted(in.r, i), sg = weighted(in.g, i), sb = weighted(in.b, i);
    u[i] = chroma_of(sr, sg, sb, c.ur, c.ug, c.ub);
    v[i] = chroma_of(sr, sg, sb, c.vr, c.vg, c.vb);
  }
}

// ---------------------------------------------------------------- SSE2

#ifdef QUORVAN_YUV_X86

__attribute__((target("sse2"))) int luma_row_sse2(const std::uint8_t* p, int width, std::uint8_t* y,
                                                  const Coefficients& c) {
  const __m128i mask = _mm_set1_epi32(0xFF);
  const __m128i cr = _mm_set1_epi16(static_cast<short>(c.yr)), cg = _mm_set1_epi16(static_cast<short>(c.yg)),
                cb = _mm_set1_epi16(static_cast<short>(c.yb)), off = _mm_set1_epi16(static_cast<short>(kLumaOffset));
  auto eight = [&](const std::uint8_t* q) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
    auto chan = [&](int shift) {
      return _mm_slli_epi16(_mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(v0, shift), mask),
                                            _mm_and_si128(_mm_srli_epi32(v1, shift), mask)),
                            8);
    };
    __m128i s = _mm_add_epi16(_mm_mulhi_epu16(chan(0), cr), _mm_mulhi_epu16(chan(8), cg));
    s = _mm_add_epi16(s, _mm_add_epi16(_mm_mulhi_epu16(chan(16), cb), off));
    return _mm_srli_epi16(s, 8);
  };
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i a = eight(p + 4 * x), b = eight(p + 4 * x + 32);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm_packus_epi16(a, b));
  }
  return x;
}

__attribute__((target("sse2"))) int pair_row_sse2(const std::uint8_t* p, int pairs, const PairRow& out) {
  const __m128i mask = _mm_set1_epi32(0xFF);
  int i = 0;
  for (; i + 8 <= pairs; i += 8) {
    const std::uint8_t* q = p + 8 * i;
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32));
    const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 48));
    auto sums = [&](__m128i a, __m128i b, int shift) {
      const __m128 fa = _mm_castsi128_ps(_mm_and_si128(_mm_srli_epi32(a, shift), mask));
      const __m128 fb = _mm_castsi128_ps(_mm_and_si128(_mm_srli_epi32(b, shift), mask));
      return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                           _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.r + i), _mm_packs_epi32(sums(v0, v1, 0), sums(v2, v3, 0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.g + i), _mm_packs_epi32(sums(v0, v1, 8), sums(v2, v3, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.b + i), _mm_packs_epi32(sums(v0, v1, 16), sums(v2, v3, 16)));
  }
  return i;
}

__attribute__((target("sse2"))) int chroma_row_sse2(const ChromaRows& in, int count, std::uint8_t* u, std::uint8_t* v,
                                                    const Coefficients& c) {
  const __m128i off = _mm_set1_epi16(kChromaOffset);
  const __m128i ur = _mm_set1_epi16(c.ur), ug = _mm_set1_epi16(c.ug), ub = _mm_set1_epi16(c.ub);
  const __m128i vr = _mm_set1_epi16(c.vr), vg = _mm_set1_epi16(c.vg), vb = _mm_set1_epi16(c.vb);
  auto load = [](const std::int16_t* row, int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)); };
  auto weigh = [&](const std::int16_t* const* rows, int i) {
    const __m128i mid = _mm_add_epi16(load(rows[1], i), load(rows[2], i));
    const __m128i s = _mm_add_epi16(_mm_add_epi16(load(rows[0], i), load(rows[3], i)),
                                    _mm_add_epi16(mid, _mm_add_epi16(mid, mid)));
    return _mm_slli_epi16(s, 3);
  };
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i sr = weigh(in.r, i), sg = weigh(in.g, i), sb = weigh(in.b, i);
    __m128i cu = _mm_add_epi16(_mm_mulhi_epi16(sr, ur), _mm_mulhi_epi16(sg, ug));
    cu = _mm_srai_epi16(_mm_add_epi16(cu, _mm_add_epi16(_mm_mulhi_epi16(sb, ub), off)), 7);
    __m128i cv = _mm_add_epi16(_mm_mulhi_epi16(sr, vr), _mm_mulhi_epi16(sg, vg));
    cv = _mm_srai_epi16(_mm_add_epi16(cv, _mm_add_epi16(_mm_mulhi_epi16(sb, vb), off)), 7);
    const __m128i packed = _mm_packus_epi16(cu, cv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + i), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + i), _mm_srli_si128(packed, 8));
  }
  return i;
}

// ---------------------------------------------------------------- AVX2
// (Lambdas do not take a function's target, so the helpers are functions of their own.)

#define QUORVAN_AVX2 __attribute__((target("avx2"), always_inline)) inline

// One channel of eight RGBA pixels as 32-bit lanes.
QUORVAN_AVX2 __m256i channel_avx2(__m256i v, int shift) {
  return _mm256_and_si256(_mm256_srli_epi32(v, shift), _mm256_set1_epi32(0xFF));
}

// Sixteen pixels' luma as 16-bit lanes, in pixel order.
QUORVAN_AVX2 __m256i luma16_avx2(const std::uint8_t* q, __m256i cr, __m256i cg, __m256i cb, __m256i off) {
  const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
  const __m256i r = _mm256_slli_epi16(_mm256_packus_epi32(channel_avx2(v0, 0), channel_avx2(v1, 0)), 8);
  const __m256i g = _mm256_slli_epi16(_mm256_packus_epi32(channel_avx2(v0, 8), channel_avx2(v1, 8)), 8);
  const __m256i b = _mm256_slli_epi16(_mm256_packus_epi32(channel_avx2(v0, 16), channel_avx2(v1, 16)), 8);
  __m256i s = _mm256_add_epi16(_mm256_mulhi_epu16(r, cr), _mm256_mulhi_epu16(g, cg));
  s = _mm256_add_epi16(s, _mm256_add_epi16(_mm256_mulhi_epu16(b, cb), off));
  // The pack interleaved the two loads by 128-bit lanes: pixels 0-3, 8-11 | 4-7, 12-15.
  return _mm256_permute4x64_epi64(_mm256_srli_epi16(s, 8), 0xD8);
}

__attribute__((target("avx2"))) int luma_row_avx2(const std::uint8_t* p, int width, std::uint8_t* y,
                                                  const Coefficients& c) {
  const __m256i cr = _mm256_set1_epi16(static_cast<short>(c.yr)), cg = _mm256_set1_epi16(static_cast<short>(c.yg)),
                cb = _mm256_set1_epi16(static_cast<short>(c.yb)),
                off = _mm256_set1_epi16(static_cast<short>(kLumaOffset));
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i a = luma16_avx2(p + 4 * x, cr, cg, cb, off), b = luma16_avx2(p + 4 * x + 64, cr, cg, cb, off);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), bytes);
  }
  return x;
}

// Sixteen pair sums of one channel of 32 pixels, in pair order.
QUORVAN_AVX2 __m256i pair_sums_avx2(__m256i v0, __m256i v1, __m256i v2, __m256i v3, int shift) {
  // Pairs 0,1,4,5 | 2,3,6,7 and 8,9,12,13 | 10,11,14,15; packed: 0,1,4,5,8,9,12,13 | 2,3,6,7,...
  const __m256i packed = _mm256_packus_epi32(_mm256_hadd_epi32(channel_avx2(v0, shift), channel_avx2(v1, shift)),
                                             _mm256_hadd_epi32(channel_avx2(v2, shift), channel_avx2(v3, shift)));
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

__attribute__((target("avx2"))) int pair_row_avx2(const std::uint8_t* p, int pairs, const PairRow& out) {
  int i = 0;
  for (; i + 16 <= pairs; i += 16) {
    const std::uint8_t* q = p + 8 * i;
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 64));
    const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.r + i), pair_sums_avx2(v0, v1, v2, v3, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.g + i), pair_sums_avx2(v0, v1, v2, v3, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.b + i), pair_sums_avx2(v0, v1, v2, v3, 16));
  }
  return i;
}

QUORVAN_AVX2 __m256i load16_avx2(const std::int16_t* row, int i) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
}

// The weighted column sum 1, 3, 3, 1 of four pair rows, shifted left by 3.
QUORVAN_AVX2 __m256i weigh_avx2(const std::int16_t* const* rows, int i) {
  const __m256i mid = _mm256_add_epi16(load16_avx2(rows[1], i), load16_avx2(rows[2], i));
  const __m256i s = _mm256_add_epi16(_mm256_add_epi16(load16_avx2(rows[0], i), load16_avx2(rows[3], i)),
                                     _mm256_add_epi16(mid, _mm256_add_epi16(mid, mid)));
  return _mm256_slli_epi16(s, 3);
}

QUORVAN_AVX2 __m256i chroma16_avx2(__m256i sr, __m256i sg, __m256i sb, __m256i cr, __m256i cg, __m256i cb,
                                   __m256i off) {
  const __m256i s = _mm256_add_epi16(_mm256_mulhi_epi16(sr, cr), _mm256_mulhi_epi16(sg, cg));
  return _mm256_srai_epi16(_mm256_add_epi16(s, _mm256_add_epi16(_mm256_mulhi_epi16(sb, cb), off)), 7);
}

__attribute__((target("avx2"))) int chroma_row_avx2(const ChromaRows& in, int count, std::uint8_t* u, std::uint8_t* v,
                                                    const Coefficients& c) {
  const __m256i off = _mm256_set1_epi16(kChromaOffset);
  const __m256i ur = _mm256_set1_epi16(c.ur), ug = _mm256_set1_epi16(c.ug), ub = _mm256_set1_epi16(c.ub);
  const __m256i vr = _mm256_set1_epi16(c.vr), vg = _mm256_set1_epi16(c.vg), vb = _mm256_set1_epi16(c.vb);
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i sr = weigh_avx2(in.r, i), sg = weigh_avx2(in.g, i), sb = weigh_avx2(in.b, i);
    const __m256i cu = chroma16_avx2(sr, sg, sb, ur, ug, ub, off);
    const __m256i cv = chroma16_avx2(sr, sg, sb, vr, vg, vb, off);
    // U 0-7, V 0-7 | U 8-15, V 8-15, then U 0-15 | V 0-15.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(cu, cv), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), _mm256_extracti128_si256(packed, 1));
  }
  return i;
}

#undef QUORVAN_AVX2

#endif  // QUORVAN_YUV_X86

// One row's work on the chosen path; each path leaves the rest of the row to the scalar one.
void luma_row(const std::uint8_t* p, int width, std::uint8_t* y, const Coefficients& c, SimdLevel level) {
  int done = 0;
#ifdef QUORVAN_YUV_X86
  if (level == SimdLevel::Avx2) done = luma_row_avx2(p, width, y, c);
  if (level != SimdLevel::Scalar) done += luma_row_sse2(p + 4 * done, width - done, y + done, c);
#endif
  luma_row_scalar(p, done, width, y, c);
}

void pair_row(const std::uint8_t* p, int pairs, const PairRow& out, SimdLevel level) {
  int done = 0;
#ifdef QUORVAN_YUV_X86
  if (level == SimdLevel::Avx2) done = pair_row_avx2(p, pairs, out);
  if (level != SimdLevel::Scalar) {
    const PairRow rest{out.r + done, out.g + done, out.b + done};
    done += pair_row_sse2(p + 8 * done, pairs - done, rest);
  }
#endif
  pair_row_scalar(p, done, pairs, out);
}

void chroma_row(const ChromaRows& in, int count, std::uint8_t* u, std::uint8_t* v, const Coefficients& c,
                SimdLevel level) {
  int done = 0;
#ifdef QUORVAN_YUV_X86
  if (level == SimdLevel::Avx2) done = chroma_row_avx2(in, count, u, v, c);
  if (level != SimdLevel::Scalar) {
    ChromaRows rest = in;
    for (int k = 0; k < 4; ++k) {
      rest.r[k] += done;
      rest.g[k] += done;
      rest.b[k] += done;
    }
    done += chroma_row_sse2(rest, count - done, u + done, v + done, c);
  }
#endif
  chroma_row_scalar(in, done, count, u, v, c);
}

}  // namespace

SimdLevel rgba_to_yuv_best_level() {
#ifdef QUORVAN_YUV_X86
  static const SimdLevel best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
    if (__builtin_cpu_supports("sse2")) return SimdLevel::Sse2;
    return SimdLevel::Scalar;
  }();
  return best;
#else
  return SimdLevel::Scalar;
#endif
}

std::string_view simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Avx2: return "avx2";
    case SimdLevel::Sse2: return "sse2";
    case SimdLevel::Scalar: break;
  }
  return "scalar";
}

bool rgba_to_i420(const std::uint8_t* rgba, int stride, int width, int height, YuvMatrix matrix,
                  const YuvPlanes& out, SimdLevel level) {
  if (width <= 0 || height <= 0 || width % 2 || height % 2 || !rgba || !out.y || !out.u || !out.v) return false;
  if (level > rgba_to_yuv_best_level()) level = rgba_to_yuv_best_level();
  const Coefficients& c = coefficients(matrix);
  const int pairs = width / 2;

  auto row = [&](int y) { return rgba + static_cast<std::ptrdiff_t>(y) * stride; };
  for (int y = 0; y < height; ++y) luma_row(row(y), width, out.y + static_cast<std::ptrdiff_t>(y) * out.y_stride, c, level);

  // Pair sums of the source rows, four kept at a time by row number modulo 4; chroma row j reads the
  // rows 2j-1 .. 2j+2 (clamped to the picture).
  thread_local std::vector<std::int16_t> store;
  store.assign(static_cast<std::size_t>(pairs) * 12, 0);
  std::array<int, 4> held{-1, -1, -1, -1};
  auto pair_sums = [&](int y) -> PairRow {
    const int slot = y & 3;
    std::int16_t* base = store.data() + static_cast<std::size_t>(slot) * 3 * pairs;
    PairRow r{base, base + pairs, base + 2 * pairs};
    if (held[static_cast<std::size_t>(slot)] != y) {
      pair_row(row(y), pairs, r, level);
      held[static_cast<std::size_t>(slot)] = y;
    }
    return r;
  };
  for (int j = 0; j < height / 2; ++j) {
    const int ys[4] = {std::max(2 * j - 1, 0), 2 * j, 2 * j + 1, std::min(2 * j + 2, height - 1)};
    ChromaRows in{};
    for (int k = 0; k < 4; ++k) {
      const PairRow r = pair_sums(ys[k]);
      in.r[k] = r.r;
      in.g[k] = r.g;
      in.b[k] = r.b;
    }
    chroma_row(in, pairs, out.u + static_cast<std::ptrdiff_t>(j) * out.u_stride,
               out.v + static_cast<std::ptrdiff_t>(j) * out.v_stride, c, level);
  }
  return true;
}

}  // namespace quorvan::native_media::export_
