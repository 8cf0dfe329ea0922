#include "native-media/renderer/kernels.hpp"

namespace quorvan::native_media::renderer {

namespace {

// Shared by every kernel: the work group, the region origin and the helpers.
constexpr const char* kPrelude = R"GLSL(#version 430 core
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;
layout(location = 0) uniform ivec2 u_origin;
layout(location = 1) uniform ivec2 u_limit;  // the dispatch's cell ends here (exclusive)
// The features this build of a kernel carries (see kCompShadow and its kin); all when not given.
#ifndef FEATURES
#define FEATURES 0xFFFF
#endif

// smoothstep that stays defined when both edges meet: a hard step there.
float smooth_edge(float e0, float e1, float x) {
  if (e1 <= e0) return x < e0 ? 0.0 : 1.0;
  float t = clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

float rounded_rect_distance(vec2 p, vec2 origin, vec2 size, float r) {
  vec2 q = abs(p - origin - size * 0.5) - size * 0.5 + r;
  return min(max(q.x, q.y), 0.0) + length(max(q, vec2(0.0))) - r;
}

vec4 fetch_clamped(sampler2D tex, vec2 texel) {
  ivec2 size = textureSize(tex, 0);
  return texelFetch(tex, clamp(ivec2(texel), ivec2(0), size - 1), 0);
}
)GLSL";

constexpr const char* kComposite = R"GLSL(
layout(std140, binding = 0) uniform FrameBlock {
  vec2 output_size;
  vec2 video_origin;
  vec2 video_size;
  vec2 source_size;
  float border_radius;
  float zoom_level;
  vec2 zoom_center;
  vec4 background_color;
  float shadow_intensity;
  float shadow_blur;
  vec2 shadow_offset;
  int use_gradient;
} fr;

layout(std140, binding = 1) uniform CursorBlock {
  vec2 position;
  vec2 size;
  vec2 hotspot;
  float opacity;
  float click_radius;
  float click_opacity;
  float rotation;
  int click_effect_type;
  float _pad0;
  vec3 click_effect_color;
  float _pad1;
  float click_progress;
} cu;

layout(std140, binding = 2) uniform WebcamBlock {
  vec2 position;
  vec2 size;
  float border_radius;
  float border_width;
  vec2 _pad0;
  vec4 border_color;
  int mirror;
  int enabled;
} wc;

layout(std140, binding = 3) uniform DeviceFrameBlock {
  vec2 screen_origin;
  vec2 screen_size;
  int enabled;
} df;

layout(binding = 0) uniform sampler2D source;
layout(binding = 1) uniform sampler2D webcam;
layout(binding = 2) uniform sampler2D cursor_tex;
layout(binding = 4) uniform sampler2D device_tex;
layout(binding = 5) uniform sampler2D device_mask;
layout(rgba8, binding = 0) uniform image2D outp;

vec4 blend_effect(vec4 colour, vec3 e, float a) { return mix(colour, vec4(e, a), a); }

float ripple_ring(float dist, float rad, float opacity) {
  return (1.0 - smooth_edge(rad - 2.5, rad, dist)) * smooth_edge(rad - 5.0, rad - 2.5, dist) * opacity;
}

void main() {
  ivec2 gid = ivec2(gl_GlobalInvocationID.xy) + u_origin;
  if (gid.x >= int(fr.output_size.x) || gid.y >= int(fr.output_size.y) || any(greaterThanEqual(gid, u_limit))) return;
  // Shapes (rounded rectangles, click effects) are tested at the pixel's centre, so a rectangle from
  // x0 to x1 covers exactly the pixels x0 .. x1 - 1 on every edge; pictures are looked up from the
  // pixel's corner.
  vec2 pos = vec2(gid) + 0.5;
  vec2 corner = vec2(gid);

  vec4 colour = fr.use_gradient != 0 ? imageLoad(outp, gid) : fr.background_color;

#if (FEATURES & 1)
  if (fr.shadow_intensity > 0.0) {
    float d = rounded_rect_distance(pos - fr.shadow_offset, fr.video_origin, fr.video_size, fr.border_radius);
    float s = (1.0 - smooth_edge(0.0, fr.shadow_blur, d)) * fr.shadow_intensity * 0.5;
    colour = mix(colour, vec4(0.0, 0.0, 0.0, 1.0), s);
  }
#endif

#if (FEATURES & 2)
  if (df.enabled == 0) {
#else
  {
#endif
    if (rounded_rect_distance(pos, fr.video_origin, fr.video_size, fr.border_radius) < 0.0) {
      vec2 local = clamp((corner - fr.video_origin) / fr.video_size, 0.0, 1.0);
      colour = fetch_clamped(source, local * fr.source_size);
    }
  }
#if (FEATURES & 2)
  else {
    vec2 fuv = clamp((corner - fr.video_origin) / fr.video_size, 0.0, 1.0);
    vec2 mask_size = vec2(textureSize(device_mask, 0));
    if (fetch_clamped(device_mask, min(fuv * mask_size, mask_size - 1.0)).r > 0.5) {
      vec2 uv = clamp((corner - df.screen_origin) / df.screen_size, 0.0, 1.0);
      float source_aspect = fr.source_size.x / max(fr.source_size.y, 1.0);
      float screen_aspect = df.screen_size.x / max(df.screen_size.y, 1.0);
      vec2 suv = source_aspect > screen_aspect
          ? vec2((uv.x - 0.5) * screen_aspect / source_aspect + 0.5, uv.y)
          : vec2(uv.x, (uv.y - 0.5) * source_aspect / screen_aspect + 0.5);
      suv = clamp(suv, 0.0, 1.0);
      colour = fetch_clamped(source, min(suv * fr.source_size, fr.source_size - 1.0));
    }
    if (rounded_rect_distance(pos, fr.video_origin, fr.video_size, 0.0) < 0.0) {
      vec2 frame_size = vec2(textureSize(device_tex, 0));
      vec4 t = fetch_clamped(device_tex, min(fuv * frame_size, frame_size - 1.0));
      colour = mix(colour, vec4(t.rgb, 1.0), t.a);
    }
  }
#endif

#if (FEATURES & 4)
  if (wc.enabled != 0 && rounded_rect_distance(pos, wc.position, wc.size, wc.border_radius) < 0.0) {
    float bw = wc.border_width;
    vec2 inner_origin = wc.position + bw;
    vec2 inner_size = wc.size - 2.0 * bw;
    float inner_radius = max(0.0, wc.border_radius - bw);
    if (bw > 0.0 && rounded_rect_distance(pos, inner_origin, inner_size, inner_radius) >= 0.0) {
      colour = wc.border_color;
    } else {
      vec2 uv = clamp((corner - inner_origin) / inner_size, 0.0, 1.0);
      vec2 cam_size = vec2(textureSize(webcam, 0));
      float cam_aspect = cam_size.x / max(cam_size.y, 1.0);
      float frame_aspect = inner_size.x / max(inner_size.y, 1.0);
      if (cam_aspect > frame_aspect) uv.x = (uv.x - 0.5) * frame_aspect / cam_aspect + 0.5;
      else uv.y = (uv.y - 0.5) * cam_aspect / frame_aspect + 0.5;
      if (wc.mirror != 0) uv.x = 1.0 - uv.x;
      uv = clamp(uv, 0.0, 1.0);
      colour = fetch_clamped(webcam, min(uv * cam_size, cam_size - 1.0));
    }
  }
#endif

#if (FEATURES & 8)
  if (cu.opacity > 0.0 && cu.size.x > 0.0) {
    vec2 d = corner - cu.position;
    float a = -cu.rotation;
    vec2 local = vec2(d.x * cos(a) - d.y * sin(a), d.x * sin(a) + d.y * cos(a)) + cu.hotspot;
    if (all(greaterThanEqual(local, vec2(0.0))) && all(lessThan(local, cu.size))) {
      vec2 tex_size = vec2(textureSize(cursor_tex, 0));
      vec4 c = fetch_clamped(cursor_tex, local / cu.size * tex_size);
      // Cursor pictures hold straight colour: blend them as such.
      colour = mix(colour, vec4(c.rgb, 1.0), c.a * cu.opacity);
    }
    float R = cu.click_radius;
    float o = cu.click_opacity;
    if (R > 0.0 && o > 0.0) {
      float dist = length(pos - cu.position);
      vec3 e = cu.click_effect_color;
      if (cu.click_effect_type == 0) {
        if (dist < R) {
          float alpha = smooth_edge(0.7 * R, 0.7 * R + 2.0, dist) * (1.0 - smooth_edge(R - 2.0, R, dist)) * o;
          colour = blend_effect(colour, e, alpha);
        }
      } else if (cu.click_effect_type == 1) {
        colour = blend_effect(colour, e, ripple_ring(dist, R, o));
        colour = blend_effect(colour, e, ripple_ring(dist, 0.5 * R, 0.5 * o));
      } else if (cu.click_effect_type == 2) {
        float radius = R * (1.0 - cu.click_progress * 0.5);
        if (dist < radius) colour = blend_effect(colour, e, (1.0 - smooth_edge(radius - 2.0, radius, dist)) * o);
      } else if (cu.click_effect_type == 3) {
        colour = blend_effect(colour, e, exp(-dist * dist / (R * R * 0.15)) * o * 0.6);
      }
    }
  }
#endif

  imageStore(outp, gid, colour);
}
)GLSL";

constexpr const char* kFillGradient = R"GLSL(
layout(std140, binding = 8) uniform GradientBlock {
  vec4 color1;
  vec4 color2;
  float angle;
} gr;
layout(rgba8, binding = 0) writeonly uniform image2D outp;

void main() {
  ivec2 gid = ivec2(gl_GlobalInvocationID.xy) + u_origin;
  ivec2 size = imageSize(outp);
  if (gid.x >= size.x || gid.y >= size.y || any(greaterThanEqual(gid, u_limit))) return;
  vec2 uv = vec2(gid) / vec2(size);
  float rad = gr.angle * 3.14159265358979 / 180.0;
  vec2 direction = vec2(sin(rad), -cos(rad));
  float t = clamp(dot(uv - 0.5, direction) + 0.5, 0.0, 1.0);
  imageStore(outp, gid, mix(gr.color1, gr.color2, t));
}
)GLSL";

constexpr const char* kFillImage = R"GLSL(
layout(binding = 0) uniform sampler2D inp;
layout(rgba8, binding = 0) writeonly uniform image2D outp;

void main() {
  ivec2 gid = ivec2(gl_GlobalInvocationID.xy) + u_origin;
  ivec2 size = imageSize(outp);
  if (gid.x >= size.x || gid.y >= size.y || any(greaterThanEqual(gid, u_limit))) return;
  vec2 out_size = vec2(size);
  vec2 in_size = vec2(textureSize(inp, 0));
  float out_aspect = out_size.x / out_size.y;
  float in_aspect = in_size.x / in_size.y;
  vec2 scale = out_aspect > in_aspect ? vec2(1.0, in_aspect / out_aspect) : vec2(out_aspect / in_aspect, 1.0);
  vec2 uv = clamp((vec2(gid) / out_size - 0.5) * scale + 0.5, 0.0, 1.0);
  imageStore(outp, gid, fetch_clamped(inp, min(uv * in_size, in_size - 1.0)));
}
)GLSL";

