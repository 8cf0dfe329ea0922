#pragma once
// The records the kernels read, byte for byte: two-component vectors on 8 bytes, three- and
// four-component vectors on 16. The GLSL blocks in kernels.cpp declare the same members with the
// same explicit padding (std140 then gives the same offsets; a GPU test checks them).
#include <cstddef>
#include <cstdint>

namespace quorvan::native_media::renderer {

inline constexpr int kMaxMasks = 8;

struct FrameUniforms {
  float output_size[2];
  float video_origin[2];
  float video_size[2];
  float source_size[2];
  float border_radius;
  float zoom_level;
  float zoom_center[2];
  float background_color[4];
  float shadow_intensity;
  float shadow_blur;
  float shadow_offset[2];
  std::int32_t use_gradient;
  float _pad[3];
};
static_assert(sizeof(FrameUniforms) == 96);
static_assert(offsetof(FrameUniforms, border_radius) == 32);
static_assert(offsetof(FrameUniforms, zoom_center) == 40);
static_assert(offsetof(FrameUniforms, background_color) == 48);
static_assert(offsetof(FrameUniforms, shadow_intensity) == 64);
static_assert(offsetof(FrameUniforms, shadow_offset) == 72);
static_assert(offsetof(FrameUniforms, use_gradient) == 80);

struct CursorUniforms {
  float position[2];
  float size[2];
  float hotspot[2];
  float opacity;
  float click_radius;
  float click_opacity;
  float rotation;
  std::int32_t click_effect_type;
  float _pad0;
  float click_effect_color[3];
  float _pad1;
  float click_progress;
  float _pad2[3];
};
static_assert(sizeof(CursorUniforms) == 80);
static_assert(offsetof(CursorUniforms, opacity) == 24);
static_assert(offsetof(CursorUniforms, rotation) == 36);
static_assert(offsetof(CursorUniforms, click_effect_type) == 40);
static_assert(offsetof(CursorUniforms, click_effect_color) == 48);
static_assert(offsetof(CursorUniforms, click_progress) == 64);

struct WebcamUniforms {
  float position[2];
  float size[2];
  float border_radius;
  float border_width;
  float _pad0[2];
  float border_color[4];
  std::int32_t mirror;
  std::int32_t enabled;
  float _pad1[2];
};
static_assert(sizeof(WebcamUniforms) == 64);
static_assert(offsetof(WebcamUniforms, border_width) == 20);
static_assert(offsetof(WebcamUniforms, border_color) == 32);
static_assert(offsetof(WebcamUniforms, mirror) == 48);
static_assert(offsetof(WebcamUniforms, enabled) == 52);

struct DeviceFrameUniforms {
  float screen_origin[2];
  float screen_size[2];
  std::int32_t enabled;
  float _pad;
};
static_assert(sizeof(DeviceFrameUniforms) == 24);
static_assert(offsetof(DeviceFrameUniforms, enabled) == 16);

struct MaskUniforms {
  float position[2];
  float size[2];
  std::int32_t mask_type;  // 0 none, 1 highlight, 2 blur
  float opacity;
  float blur_radius;
  float _padding;
};
static_assert(sizeof(MaskUniforms) == 32);

struct MasksBuffer {
  std::int32_t mask_count;
  std::int32_t _pad1, _pad2, _pad3;
  MaskUniforms masks[kMaxMasks];
};
static_assert(sizeof(MasksBuffer) == 272);
static_assert(offsetof(MasksBuffer, masks) == 16);

struct ShortcutUniforms {
  std::int32_t has_command, has_control, has_option, has_shift;
  float opacity;
  std::int32_t position;
  float _pad1, _pad2;
};
static_assert(sizeof(ShortcutUniforms) == 32);
static_assert(offsetof(ShortcutUniforms, opacity) == 16);
static_assert(offsetof(ShortcutUniforms, position) == 20);

struct MotionBlurUniforms {
  float output_size[2];
  std::int32_t cursor_enabled;
  float cursor_intensity;
  float cursor_velocity[2];
  float cursor_position[2];
  float cursor_radius;
  std::int32_t screen_move_enabled;
  float screen_move_intensity;
  float _pad0;
  float screen_move_velocity[2];
  std::int32_t screen_zoom_enabled;
  float screen_zoom_intensity;
  float zoom_velocity;
  float _pad1;
  float zoom_center[2];
};
static_assert(sizeof(MotionBlurUniforms) == 80);
static_assert(offsetof(MotionBlurUniforms, cursor_velocity) == 16);
static_assert(offsetof(MotionBlurUniforms, cursor_radius) == 32);
static_assert(offsetof(MotionBlurUniforms, screen_move_velocity) == 48);
static_assert(offsetof(MotionBlurUniforms, screen_zoom_enabled) == 56);
static_assert(offsetof(MotionBlurUniforms, zoom_velocity) == 64);
static_assert(offsetof(MotionBlurUniforms, zoom_center) == 72);

// The background kernel's parameters.
struct GradientUniforms {
  float color1[4];
  float color2[4];
  float angle;
  float _pad[3];
};
static_assert(sizeof(GradientUniforms) == 48);

}  // namespace quorvan::native_media::renderer
