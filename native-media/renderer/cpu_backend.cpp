#include "native-media/renderer/cpu_backend.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include <immintrin.h>

#include <spdlog/spdlog.h>

#include "native-media/renderer/cpu_threads.hpp"
#include "native-media/renderer/renderer_core.hpp"
#include "platform/system/log.hpp"

// Every expression below follows the GL kernels term by term, in single precision and in the same
// order (this file is built without floating-point contraction), so both backends round alike.

namespace quorvan::native_media::renderer {

namespace {

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("native_media.renderer"); }

// One colour, red, green, blue, alpha, in one SSE register's worth of floats: the four channels of a
// pixel go through every operation together (the GL kernels work on vec4 alike).
struct alignas(16) V4 {
  float r, g, b, a;
};

inline __m128 vec(const V4& v) { return _mm_load_ps(&v.r); }
inline V4 v4(__m128 x) {
  V4 c;
  _mm_store_ps(&c.r, x);
  return c;
}

inline V4 mix(V4 x, V4 y, float t) {
  const __m128 tt = _mm_set1_ps(t), s = _mm_set1_ps(1.0f - t);
  return v4(_mm_add_ps(_mm_mul_ps(vec(x), s), _mm_mul_ps(vec(y), tt)));
}

inline float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// smoothstep that stays defined when both edges meet: a hard step there.
inline float smooth_edge(float e0, float e1, float x) {
  if (e1 <= e0) return x < e0 ? 0.0f : 1.0f;
  const float t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3.0f - 2.0f * t);
}

inline float length2(float x, float y) { return std::sqrt(x * x + y * y); }

inline float rounded_rect_distance(float px, float py, float ox, float oy, float sx, float sy, float r) {
  const float qx = std::fabs(px - ox - sx * 0.5f) - sx * 0.5f + r;
  const float qy = std::fabs(py - oy - sy * 0.5f) - sy * 0.5f + r;
  return std::min(std::max(qx, qy), 0.0f) + length2(std::max(qx, 0.0f), std::max(qy, 0.0f)) - r;
}

// float to int as the processor truncates: out of range and NaN give INT_MIN.
inline int trunc_i(float v) {
  if (!(v > -2147483648.0f && v < 2147483648.0f)) return INT_MIN;
  return int(v);
}

constexpr float kInv255 = 1.0f / 255.0f;

inline __m128 load_ps(const std::uint8_t* p) {
  std::int32_t bits;
  std::memcpy(&bits, p, 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), zero), zero);
  return _mm_mul_ps(_mm_cvtepi32_ps(wide), _mm_set1_ps(kInv255));
}
inline V4 load(const std::uint8_t* p) { return v4(load_ps(p)); }

// Unsigned normalised 8 bits: clamped (NaN to 0), scaled, rounded to nearest (ties to even).
inline void store_ps(std::uint8_t* p, __m128 c) {
  c = _mm_min_ps(_mm_max_ps(c, _mm_setzero_ps()), _mm_set1_ps(1.0f));
  const __m128i i = _mm_cvtps_epi32(_mm_mul_ps(c, _mm_set1_ps(255.0f)));
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128());
  const std::int32_t bits = _mm_cvtsi128_si32(packed);
  std::memcpy(p, &bits, 4);
}
inline void store(std::uint8_t* p, V4 c) { store_ps(p, vec(c)); }

inline void copy_px(std::uint8_t* dst, const std::uint8_t* src) { std::memcpy(dst, src, 4); }

// A read-only picture; the dummy is one transparent black pixel.
struct Tex {
  const std::uint8_t* p = nullptr;
  std::size_t stride = 0;
  int w = 0, h = 0;

  const std::uint8_t* at(int x, int y) const { return p + std::size_t(y) * stride + std::size_t(x) * 4; }
  V4 fetch_clamped(float tx, float ty) const {
    const int x = std::clamp(trunc_i(tx), 0, w - 1);
    const int y = std::clamp(trunc_i(ty), 0, h - 1);
    return load(at(x, y));
  }
  float fw() const { return float(w); }
  float fh() const { return float(h); }
};

constexpr std::uint8_t kDummyPixel[4] = {0, 0, 0, 0};
inline Tex dummy_tex() { return {kDummyPixel, 4, 1, 1}; }
inline Tex tex_of(const MrFrame& f) { return {f.pixels, f.stride, int(f.width), int(f.height)}; }
inline Tex tex_of(const MrFrameBuffer& f) { return {f.data(), f.stride(), int(f.width()), int(f.height())}; }

// A pixel rectangle from float bounds, one pixel wider on every side, clipped to the output.
MrRect padded_rect(float x0, float y0, float x1, float y1, int W, int H) {
  auto lo = [](float v, int limit) {
    if (!(v > 0)) return 0;
    return v >= float(limit) ? limit : int(std::floor(v)) ;
  };
  MrRect r{lo(x0 - 1, W), lo(y0 - 1, H), lo(x1 + 2, W), lo(y1 + 2, H)};
  if (!(x1 + 2 > 0)) r.x1 = 0;
  if (!(y1 + 2 > 0)) r.y1 = 0;
  return r;
}

// Everything one frame's kernels read.
struct FrameContext {
  const MrFrameRecords* r = nullptr;
  int W = 0, H = 0;
  Tex source, webcam, cursor, device, mask;
  const MrFrameBuffer* background = nullptr;  // the painted background, when there is one
  float cursor_cos = 1, cursor_sin = 0;       // of minus the cursor's rotation
};

// The background at a pixel (centre px, py), darkened by the shadow.
inline V4 shadowed_background(const FrameContext& c, int gx, int gy, float px, float py) {
  const FrameUniforms& fr = c.r->frame;
  V4 colour = fr.use_gradient != 0 ? load(c.background->pixel(std::uint32_t(gx), std::uint32_t(gy)))
                                   : V4{fr.background_color[0], fr.background_color[1], fr.background_color[2],
                                        fr.background_color[3]};
  if (fr.shadow_intensity > 0.0f) {
    const float d = rounded_rect_distance(px - fr.shadow_offset[0], py - fr.shadow_offset[1], fr.video_origin[0],
                                          fr.video_origin[1], fr.video_size[0], fr.video_size[1], fr.border_radius);
    const float s = (1.0f - smooth_edge(0.0f, fr.shadow_blur, d)) * fr.shadow_intensity * 0.5f;
    colour = mix(colour, {0, 0, 0, 1}, s);
  }
  return colour;
}

// composite_px for a pixel outside the video's rounded rectangle without a device frame, leaving
// out the webcam and the cursor: the composite draws their rectangles again afterwards.
inline V4 band_px(const FrameContext& c, int gx, int gy) {
  return shadowed_background(c, gx, gy, float(gx) + 0.5f, float(gy) + 0.5f);
}