constexpr const char* kApplyMasks = R"GLSL(
struct MaskUniforms {
  vec2 position;
  vec2 size;
  int mask_type;
  float opacity;
  float blur_radius;
  float _padding;
};
layout(std140, binding = 4) uniform MasksBlock {
  int mask_count;
  int _pad1;
  int _pad2;
  int _pad3;
  MaskUniforms masks[8];
} mk;
layout(std140, binding = 5) uniform ShortcutBlock {
  int has_command;
  int has_control;
  int has_option;
  int has_shift;
  float opacity;
  int position;
  float _pad1;
  float _pad2;
} sc;
layout(std140, binding = 6) uniform OutputSizeBlock {
  vec2 output_size;
} os;

layout(binding = 0) uniform sampler2D source;
layout(rgba8, binding = 0) writeonly uniform image2D outp;

bool inside_rect(vec2 p, vec2 origin, vec2 size) {
  return p.x >= origin.x && p.x < origin.x + size.x && p.y >= origin.y && p.y < origin.y + size.y;
}

void main() {
  ivec2 gid = ivec2(gl_GlobalInvocationID.xy) + u_origin;
  if (gid.x >= int(os.output_size.x) || gid.y >= int(os.output_size.y) || any(greaterThanEqual(gid, u_limit))) return;
  vec2 pos = vec2(gid);
  vec4 colour = texelFetch(source, gid, 0);

#if (FEATURES & 3)
  if (mk.mask_count > 0) {
    float factor = 1.0;
    int count = min(mk.mask_count, 8);
    for (int i = 0; i < count; ++i) {
      bool inside = inside_rect(pos, mk.masks[i].position, mk.masks[i].size);
      if (mk.masks[i].mask_type == 1) {
        if (!inside) factor = min(factor, mk.masks[i].opacity);
      }
#if (FEATURES & 2)
      else if (mk.masks[i].mask_type == 2 && inside && mk.masks[i].blur_radius > 0.5) {
        float step = max(1.0, mk.masks[i].blur_radius / 3.0);
        vec4 sum = vec4(0.0);
        for (int dy = -3; dy <= 3; ++dy) {
          for (int dx = -3; dx <= 3; ++dx) {
            ivec2 p = clamp(ivec2(pos + vec2(float(dx), float(dy)) * step), ivec2(0), ivec2(os.output_size) - 1);
            sum += texelFetch(source, p, 0);
          }
        }
        colour = sum / 49.0;
      }
#endif
    }
    if (factor < 1.0) colour.rgb *= factor;
  }
#endif

#if (FEATURES & 4)
  int n = sc.has_command + sc.has_control + sc.has_option + sc.has_shift;
  if (sc.opacity > 0.0 && n > 0) {
    float width = 12.0 + 26.0 * float(n) + 12.0;
    float W = os.output_size.x;
    float H = os.output_size.y;
    vec2 origin;
    if (sc.position == 1) origin = vec2(40.0, H - 76.0);
    else if (sc.position == 2) origin = vec2(W - width - 40.0, H - 76.0);
    else if (sc.position == 3) origin = vec2((W - width) / 2.0, 40.0);
    else origin = vec2((W - width) / 2.0, H - 76.0);
    if (rounded_rect_distance(pos + 0.5, origin, vec2(width, 36.0), 18.0) < 0.0) {
      colour = mix(colour, vec4(0.15, 0.15, 0.15, 0.9 * sc.opacity), 0.9 * sc.opacity);
      int flags[4] = int[4](sc.has_command, sc.has_option, sc.has_control, sc.has_shift);
      int index = 0;
      for (int k = 0; k < 4; ++k) {
        if (flags[k] == 0) continue;
        vec2 square = origin + vec2(12.0 + 26.0 * float(index), 8.0);
        if (inside_rect(pos, square, vec2(20.0))) colour = mix(colour, vec4(1.0, 1.0, 1.0, sc.opacity), 0.9);
        ++index;
      }
    }
  }
#endif

  imageStore(outp, gid, colour);
}
)GLSL";

constexpr const char* kApplyMotionBlur = R"GLSL(
layout(std140, binding = 7) uniform MotionBlurBlock {
  vec2 output_size;
  int cursor_enabled;
  float cursor_intensity;
  vec2 cursor_velocity;
  vec2 cursor_position;
  float cursor_radius;
  int screen_move_enabled;
  float screen_move_intensity;
  float _pad0;
  vec2 screen_move_velocity;
  int screen_zoom_enabled;
  float screen_zoom_intensity;
  float zoom_velocity;
  float _pad1;
  vec2 zoom_center;
} mb;

layout(binding = 0) uniform sampler2D inp;
layout(rgba8, binding = 0) writeonly uniform image2D outp;

vec4 sample_at(vec2 p) {
  return texelFetch(inp, ivec2(clamp(p, vec2(0.0), mb.output_size - 1.0)), 0);
}

// Weighted samples along `step` (one sample per i in -(n/2)..n/2, weight 1 - |i|/n).
vec4 blur_along(vec2 pos, vec2 step, int n) {
  vec4 sum = vec4(0.0);
  float total = 0.0;
  int half_n = n / 2;
  for (int i = -half_n; i <= half_n; ++i) {
    float w = 1.0 - abs(float(i)) / float(n);
    sum += sample_at(pos + step * float(i)) * w;
    total += w;
  }
  return sum / total;
}