// composite_frame for one pixel.
V4 composite_px(const FrameContext& c, int gx, int gy) {
  const FrameUniforms& fr = c.r->frame;
  const CursorUniforms& cu = c.r->cursor;
  const WebcamUniforms& wc = c.r->webcam;
  const DeviceFrameUniforms& df = c.r->device;
  const float px = float(gx) + 0.5f, py = float(gy) + 0.5f;
  const float cx = float(gx), cy = float(gy);
  const float vox = fr.video_origin[0], voy = fr.video_origin[1];
  const float vsx = fr.video_size[0], vsy = fr.video_size[1];
  const float ssx = fr.source_size[0], ssy = fr.source_size[1];

  // The webcam square replaces whatever lies under it, so under it nothing else is computed.
  V4 colour;
  if (wc.enabled != 0 &&
      rounded_rect_distance(px, py, wc.position[0], wc.position[1], wc.size[0], wc.size[1], wc.border_radius) < 0.0f) {
    const float bw = wc.border_width;
    const float iox = wc.position[0] + bw, ioy = wc.position[1] + bw;
    const float isx = wc.size[0] - 2.0f * bw, isy = wc.size[1] - 2.0f * bw;
    const float inner_radius = std::max(0.0f, wc.border_radius - bw);
    if (bw > 0.0f && rounded_rect_distance(px, py, iox, ioy, isx, isy, inner_radius) >= 0.0f) {
      colour = {wc.border_color[0], wc.border_color[1], wc.border_color[2], wc.border_color[3]};
    } else {
      float ux = clamp01((cx - iox) / isx), uy = clamp01((cy - ioy) / isy);
      const float csx = c.webcam.fw(), csy = c.webcam.fh();
      const float cam_aspect = csx / std::max(csy, 1.0f);
      const float frame_aspect = isx / std::max(isy, 1.0f);
      if (cam_aspect > frame_aspect) ux = (ux - 0.5f) * frame_aspect / cam_aspect + 0.5f;
      else uy = (uy - 0.5f) * cam_aspect / frame_aspect + 0.5f;
      if (wc.mirror != 0) ux = 1.0f - ux;
      ux = clamp01(ux);
      uy = clamp01(uy);
      colour = c.webcam.fetch_clamped(std::min(ux * csx, csx - 1.0f), std::min(uy * csy, csy - 1.0f));
    }
  } else {
    colour = shadowed_background(c, gx, gy, px, py);

    if (df.enabled == 0) {
      if (rounded_rect_distance(px, py, vox, voy, vsx, vsy, fr.border_radius) < 0.0f) {
        const float lx = clamp01((cx - vox) / vsx), ly = clamp01((cy - voy) / vsy);
        colour = c.source.fetch_clamped(lx * ssx, ly * ssy);
      }
    } else {
      const float fux = clamp01((cx - vox) / vsx), fuy = clamp01((cy - voy) / vsy);
      const float msx = c.mask.fw(), msy = c.mask.fh();
      if (c.mask.fetch_clamped(std::min(fux * msx, msx - 1.0f), std::min(fuy * msy, msy - 1.0f)).r > 0.5f) {
        const float ux = clamp01((cx - df.screen_origin[0]) / df.screen_size[0]);
        const float uy = clamp01((cy - df.screen_origin[1]) / df.screen_size[1]);
        const float source_aspect = ssx / std::max(ssy, 1.0f);
        const float screen_aspect = df.screen_size[0] / std::max(df.screen_size[1], 1.0f);
        float sux, suy;
        if (source_aspect > screen_aspect) {
          sux = (ux - 0.5f) * screen_aspect / source_aspect + 0.5f;
          suy = uy;
        } else {
          sux = ux;
          suy = (uy - 0.5f) * source_aspect / screen_aspect + 0.5f;
        }
        sux = clamp01(sux);
        suy = clamp01(suy);
        colour = c.source.fetch_clamped(std::min(sux * ssx, ssx - 1.0f), std::min(suy * ssy, ssy - 1.0f));
      }
      if (rounded_rect_distance(px, py, vox, voy, vsx, vsy, 0.0f) < 0.0f) {
        const float fsx = c.device.fw(), fsy = c.device.fh();
        const V4 t = c.device.fetch_clamped(std::min(fux * fsx, fsx - 1.0f), std::min(fuy * fsy, fsy - 1.0f));
        colour = mix(colour, {t.r, t.g, t.b, 1.0f}, t.a);
      }
    }
  }

  if (cu.opacity > 0.0f && cu.size[0] > 0.0f) {
    const float dx = cx - cu.position[0], dy = cy - cu.position[1];
    const float lx = dx * c.cursor_cos - dy * c.cursor_sin + cu.hotspot[0];
    const float ly = dx * c.cursor_sin + dy * c.cursor_cos + cu.hotspot[1];
    if (lx >= 0.0f && ly >= 0.0f && lx < cu.size[0] && ly < cu.size[1]) {
      const V4 t = c.cursor.fetch_clamped(lx / cu.size[0] * c.cursor.fw(), ly / cu.size[1] * c.cursor.fh());
      colour = mix(colour, {t.r, t.g, t.b, 1.0f}, t.a * cu.opacity);
    }
    const float R = cu.click_radius;
    const float o = cu.click_opacity;
    if (R > 0.0f && o > 0.0f) {
      const float dist = length2(px - cu.position[0], py - cu.position[1]);
      const float er = cu.click_effect_color[0], eg = cu.click_effect_color[1], eb = cu.click_effect_color[2];
      auto blend = [&](float alpha) { colour = mix(colour, {er, eg, eb, alpha}, alpha); };
      auto ripple_ring = [&](float rad, float opacity) {
        return (1.0f - smooth_edge(rad - 2.5f, rad, dist)) * smooth_edge(rad - 5.0f, rad - 2.5f, dist) * opacity;
      };
      switch (cu.click_effect_type) {
        case 0:
          if (dist < R) blend(smooth_edge(0.7f * R, 0.7f * R + 2.0f, dist) * (1.0f - smooth_edge(R - 2.0f, R, dist)) * o);
          break;
        case 1:
          blend(ripple_ring(R, o));
          blend(ripple_ring(0.5f * R, 0.5f * o));
          break;
        case 2: {
          const float radius = R * (1.0f - cu.click_progress * 0.5f);
          if (dist < radius) blend((1.0f - smooth_edge(radius - 2.0f, radius, dist)) * o);
          break;
        }
        case 3: blend(std::exp(-dist * dist / (R * R * 0.15f)) * o * 0.6f); break;
        default: break;
      }
    }
  }
  return colour;
}

// Whether composite_px's cursor step changes the pixel: the picture covers it with some alpha. Where
// it does not, mix() with a weight of 0 leaves the colour as it was, bit for bit.
inline bool cursor_adds(const FrameContext& c, int gx, int gy) {
  const CursorUniforms& cu = c.r->cursor;
  const float dx = float(gx) - cu.position[0], dy = float(gy) - cu.position[1];
  const float lx = dx * c.cursor_cos - dy * c.cursor_sin + cu.hotspot[0];
  const float ly = dx * c.cursor_sin + dy * c.cursor_cos + cu.hotspot[1];
  if (!(lx >= 0.0f && ly >= 0.0f && lx < cu.size[0] && ly < cu.size[1])) return false;
  const V4 t = c.cursor.fetch_clamped(lx / cu.size[0] * c.cursor.fw(), ly / cu.size[1] * c.cursor.fh());
  return t.a * cu.opacity != 0.0f;
}

inline bool inside_rect(float px, float py, const float* origin, float sx, float sy) {
  return px >= origin[0] && px < origin[0] + sx && py >= origin[1] && py < origin[1] + sy;
}

// apply_masks for one pixel, reading `src` (a frozen copy where a blur mask needs its neighbours).
V4 masks_px(const FrameContext& c, const Tex& src, int gx, int gy) {
  const MasksBuffer& mk = c.r->masks;
  const ShortcutUniforms& sc = c.r->shortcut;
  const float px = float(gx), py = float(gy);
  V4 colour = load(src.at(gx, gy));

  if (mk.mask_count > 0) {
    float factor = 1.0f;
    const int count = std::min(mk.mask_count, kMaxMasks);
    for (int i = 0; i < count; ++i) {
      const MaskUniforms& m = mk.masks[i];
      const bool inside = inside_rect(px, py, m.position, m.size[0], m.size[1]);
      if (m.mask_type == 1) {
        if (!inside) factor = std::min(factor, m.opacity);
      } else if (m.mask_type == 2 && inside && m.blur_radius > 0.5f) {
        const float step = std::max(1.0f, m.blur_radius / 3.0f);
        int xs[7];
        for (int dx = -3; dx <= 3; ++dx) xs[dx + 3] = std::clamp(trunc_i(px + float(dx) * step), 0, c.W - 1);
        __m128 sum = _mm_setzero_ps();
        for (int dy = -3; dy <= 3; ++dy) {
          const std::uint8_t* row = src.at(0, std::clamp(trunc_i(py + float(dy) * step), 0, c.H - 1));
          for (int k = 0; k < 7; ++k) sum = _mm_add_ps(sum, load_ps(row + std::size_t(xs[k]) * 4));
        }
        colour = v4(_mm_div_ps(sum, _mm_set1_ps(49.0f)));
      }
    }
    if (factor < 1.0f) {
      colour.r *= factor;
      colour.g *= factor;
      colour.b *= factor;
    }
  }

  const int n = sc.has_command + sc.has_control + sc.has_option + sc.has_shift;
  if (sc.opacity > 0.0f && n > 0) {
    const float width = 12.0f + 26.0f * float(n) + 12.0f;
    const float W = float(c.W), H = float(c.H);
    float origin[2];
    if (sc.position == 1) origin[0] = 40.0f, origin[1] = H - 76.0f;
    else if (sc.position == 2) origin[0] = W - width - 40.0f, origin[1] = H - 76.0f;
    else if (sc.position == 3) origin[0] = (W - width) / 2.0f, origin[1] = 40.0f;
    else origin[0] = (W - width) / 2.0f, origin[1] = H - 76.0f;
    if (rounded_rect_distance(px + 0.5f, py + 0.5f, origin[0], origin[1], width, 36.0f, 18.0f) < 0.0f) {
      colour = mix(colour, {0.15f, 0.15f, 0.15f, 0.9f * sc.opacity}, 0.9f * sc.opacity);
      const int flags[4] = {sc.has_command, sc.has_option, sc.has_control, sc.has_shift};
      int index = 0;
      for (int k = 0; k < 4; ++k) {
        if (flags[k] == 0) continue;
        const float square[2] = {origin[0] + (12.0f + 26.0f * float(index)), origin[1] + 8.0f};
        if (inside_rect(px, py, square, 20.0f, 20.0f)) colour = mix(colour, {1.0f, 1.0f, 1.0f, sc.opacity}, 0.9f);
        ++index;
      }
    }
  }
  return colour;
}