void main() {
  ivec2 gid = ivec2(gl_GlobalInvocationID.xy) + u_origin;
  if (gid.x >= int(mb.output_size.x) || gid.y >= int(mb.output_size.y) || any(greaterThanEqual(gid, u_limit))) return;
  vec2 pos = vec2(gid);
  vec4 c = texelFetch(inp, gid, 0);
  vec4 result = c;
  bool applied = false;

#if (FEATURES & 1)
  float v = length(mb.screen_move_velocity);
  if (mb.screen_move_enabled != 0 && mb.screen_move_intensity > 0.0 && v > 0.01) {
    vec2 direction = mb.screen_move_velocity / v;
    float amount = min(v * mb.screen_move_intensity * 20.0, 15.0);
    int n = min(int(amount * 2.0 + 1.0), 11);
    result = blur_along(pos, direction * amount / float(n), n);
    applied = true;
  }

  float zv = abs(mb.zoom_velocity);
  float zdist = length(pos - mb.zoom_center);
  if (mb.screen_zoom_enabled != 0 && mb.screen_zoom_intensity > 0.0 && zv > 0.05 && zdist > 1.0) {
    vec2 direction = (pos - mb.zoom_center) / zdist;
    float amount = min(zv * mb.screen_zoom_intensity * 10.0, 12.0);
    int n = min(int(amount * 2.0 + 1.0), 9);
    result = blur_along(pos, direction * amount * (zdist / mb.output_size.x) / float(n), n);
    applied = true;
  }
#endif

#if (FEATURES & 2)
  float cv = length(mb.cursor_velocity);
  float cdist = length(pos - mb.cursor_position);
  if (mb.cursor_enabled != 0 && mb.cursor_intensity > 0.0 && cv > 0.01 && cdist < mb.cursor_radius) {
    float proximity = 1.0 - cdist / mb.cursor_radius;
    float amount = min(cv * mb.cursor_intensity * 15.0 * proximity, 10.0);
    int n = min(int(amount * 2.0 + 1.0), 9);
    vec2 direction = mb.cursor_velocity / cv;
    vec4 blurred = blur_along(pos, direction * amount / float(n), n);
    result = mix(applied ? result : c, blurred, proximity);
    applied = true;
  }
#endif

  imageStore(outp, gid, applied ? result : c);
}
)GLSL";

}  // namespace

const GlKernelSources& gl_kernel_sources() {
  static const GlKernelSources sources{
      std::string(kPrelude) + kComposite,     std::string(kPrelude) + kFillGradient,
      std::string(kPrelude) + kFillImage,     std::string(kPrelude) + kApplyMasks,
      std::string(kPrelude) + kApplyMotionBlur,
  };
  return sources;
}

}  // namespace quorvan::native_media::renderer