// Weighted samples along `step` (one per i in -(n/2)..n/2, weight 1 - |i|/n), from a frozen copy.
V4 blur_along(const FrameContext& c, const Tex& in, float px, float py, float stx, float sty, int n) {
  __m128 sum = _mm_setzero_ps();
  float total = 0;
  const int half_n = n / 2;
  const float maxx = float(c.W) - 1.0f, maxy = float(c.H) - 1.0f;
  for (int i = -half_n; i <= half_n; ++i) {
    const float w = 1.0f - std::fabs(float(i)) / float(n);
    const float sx = std::min(std::max(px + stx * float(i), 0.0f), maxx);
    const float sy = std::min(std::max(py + sty * float(i), 0.0f), maxy);
    sum = _mm_add_ps(sum, _mm_mul_ps(load_ps(in.at(std::max(trunc_i(sx), 0), std::max(trunc_i(sy), 0))), _mm_set1_ps(w)));
    total += w;
  }
  return v4(_mm_div_ps(sum, _mm_set1_ps(total)));
}

// apply_motion_blur for one pixel, reading the frozen copy `in`.
V4 motion_px(const FrameContext& c, const Tex& in, int gx, int gy) {
  const MotionBlurUniforms& mb = c.r->motion;
  const float px = float(gx), py = float(gy);
  const V4 cc = load(in.at(gx, gy));
  V4 result = cc;
  bool applied = false;

  const float zv = std::fabs(mb.zoom_velocity);
  const float zdist = length2(px - mb.zoom_center[0], py - mb.zoom_center[1]);
  const bool zooming = mb.screen_zoom_enabled != 0 && mb.screen_zoom_intensity > 0.0f && zv > 0.05f && zdist > 1.0f;

  // The zoom blur replaces the move blur's result: where it applies, the move blur is not computed.
  const float v = length2(mb.screen_move_velocity[0], mb.screen_move_velocity[1]);
  if (!zooming && mb.screen_move_enabled != 0 && mb.screen_move_intensity > 0.0f && v > 0.01f) {
    const float dx = mb.screen_move_velocity[0] / v, dy = mb.screen_move_velocity[1] / v;
    const float amount = std::min(v * mb.screen_move_intensity * 20.0f, 15.0f);
    const int n = std::min(trunc_i(amount * 2.0f + 1.0f), 11);
    result = blur_along(c, in, px, py, dx * amount / float(n), dy * amount / float(n), n);
    applied = true;
  }

  if (zooming) {
    const float dx = (px - mb.zoom_center[0]) / zdist, dy = (py - mb.zoom_center[1]) / zdist;
    const float amount = std::min(zv * mb.screen_zoom_intensity * 10.0f, 12.0f);
    const int n = std::min(trunc_i(amount * 2.0f + 1.0f), 9);
    const float reach = zdist / mb.output_size[0];
    result = blur_along(c, in, px, py, dx * amount * reach / float(n), dy * amount * reach / float(n), n);
    applied = true;
  }

  const float cv = length2(mb.cursor_velocity[0], mb.cursor_velocity[1]);
  const float cdist = length2(px - mb.cursor_position[0], py - mb.cursor_position[1]);
  if (mb.cursor_enabled != 0 && mb.cursor_intensity > 0.0f && cv > 0.01f && cdist < mb.cursor_radius) {
    const float proximity = 1.0f - cdist / mb.cursor_radius;
    const float amount = std::min(cv * mb.cursor_intensity * 15.0f * proximity, 10.0f);
    const int n = std::min(trunc_i(amount * 2.0f + 1.0f), 9);
    const float dx = mb.cursor_velocity[0] / cv, dy = mb.cursor_velocity[1] / cv;
    const V4 blurred = blur_along(c, in, px, py, dx * amount / float(n), dy * amount / float(n), n);
    result = mix(applied ? result : cc, blurred, proximity);
    applied = true;
  }
  return applied ? result : cc;
}

// The screen channels of apply_motion_blur, decided once per frame: which one applies where, with how
// many samples and (for the move) which step. Every value is computed by the same expressions as in
// motion_px, so a pixel's samples and weights are the same.
struct ScreenBlur {
  bool zoom = false;  // the zoom channel applies to every pixel more than 1 from its centre
  bool move = false;  // the move channel applies where the zoom does not
  float zoom_amount = 0;
  int zoom_n = 1;
  float move_stx = 0, move_sty = 0;
  int move_n = 1;
  float zcx = 0, zcy = 0, width = 1;

  explicit ScreenBlur(const MotionBlurUniforms& mb) {
    const float zv = std::fabs(mb.zoom_velocity);
    zcx = mb.zoom_center[0];
    zcy = mb.zoom_center[1];
    // No pixel is more than 1 from a centre that is not a number: then the zoom applies nowhere.
    zoom = mb.screen_zoom_enabled != 0 && mb.screen_zoom_intensity > 0.0f && zv > 0.05f && !std::isnan(zcx) &&
           !std::isnan(zcy);
    width = mb.output_size[0];
    if (zoom) {
      zoom_amount = std::min(zv * mb.screen_zoom_intensity * 10.0f, 12.0f);
      zoom_n = std::min(trunc_i(zoom_amount * 2.0f + 1.0f), 9);
    }
    const float v = length2(mb.screen_move_velocity[0], mb.screen_move_velocity[1]);
    move = mb.screen_move_enabled != 0 && mb.screen_move_intensity > 0.0f && v > 0.01f;
    if (move) {
      const float dx = mb.screen_move_velocity[0] / v, dy = mb.screen_move_velocity[1] / v;
      const float amount = std::min(v * mb.screen_move_intensity * 20.0f, 15.0f);
      move_n = std::min(trunc_i(amount * 2.0f + 1.0f), 11);
      move_stx = dx * amount / float(move_n);
      move_sty = dy * amount / float(move_n);
    }
  }
  // A channel of one sample gives every pixel its own colour back.
  bool zoom_changes() const { return zoom && zoom_n > 1; }
  bool move_changes() const { return move && move_n > 1; }
  // Nothing changes except, while zooming with a moving screen, the few pixels at the zoom centre.
  bool identity_away_from_centre() const { return zoom ? !zoom_changes() : !move_changes(); }
};

// One channel of eight packed RGBA8 pixels as floats in 0..1, as load_ps makes them.
__attribute__((target("avx2"), always_inline)) inline __m256 channel8(__m256i p, int shift, __m256i bytes, __m256 inv) {
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(p, _mm_cvtsi32_si128(shift)), bytes)), inv);
}

// A sum of weighted samples over their total weight, to one byte per lane as store_ps rounds it.
__attribute__((target("avx2"), always_inline)) inline __m256i byte8(__m256 sum, __m256 total, __m256 one, __m256 s255) {
  const __m256 c = _mm256_min_ps(_mm256_max_ps(_mm256_div_ps(sum, total), _mm256_setzero_ps()), one);
  return _mm256_cvtps_epi32(_mm256_mul_ps(c, s255));
}

// Eight pixels of a row at once, lane for lane the operations of blur_along and store_ps in their
// order and precision (no contraction: this function is not built for FMA), so the bytes are those
// of motion_px. False, with nothing written, when the eight pixels do not all take the same channel
// (the zoom centre lies among them): the caller then goes pixel by pixel.
__attribute__((target("avx2"))) bool screen_blur8(const ScreenBlur& sb, const Tex& in, int W, int H, int x, int y,
                                                  std::uint8_t* out) {
  const __m256 px = _mm256_add_ps(_mm256_set1_ps(float(x)), _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256 py = _mm256_set1_ps(float(y));
  const __m256 zero = _mm256_setzero_ps();
  __m256 stx, sty;
  int n;
  if (sb.zoom) {
    const __m256 ox = _mm256_sub_ps(px, _mm256_set1_ps(sb.zcx)), oy = _mm256_sub_ps(py, _mm256_set1_ps(sb.zcy));
    const __m256 zdist = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(ox, ox), _mm256_mul_ps(oy, oy)));
    if (_mm256_movemask_ps(_mm256_cmp_ps(zdist, _mm256_set1_ps(1.0f), _CMP_GT_OQ)) != 0xff) return false;
    if (sb.zoom_n <= 1) return true;
    const __m256 reach = _mm256_div_ps(zdist, _mm256_set1_ps(sb.width));
    const __m256 amount = _mm256_set1_ps(sb.zoom_amount), fn = _mm256_set1_ps(float(sb.zoom_n));
    stx = _mm256_div_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_div_ps(ox, zdist), amount), reach), fn);
    sty = _mm256_div_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_div_ps(oy, zdist), amount), reach), fn);
    n = sb.zoom_n;
  } else {
    if (sb.move_n <= 1) return true;
    stx = _mm256_set1_ps(sb.move_stx);
    sty = _mm256_set1_ps(sb.move_sty);
    n = sb.move_n;
  }
  const __m256 maxx = _mm256_set1_ps(float(W) - 1.0f), maxy = _mm256_set1_ps(float(H) - 1.0f);
  const __m256 inv = _mm256_set1_ps(kInv255);
  const __m256i bytes = _mm256_set1_epi32(0xff);
  const __m256i izero = _mm256_setzero_si256();
  const int row_px = int(in.stride / 4);
  const int* base = reinterpret_cast<const int*>(in.p);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // The samples first: where every lane's samples all equal its own pixel, the weighted mean is that
  // pixel again (to far less than half a step of 1/255), so nothing is written.
  __m256i taken[12];
  const int half_n = n / 2;
  __m256i same = _mm256_set1_epi32(-1);
  __m256i own = _mm256_setzero_si256();
  for (int i = -half_n; i <= half_n; ++i) {
    const __m256 fi = _mm256_set1_ps(float(i));
    // min(max(p, 0), limit) with the operands as std::min and std::max order them: NaN ends at 0.
    const __m256 sx = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(px, _mm256_mul_ps(stx, fi)), zero), maxx);
    const __m256 sy = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(py, _mm256_mul_ps(sty, fi)), zero), maxy);
    const __m256i ix = _mm256_max_epi32(_mm256_cvttps_epi32(sx), izero);
    const __m256i iy = _mm256_max_epi32(_mm256_cvttps_epi32(sy), izero);
    const __m256i idx = _mm256_add_epi32(_mm256_mullo_epi32(iy, _mm256_set1_epi32(row_px)), ix);
    // Neighbours mostly read neighbours: one load then, a gather only where the samples spread.
    const int first = _mm256_cvtsi256_si32(idx);
    const __m256i run = _mm256_add_epi32(_mm256_set1_epi32(first), lanes);
    const __m256i p = _mm256_movemask_epi8(_mm256_cmpeq_epi32(idx, run)) == -1
                          ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + first))
                          : _mm256_i32gather_epi32(base, idx, 4);
    taken[i + half_n] = p;
    if (i == 0) own = p;
  }
  for (int k = 0; k <= 2 * half_n; ++k)
    same = _mm256_and_si256(same, _mm256_cmpeq_epi32(taken[k], own));
  if (_mm256_movemask_epi8(same) == -1) return true;
  __m256 sr = zero, sg = zero, sbl = zero, sa = zero;
  float total = 0;
  for (int i = -half_n; i <= half_n; ++i) {
    const float w = 1.0f - std::fabs(float(i)) / float(n);
    const __m256 wv = _mm256_set1_ps(w);
    const __m256i p = taken[i + half_n];
    sr = _mm256_add_ps(sr, _mm256_mul_ps(channel8(p, 0, bytes, inv), wv));
    sg = _mm256_add_ps(sg, _mm256_mul_ps(channel8(p, 8, bytes, inv), wv));
    sbl = _mm256_add_ps(sbl, _mm256_mul_ps(channel8(p, 16, bytes, inv), wv));
    sa = _mm256_add_ps(sa, _mm256_mul_ps(channel8(p, 24, bytes, inv), wv));
    total += w;
  }
  const __m256 tv = _mm256_set1_ps(total), one = _mm256_set1_ps(1.0f), s255 = _mm256_set1_ps(255.0f);
  const __m256i packed = _mm256_or_si256(
      _mm256_or_si256(byte8(sr, tv, one, s255), _mm256_slli_epi32(byte8(sg, tv, one, s255), 8)),
      _mm256_or_si256(_mm256_slli_epi32(byte8(sbl, tv, one, s255), 16), _mm256_slli_epi32(byte8(sa, tv, one, s255), 24)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), packed);
  return true;
}

// The cursor channel of apply_motion_blur, decided once per frame by motion_px's expressions.
struct CursorBlur {
  bool on = false;  // the channel applies to the pixels nearer the cursor than its radius
  float k = 0;      // cv * intensity * 15, the amount before the proximity
  float dx = 0, dy = 0, cx = 0, cy = 0, radius = 0;

  explicit CursorBlur(const MotionBlurUniforms& mb) {
    const float cv = length2(mb.cursor_velocity[0], mb.cursor_velocity[1]);
    on = mb.cursor_enabled != 0 && mb.cursor_intensity > 0.0f && cv > 0.01f;
    k = cv * mb.cursor_intensity * 15.0f;
    dx = mb.cursor_velocity[0] / cv;
    dy = mb.cursor_velocity[1] / cv;
    cx = mb.cursor_position[0];
    cy = mb.cursor_position[1];
    radius = mb.cursor_radius;
  }
};

// The four channels of eight pixels as floats in 0..1.
struct Px8 {
  __m256 r, g, b, a;
};

__attribute__((target("avx2"), always_inline)) inline Px8 unpack8(__m256i p) {
  const __m256 inv = _mm256_set1_ps(kInv255);
  const __m256i bytes = _mm256_set1_epi32(0xff);
  return {channel8(p, 0, bytes, inv), channel8(p, 8, bytes, inv), channel8(p, 16, bytes, inv),
          channel8(p, 24, bytes, inv)};
}

// The pixels at (px + stx * i, py + sty * i), clamped as blur_along clamps them.
__attribute__((target("avx2"), always_inline)) inline __m256i sample8(const Tex& in, int W, int H, __m256 px,
                                                                      __m256 py, __m256 stx, __m256 sty, int i) {
  const __m256 zero = _mm256_setzero_ps(), fi = _mm256_set1_ps(float(i));
  const __m256 maxx = _mm256_set1_ps(float(W) - 1.0f), maxy = _mm256_set1_ps(float(H) - 1.0f);
  const __m256 sx = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(px, _mm256_mul_ps(stx, fi)), zero), maxx);
  const __m256 sy = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(py, _mm256_mul_ps(sty, fi)), zero), maxy);
  const __m256i ix = _mm256_max_epi32(_mm256_cvttps_epi32(sx), _mm256_setzero_si256());
  const __m256i iy = _mm256_max_epi32(_mm256_cvttps_epi32(sy), _mm256_setzero_si256());
  const __m256i idx = _mm256_add_epi32(_mm256_mullo_epi32(iy, _mm256_set1_epi32(int(in.stride / 4))), ix);
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(in.p), idx, 4);
}

// blur_along for eight lanes, each with its own step and sample count `n` (1 to 11): a lane adds
// exact zeros for the samples beyond its own, so its sums are those of its own samples in order.
__attribute__((target("avx2"))) Px8 blur_along8(const Tex& in, int W, int H, __m256 px, __m256 py, __m256 stx,
                                                __m256 sty, __m256i n) {
  const __m256i half_n = _mm256_srli_epi32(n, 1);
  alignas(32) int halves[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(halves), half_n);
  const int most = *std::max_element(halves, halves + 8);
  const __m256 fn = _mm256_cvtepi32_ps(n), one = _mm256_set1_ps(1.0f);
  const __m256 inv = _mm256_set1_ps(kInv255);
  const __m256i bytes = _mm256_set1_epi32(0xff);
  __m256 sr = _mm256_setzero_ps(), sg = sr, sb = sr, sa = sr, total = sr;
  for (int i = -most; i <= most; ++i) {
    const int ai = i < 0 ? -i : i;
    const __m256 own = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_add_epi32(half_n, _mm256_set1_epi32(1)),
                                                              _mm256_set1_epi32(ai)));
    const __m256 w = _mm256_and_ps(_mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(float(ai)), fn)), own);
    const __m256i p = sample8(in, W, H, px, py, stx, sty, i);
    sr = _mm256_add_ps(sr, _mm256_mul_ps(channel8(p, 0, bytes, inv), w));
    sg = _mm256_add_ps(sg, _mm256_mul_ps(channel8(p, 8, bytes, inv), w));
    sb = _mm256_add_ps(sb, _mm256_mul_ps(channel8(p, 16, bytes, inv), w));
    sa = _mm256_add_ps(sa, _mm256_mul_ps(channel8(p, 24, bytes, inv), w));
    total = _mm256_add_ps(total, w);
  }
  return {_mm256_div_ps(sr, total), _mm256_div_ps(sg, total), _mm256_div_ps(sb, total), _mm256_div_ps(sa, total)};
}

// mix(base, blurred, proximity) in the lanes of `near`, base in the others.
__attribute__((target("avx2"), always_inline)) inline __m256 mix8(__m256 near, __m256 base, __m256 blurred,
                                                                  __m256 keep, __m256 proximity) {
  const __m256 mixed = _mm256_add_ps(_mm256_mul_ps(base, keep), _mm256_mul_ps(blurred, proximity));
  return _mm256_blendv_ps(base, mixed, near);
}

// One channel to one byte per lane as store_ps rounds it.
__attribute__((target("avx2"), always_inline)) inline __m256i unorm8(__m256 c) {
  const __m256 clamped = _mm256_min_ps(_mm256_max_ps(c, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
  return _mm256_cvtps_epi32(_mm256_mul_ps(clamped, _mm256_set1_ps(255.0f)));
}

// motion_px for eight pixels of a row, every channel, lane for lane the same operations in the same
// order and precision. False, with nothing written, when the zoom centre lies among them.
__attribute__((target("avx2"))) bool motion_blur8(const ScreenBlur& sb, const CursorBlur& cb, const Tex& in, int W,
                                                  int H, int x, int y, std::uint8_t* out) {
  const __m256 px = _mm256_add_ps(_mm256_set1_ps(float(x)), _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256 py = _mm256_set1_ps(float(y));
  const __m256 one = _mm256_set1_ps(1.0f);
  Px8 result = unpack8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.at(x, y))));
  if (sb.zoom) {
    const __m256 ox = _mm256_sub_ps(px, _mm256_set1_ps(sb.zcx)), oy = _mm256_sub_ps(py, _mm256_set1_ps(sb.zcy));
    const __m256 zdist = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(ox, ox), _mm256_mul_ps(oy, oy)));
    if (_mm256_movemask_ps(_mm256_cmp_ps(zdist, one, _CMP_GT_OQ)) != 0xff) return false;
    const __m256 reach = _mm256_div_ps(zdist, _mm256_set1_ps(sb.width));
    const __m256 amount = _mm256_set1_ps(sb.zoom_amount), fn = _mm256_set1_ps(float(sb.zoom_n));
    const __m256 stx = _mm256_div_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_div_ps(ox, zdist), amount), reach), fn);
    const __m256 sty = _mm256_div_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_div_ps(oy, zdist), amount), reach), fn);
    result = blur_along8(in, W, H, px, py, stx, sty, _mm256_set1_epi32(sb.zoom_n));
  } else if (sb.move) {
    result = blur_along8(in, W, H, px, py, _mm256_set1_ps(sb.move_stx), _mm256_set1_ps(sb.move_sty),
                         _mm256_set1_epi32(sb.move_n));
  }
  if (cb.on) {
    const __m256 dx = _mm256_sub_ps(px, _mm256_set1_ps(cb.cx)), dy = _mm256_sub_ps(py, _mm256_set1_ps(cb.cy));
    const __m256 cdist = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)));
    const __m256 near = _mm256_cmp_ps(cdist, _mm256_set1_ps(cb.radius), _CMP_LT_OQ);
    if (_mm256_movemask_ps(near) != 0) {
      const __m256 proximity = _mm256_sub_ps(one, _mm256_div_ps(cdist, _mm256_set1_ps(cb.radius)));
      const __m256 amount = _mm256_min_ps(_mm256_mul_ps(_mm256_set1_ps(cb.k), proximity), _mm256_set1_ps(10.0f));
      const __m256i counted = _mm256_min_epi32(
          _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(amount, _mm256_set1_ps(2.0f)), one)), _mm256_set1_epi32(9));
      // Lanes beyond the radius keep their colour; they sample once so that nothing is undefined.
      const __m256i n = _mm256_blendv_epi8(_mm256_set1_epi32(1), counted, _mm256_castps_si256(near));
      const __m256 fn = _mm256_cvtepi32_ps(n);
      const __m256 stx = _mm256_div_ps(_mm256_mul_ps(_mm256_set1_ps(cb.dx), amount), fn);
      const __m256 sty = _mm256_div_ps(_mm256_mul_ps(_mm256_set1_ps(cb.dy), amount), fn);
      const Px8 blurred = blur_along8(in, W, H, px, py, _mm256_and_ps(stx, near), _mm256_and_ps(sty, near), n);
      const __m256 keep = _mm256_sub_ps(one, proximity);
      result = {mix8(near, result.r, blurred.r, keep, proximity), mix8(near, result.g, blurred.g, keep, proximity),
                mix8(near, result.b, blurred.b, keep, proximity), mix8(near, result.a, blurred.a, keep, proximity)};
    }
  }
  const __m256i packed =
      _mm256_or_si256(_mm256_or_si256(unorm8(result.r), _mm256_slli_epi32(unorm8(result.g), 8)),
                      _mm256_or_si256(_mm256_slli_epi32(unorm8(result.b), 16), _mm256_slli_epi32(unorm8(result.a), 24)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), packed);
  return true;
}

// The pixels x in [lo, hi) of one row for which `inside(x)` holds, for a predicate that holds on one
// interval of the row (rounded rectangles are convex). Empty: lo == hi.
template <class P>
std::pair<int, int> span_of(int lo, int hi, P&& inside) {
  int a = lo;
  while (a < hi && !inside(a)) ++a;
  int b = hi;
  while (b > a && !inside(b - 1)) --b;
  return {a, b};
}

class CpuRenderer final : public MrCoreRenderer {
 public:
  CpuRenderer(const MrRendererSettings& settings, const std::optional<std::filesystem::path>& cursor_dir,
              const MrCursorConfigs& configs, unsigned threads)
      : MrCoreRenderer(settings, cursor_dir, configs), pool_(threads) {
    W_ = int(settings.outputWidth);
    H_ = int(settings.outputHeight);
    colmap_.resize(std::size_t(W_));
    rowmap_.resize(std::size_t(H_));
    cam_colmap_.resize(std::size_t(W_));
    cam_rowmap_.resize(std::size_t(H_));
    const MrColor& bg = core_.background_color();
    store(background8_, {bg.r, bg.g, bg.b, bg.a});
    if (core_.uses_painted_background()) paint_background();
    core_.release_background_image();  // painted once: the picture is not read again
    log()->info("[MetalRenderer] Created successfully for {}x{} output (CPU, {} threads)", W_, H_, pool_.threads());
  }

  MrBackend backend() const override { return MrBackend::Cpu; }

  bool render_frame(const MrFrameInputs& in, const MrOutputFrame& output) override {
    const MrFrame& screen = in.screen;
    const MrFrame* webcam = in.webcam ? &*in.webcam : nullptr;
    if (!frames_fit(screen, output, 16384)) return false;
    Stopwatch watch(profiling_);
    const MrFrameRecords r =
        core_.fill_records(screen.width, screen.height, in);

    FrameContext c;
    c.r = &r;
    c.W = W_;
    c.H = H_;
    c.source = tex_of(screen);
    c.webcam = dummy_tex();
    if (r.webcam_enabled && webcam != nullptr && !webcam->empty() && webcam->stride >= std::size_t(webcam->width) * 4)
      c.webcam = tex_of(*webcam);
    c.cursor = tex_of(*r.cursor_image);
    c.device = core_.device_frame() ? tex_of(*core_.device_frame()) : dummy_tex();
    c.mask = core_.device_mask() ? tex_of(*core_.device_mask()) : dummy_tex();
    c.background = background_ ? &*background_ : nullptr;
    c.cursor_cos = std::cos(-r.cursor.rotation);
    c.cursor_sin = std::sin(-r.cursor.rotation);
    watch.lap(timings_.upload_ms);
    watch.lap(timings_.background_ms);

    // When the screen blur reads every row, the composite is drawn straight into the copy it reads
    // and the blur writes every row of the output: the frame is not copied in between.
    const bool masks = r.run_masks && r.mask_regions.any();
    const bool blur = r.run_motion_blur && r.motion_regions.any();
    const bool into_scratch = blur && !masks && blurs_rows(r.motion_regions, ScreenBlur(r.motion));
    composite(c, into_scratch ? scratch().output() : output);
    watch.lap(timings_.composite_ms);

    if (masks) apply_masks(c, r, output);
    watch.lap(timings_.masks_ms);

    if (blur) apply_motion_blur(c, r, output, into_scratch);
    watch.lap(timings_.motion_blur_ms);
    watch.lap(timings_.readback_ms);
    if (profiling_) ++timings_.frames;
    return true;
  }

 private:
  // Row bands of about equal work for the pool: several per thread so a slow band evens out.
  template <class F>
  void for_rows(int y0, int y1, F&& f) {
    const int rows = y1 - y0;
    if (rows <= 0) return;
    const int bands = std::min(rows, int(pool_.threads()) * 6);
    pool_.run(bands, [&](int b) {
      const int from = y0 + int(std::int64_t(rows) * b / bands);
      const int to = y0 + int(std::int64_t(rows) * (b + 1) / bands);
      for (int y = from; y < to; ++y) f(y);
    });
  }

  template <class F>
  void for_each_region(const MrRegions& regions, F&& f) {
    if (regions.full || dispatch_everywhere_) f(MrRect{0, 0, W_, H_});
    else
      for (int i = 0; i < regions.count; ++i) f(regions.rects[std::size_t(i)]);
  }

  // fill_gradient or fill_image, once per renderer: the background is the same for every frame.
  void paint_background() {
    background_.emplace(std::uint32_t(W_), std::uint32_t(H_));
    MrFrameBuffer& out = *background_;
    const float W = float(W_), H = float(H_);
    if (const std::optional<MrGradient>& g = core_.gradient()) {
      const V4 c1{g->color1.r, g->color1.g, g->color1.b, g->color1.a};
      const V4 c2{g->color2.r, g->color2.g, g->color2.b, g->color2.a};
      const float rad = g->angle * 3.14159265358979f / 180.0f;
      const float dx = std::sin(rad), dy = -std::cos(rad);
      for_rows(0, H_, [&](int y) {
        for (int x = 0; x < W_; ++x) {
          const float ux = float(x) / W, uy = float(y) / H;
          const float t = clamp01((ux - 0.5f) * dx + (uy - 0.5f) * dy + 0.5f);
          store(out.pixel(std::uint32_t(x), std::uint32_t(y)), mix(c1, c2, t));
        }
      });
    } else if (const std::optional<MrFrameBuffer>& image = core_.background_image()) {
      const Tex in = tex_of(*image);
      const float isx = in.fw(), isy = in.fh();
      const float out_aspect = W / H, in_aspect = isx / isy;
      const float scx = out_aspect > in_aspect ? 1.0f : out_aspect / in_aspect;
      const float scy = out_aspect > in_aspect ? in_aspect / out_aspect : 1.0f;
      for_rows(0, H_, [&](int y) {
        for (int x = 0; x < W_; ++x) {
          const float ux = clamp01((float(x) / W - 0.5f) * scx + 0.5f);
          const float uy = clamp01((float(y) / H - 0.5f) * scy + 0.5f);
          copy_px(out.pixel(std::uint32_t(x), std::uint32_t(y)),
                  in.at(std::clamp(trunc_i(std::min(ux * isx, isx - 1.0f)), 0, in.w - 1),
                        std::clamp(trunc_i(std::min(uy * isy, isy - 1.0f)), 0, in.h - 1)));
        }
      });
    }
  }

  // The composite: background (copied or filled), the video rectangle as a nearest-texel gather, and
  // the per-pixel kernel only where more than one thing meets (shadow band, rounded corners, device
  // frame) and over the webcam square and the cursor's box.
  void composite(const FrameContext& c, const MrOutputFrame& output) {
    const MrFrameRecords& r = *c.r;
    const FrameUniforms& fr = r.frame;
    const float vox = fr.video_origin[0], voy = fr.video_origin[1];
    const float vsx = fr.video_size[0], vsy = fr.video_size[1];
    const bool device = r.device.enabled != 0;

    // Where each output column and row samples the recording.
    if (!device) {
      const int sw = c.source.w, sh = c.source.h;
      for (int x = 0; x < W_; ++x)
        colmap_[std::size_t(x)] =
            std::clamp(trunc_i(clamp01((float(x) - vox) / vsx) * fr.source_size[0]), 0, sw - 1);
      for (int y = 0; y < H_; ++y)
        rowmap_[std::size_t(y)] =
            std::clamp(trunc_i(clamp01((float(y) - voy) / vsy) * fr.source_size[1]), 0, sh - 1);
      column_runs();
    }
    const MrRect video = padded_rect(vox, voy, vox + vsx, voy + vsy, W_, H_);
    const bool shadow = fr.shadow_intensity > 0.0f;
    const float reach = std::max(fr.shadow_blur, 0.0f) + 1.0f;  // beyond it the shadow adds nothing
    const float sox = vox + fr.shadow_offset[0], soy = voy + fr.shadow_offset[1];
    const MrRect shadow_box = padded_rect(sox - reach, soy - reach, sox + vsx + reach, soy + vsy + reach, W_, H_);

    // Overlays computed whole per pixel.
    MrRect overlays[3];
    int overlay_count = 0;
    int webcam_index = -1, cursor_index = -1;
    if (r.webcam.enabled != 0) {
      const WebcamUniforms& w = r.webcam;
      webcam_index = overlay_count;
      overlays[overlay_count++] =
          padded_rect(w.position[0], w.position[1], w.position[0] + w.size[0], w.position[1] + w.size[1], W_, H_);
      webcam_maps(c, overlays[webcam_index]);
    }
    const CursorUniforms& cu = r.cursor;
    if (cu.opacity > 0.0f && cu.size[0] > 0.0f) {
      // The picture's rectangle turned by the rotation about the hot spot.
      const float cs = std::cos(cu.rotation), sn = std::sin(cu.rotation);
      float minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
      for (int k = 0; k < 4; ++k) {
        const float u = ((k & 1) ? cu.size[0] : 0.0f) - cu.hotspot[0];
        const float v = ((k & 2) ? cu.size[1] : 0.0f) - cu.hotspot[1];
        const float x = cu.position[0] + u * cs - v * sn, y = cu.position[1] + u * sn + v * cs;
        minx = std::min(minx, x), maxx = std::max(maxx, x), miny = std::min(miny, y), maxy = std::max(maxy, y);
      }
      cursor_index = overlay_count;
      overlays[overlay_count++] = padded_rect(minx - 1, miny - 1, maxx + 1, maxy + 1, W_, H_);
      if (cu.click_radius > 0.0f && cu.click_opacity > 0.0f) {
        // Every effect fades to nothing within 1.5 radii (the spotlight to below 1e-6).
        const float e = cu.click_radius * 1.5f + 2.0f;
        overlays[overlay_count++] =
            padded_rect(cu.position[0] - e, cu.position[1] - e, cu.position[0] + e, cu.position[1] + e, W_, H_);
      }
    }

    // The band beside the video is the same as the last frame's while the layout, the corners, the
    // shadow and the background are: then it is copied from the band kept then.
    FrameUniforms key = fr;
    key.source_size[0] = key.source_size[1] = key.zoom_level = key.zoom_center[0] = key.zoom_center[1] = 0;
    std::fill(std::begin(key._pad), std::end(key._pad), 0.0f);
    const bool reuse_band = !device && band_.has_value() && std::memcmp(&key, &band_key_, sizeof key) == 0;
    if (!device && !band_) band_.emplace(std::uint32_t(W_), std::uint32_t(H_));
    band_key_ = key;

    std::uint32_t fill;
    std::memcpy(&fill, background8_, 4);
    // In the cursor's box the row already holds everything but the cursor (and the click, whose box
    // comes after): only the pixels the cursor's picture covers are computed again. A spotlight
    // reaches every pixel a little, so with one the whole box is.
    const bool whole_cursor_box = cu.click_radius > 0.0f && cu.click_opacity > 0.0f && cu.click_effect_type == 3;
    for_rows(0, H_, [&](int y) {
      std::uint8_t* out = output.row(std::uint32_t(y));
      if (device) {
        for (int x = 0; x < W_; ++x) store(out + 4 * x, composite_px(c, x, y));
        return;
      }
      const float py = float(y) + 0.5f;
      std::pair<int, int> vspan{0, 0}, sspan{0, 0};
      if (y >= video.y0 && y < video.y1)
        vspan = span_of(video.x0, video.x1, [&](int x) {
          return rounded_rect_distance(float(x) + 0.5f, py, vox, voy, vsx, vsy, fr.border_radius) < 0.0f;
        });
      if (shadow && y >= shadow_box.y0 && y < shadow_box.y1)
        sspan = span_of(shadow_box.x0, shadow_box.x1, [&](int x) {
          return rounded_rect_distance(float(x) + 0.5f - fr.shadow_offset[0], py - fr.shadow_offset[1], vox, voy, vsx,
                                       vsy, fr.border_radius) < fr.shadow_blur + 1.0f;
        });
      int a = W_, b = 0;
      for (const auto& s : {vspan, sspan})
        if (s.first < s.second) a = std::min(a, s.first), b = std::max(b, s.second);
      if (a >= b) a = b = 0;
      // Background.
      if (c.background != nullptr) {
        const std::uint8_t* bg = c.background->pixel(0, std::uint32_t(y));
        std::memcpy(out, bg, std::size_t(a) * 4);
        std::memcpy(out + 4 * b, bg + 4 * b, std::size_t(W_ - b) * 4);
      } else {
        for (int x = 0; x < a; ++x) std::memcpy(out + 4 * x, &fill, 4);
        for (int x = b; x < W_; ++x) std::memcpy(out + 4 * x, &fill, 4);
      }
      // The video span, and the shadow band around it.
      const std::uint8_t* src = c.source.at(0, rowmap_[std::size_t(y)]);
      // Outside the span every pixel lies outside the rounded rectangle (span_of tested each one).
      band_row(c, y, a, vspan.first, reuse_band, out);
      copy_video_span(out, src, std::max(a, vspan.first), vspan.second);
      band_row(c, y, std::max(a, vspan.second), b, reuse_band, out);
      // Webcam and cursor.
      for (int i = 0; i < overlay_count; ++i) {
        const MrRect& o = overlays[i];
        if (y < o.y0 || y >= o.y1) continue;
        if (i == webcam_index) webcam_row(c, o, y, out);
        else if (i == cursor_index && !whole_cursor_box)
          for (int x = o.x0; x < o.x1; ++x) {
            if (cursor_adds(c, x, y)) store(out + 4 * x, composite_px(c, x, y));
          }
        else
          for (int x = o.x0; x < o.x1; ++x) store(out + 4 * x, composite_px(c, x, y));
      }
    });
  }

  // band_px over [x0, x1) of row y, into the row and the kept band; or copied from the kept band.
  void band_row(const FrameContext& c, int y, int x0, int x1, bool reuse, std::uint8_t* out) {
    if (x0 >= x1) return;
    std::uint8_t* kept = band_->pixel(0, std::uint32_t(y));
    if (reuse) {
      std::memcpy(out + 4 * x0, kept + 4 * x0, std::size_t(x1 - x0) * 4);
      return;
    }
    for (int x = x0; x < x1; ++x) store(out + 4 * x, band_px(c, x, y));
    std::memcpy(kept + 4 * x0, out + 4 * x0, std::size_t(x1 - x0) * 4);
  }

  // Where the column map takes consecutive source columns: run_starts_ holds the first column of each
  // run and W_ last. With long runs (the recording shown at about its size or smaller) a row of the
  // video is copied a run at a time; a zoom's repeated columns go pixel by pixel.
  void column_runs() {
    run_starts_.clear();
    for (int x = 0; x < W_; ++x)
      if (x == 0 || colmap_[std::size_t(x)] != colmap_[std::size_t(x - 1)] + 1) run_starts_.push_back(x);
    run_starts_.push_back(W_);
    long_runs_ = std::size_t(W_) >= 8 * (run_starts_.size() - 1);
  }

  // Output pixels [lo, hi) of a row from the source row `src` through the column map.
  void copy_video_span(std::uint8_t* out, const std::uint8_t* src, int lo, int hi) const {
    const int* cols = colmap_.data();  // read once: the stores below could alias the vector
    if (!long_runs_) {
      for (int x = lo; x < hi; ++x) copy_px(out + 4 * x, src + std::size_t(cols[x]) * 4);
      return;
    }
    if (lo >= hi) return;
    // The run holding lo, then one copy per run.
    auto next = std::upper_bound(run_starts_.begin(), run_starts_.end(), lo);
    for (int x = lo; x < hi; ++next) {
      const int end = std::min(*next, hi);
      std::memcpy(out + 4 * x, src + std::size_t(cols[x]) * 4, std::size_t(end - x) * 4);
      x = end;
    }
  }

  // Where each column and row of the webcam square samples the webcam picture, as composite_px does.
  void webcam_maps(const FrameContext& c, const MrRect& o) {
    const WebcamUniforms& wc = c.r->webcam;
    const float bw = wc.border_width;
    const float iox = wc.position[0] + bw, ioy = wc.position[1] + bw;
    const float isx = wc.size[0] - 2.0f * bw, isy = wc.size[1] - 2.0f * bw;
    const float csx = c.webcam.fw(), csy = c.webcam.fh();
    const float cam_aspect = csx / std::max(csy, 1.0f);
    const float frame_aspect = isx / std::max(isy, 1.0f);
    for (int x = o.x0; x < o.x1; ++x) {
      float ux = clamp01((float(x) - iox) / isx);
      if (cam_aspect > frame_aspect) ux = (ux - 0.5f) * frame_aspect / cam_aspect + 0.5f;
      if (wc.mirror != 0) ux = 1.0f - ux;
      ux = clamp01(ux);
      cam_colmap_[std::size_t(x)] = std::clamp(trunc_i(std::min(ux * csx, csx - 1.0f)), 0, c.webcam.w - 1);
    }
    for (int y = o.y0; y < o.y1; ++y) {
      float uy = clamp01((float(y) - ioy) / isy);
      if (!(cam_aspect > frame_aspect)) uy = (uy - 0.5f) * cam_aspect / frame_aspect + 0.5f;
      uy = clamp01(uy);
      cam_rowmap_[std::size_t(y)] = std::clamp(trunc_i(std::min(uy * csy, csy - 1.0f)), 0, c.webcam.h - 1);
    }
  }

  // One row of the webcam square: the picture copied through the maps where it shows (inside the
  // rounded square and its border), composite_px on the border. Outside the rounded square the row
  // already holds what composite_px gives there but for the cursor, whose boxes are drawn after.
  void webcam_row(const FrameContext& c, const MrRect& o, int y, std::uint8_t* out) const {
    const WebcamUniforms& wc = c.r->webcam;
    const float bw = wc.border_width;
    const float iox = wc.position[0] + bw, ioy = wc.position[1] + bw;
    const float isx = wc.size[0] - 2.0f * bw, isy = wc.size[1] - 2.0f * bw;
    const float inner_radius = std::max(0.0f, wc.border_radius - bw);
    const float py = float(y) + 0.5f;
    auto inside = [&](int x) {
      return rounded_rect_distance(float(x) + 0.5f, py, wc.position[0], wc.position[1], wc.size[0], wc.size[1],
                                   wc.border_radius) < 0.0f;
    };
    const auto [oa, ob] = span_of(o.x0, o.x1, inside);
    const auto [a, b] = span_of(oa, ob, [&](int x) {
      return inside(x) &&
             !(bw > 0.0f && rounded_rect_distance(float(x) + 0.5f, py, iox, ioy, isx, isy, inner_radius) >= 0.0f);
    });
    // The border: a row that crosses the rounded square outside its picture, or left and right of it.
    const int left_end = a < b ? a : ob;
    for (int x = oa; x < left_end; ++x) store(out + 4 * x, composite_px(c, x, y));
    const std::uint8_t* cam = c.webcam.at(0, cam_rowmap_[std::size_t(y)]);
    for (int x = a; x < b; ++x) copy_px(out + 4 * x, cam + std::size_t(cam_colmap_[std::size_t(x)]) * 4);
    for (int x = std::max({a, b, left_end}); x < ob; ++x) store(out + 4 * x, composite_px(c, x, y));
  }

  MrFrameBuffer& scratch() {
    if (scratch_.width() != std::uint32_t(W_) || scratch_.height() != std::uint32_t(H_))
      scratch_ = MrFrameBuffer(std::uint32_t(W_), std::uint32_t(H_));
    return scratch_;
  }

  // A frozen copy of the output's rows [y0, y1) for passes that read their neighbours.
  Tex freeze(const MrOutputFrame& output, int y0, int y1) {
    MrFrameBuffer& s = scratch();
    y0 = std::max(y0, 0);
    y1 = std::min(y1, H_);
    for_rows(y0, y1, [&](int y) {
      std::memcpy(s.pixel(0, std::uint32_t(y)), output.row(std::uint32_t(y)), std::size_t(W_) * 4);
    });
    return tex_of(s);
  }

  void apply_masks(const FrameContext& c, const MrFrameRecords& r, const MrOutputFrame& output) {
    bool blur = false;
    for (int i = 0; i < std::min(r.masks.mask_count, kMaxMasks); ++i)
      blur = blur || (r.masks.masks[i].mask_type == 2 && r.masks.masks[i].blur_radius > 0.5f);
    // A pixel reads only itself unless a blur mask is active, and the rectangles overlap only when
    // one is: without blur the pass can work in place.
    const bool in_place = !blur && (r.mask_regions.full || dispatch_everywhere_ || r.mask_regions.count == 1);
    const Tex src = in_place ? tex_of(MrFrame(output)) : freeze(output, 0, H_);
    for_each_region(r.mask_regions, [&](const MrRect& rect) {
      for_rows(rect.y0, rect.y1, [&](int y) {
        std::uint8_t* out = output.row(std::uint32_t(y));
        for (int x = rect.x0; x < rect.x1; ++x) store(out + 4 * x, masks_px(c, src, x, y));
      });
    });
  }

  // Whether the screen channels run over every row, eight pixels at a time.
  bool rows_apply(const MrRegions& regions) const {
    return regions.full && !dispatch_everywhere_ && (regions.base & kMotionCursor) == 0 && has_avx2_;
  }
  bool blurs_rows(const MrRegions& regions, const ScreenBlur& sb) const {
    return rows_apply(regions) && !sb.identity_away_from_centre();
  }

  // `composed`: the composite was drawn into the scratch picture instead of the output (only when
  // blurs_rows holds).
  void apply_motion_blur(const FrameContext& c, const MrFrameRecords& r, const MrOutputFrame& output, bool composed) {
    const ScreenBlur sb(r.motion);
    const MrRegions& regions = r.motion_regions;
    const bool rows = rows_apply(regions);
    if (rows && sb.identity_away_from_centre()) {
      // The screen channels change no pixel but, while the screen also moves, those at the zoom centre.
      MrRegions only = regions;
      only.full = false;
      if (sb.zoom && sb.move_changes()) {
        const int cx = trunc_i(std::clamp(sb.zcx, -4.0f, float(W_) + 4.0f));
        const int cy = trunc_i(std::clamp(sb.zcy, -4.0f, float(H_) + 4.0f));
        only.add(MrRect{cx - 2, cy - 2, cx + 3, cy + 3}, std::uint32_t(W_), std::uint32_t(H_), kMotionScreen);
      }
      if (only.any()) blur_pixelwise(c, only, output);
      return;
    }
    if (rows) blur_rows(c, sb, regions, output, composed);
    else blur_pixelwise(c, regions, output);
  }

  // motion_px over the regions (or everywhere), from a frozen copy of the rows they can read.
  void blur_pixelwise(const FrameContext& c, const MrRegions& regions, const MrOutputFrame& output) {
    // Samples reach at most 8 pixels from their own in the cursor channel, 8 in the move channel.
    int y0 = H_, y1 = 0;
    for_each_region(regions, [&](const MrRect& rect) {
      y0 = std::min(y0, rect.y0 - 16);
      y1 = std::max(y1, rect.y1 + 16);
    });
    if (regions.full || dispatch_everywhere_) y0 = 0, y1 = H_;
    const Tex in = freeze(output, y0, y1);
    const bool eight = !dispatch_everywhere_ && has_avx2_;
    const ScreenBlur sb(r_motion(c));
    const CursorBlur cb(r_motion(c));
    for_each_region(regions, [&](const MrRect& rect) {
      for_rows(rect.y0, rect.y1, [&](int y) {
        std::uint8_t* out = output.row(std::uint32_t(y));
        int x = rect.x0;
        if (eight)
          for (; x + 8 <= rect.x1; x += 8)
            if (!motion_blur8(sb, cb, in, W_, H_, x, y, out))
              for (int k = x; k < x + 8; ++k) store(out + 4 * k, motion_px(c, in, k, y));
        for (; x < rect.x1; ++x) store(out + 4 * x, motion_px(c, in, x, y));
      });
    });
  }

  static const MotionBlurUniforms& r_motion(const FrameContext& c) { return c.r->motion; }

  // The screen channels over every row, eight pixels at a time; pixel by pixel where the cursor
  // channel also applies (its rectangles, one pixel wider), at the zoom centre and at a row's end.
  // `composed`: the frame is in the scratch picture already and every row of the output is written.
  void blur_rows(const FrameContext& c, const ScreenBlur& sb, const MrRegions& regions, const MrOutputFrame& output,
                 bool composed) {
    const Tex in = composed ? tex_of(scratch()) : freeze(output, 0, H_);
    const CursorBlur cb(r_motion(c));
    for_rows(0, H_, [&](int y) {
      std::uint8_t* out = output.row(std::uint32_t(y));
      if (composed) std::memcpy(out, in.at(0, y), std::size_t(W_) * 4);
      auto scalar = [&](int from, int to) {
        for (int x = from; x < to; ++x) store(out + 4 * x, motion_px(c, in, x, y));
      };
      // Where the cursor channel may apply: every channel, eight pixels at a time.
      auto all_channels = [&](int from, int to) {
        int x = from;
        for (; x + 8 <= to; x += 8)
          if (!motion_blur8(sb, cb, in, W_, H_, x, y, out)) scalar(x, x + 8);
        scalar(x, to);
      };
      int x = 0;
      while (x < W_) {
        // The next pixel-by-pixel span on this row at or after x.
        int skip_from = W_, skip_to = W_;
        for (int i = 0; i < regions.count; ++i) {
          const MrRect& o = regions.rects[std::size_t(i)];
          if (y < o.y0 - 1 || y >= o.y1 + 1) continue;
          const int a = std::max(o.x0 - 1, 0), b = std::min(o.x1 + 1, W_);
          if (b > x && a < skip_from) skip_from = std::max(a, x), skip_to = b;
        }
        for (; x + 8 <= skip_from; x += 8)
          if (!screen_blur8(sb, in, W_, H_, x, y, out)) scalar(x, x + 8);
        scalar(x, skip_from);
        all_channels(skip_from, skip_to);
        x = skip_to;
      }
    });
  }

  MrThreadPool pool_;
  const bool has_avx2_ = __builtin_cpu_supports("avx2");
  int W_ = 0, H_ = 0;
  std::uint8_t background8_[4] = {};
  std::optional<MrFrameBuffer> background_;
  MrFrameBuffer scratch_;
  std::vector<int> colmap_, rowmap_;
  std::vector<int> run_starts_;
  bool long_runs_ = false;
  // The band beside the video as the last frame drew it, and what it was drawn for.
  std::optional<MrFrameBuffer> band_;
  FrameUniforms band_key_{};
  std::vector<int> cam_colmap_, cam_rowmap_;
};

}  // namespace

std::unique_ptr<MrRenderer> create_cpu_renderer(const MrRendererSettings& settings,
                                                const std::optional<std::filesystem::path>& cursor_dir,
                                                const MrCursorConfigs& cursor_configs, unsigned threads) {
  if (settings.outputWidth == 0 || settings.outputHeight == 0 || settings.outputWidth > 16384 ||
      settings.outputHeight > 16384) {
    log()->error("[MetalRenderer] Failed to create Metal device: output size {}x{} is not usable", settings.outputWidth,
                 settings.outputHeight);
    return nullptr;
  }
  return std::make_unique<CpuRenderer>(settings, cursor_dir, cursor_configs, threads == 0 ? mr_usable_cpus() : threads);
}

}  // namespace quorvan::native_media::renderer
