#include "native-media/export/overlays.hpp"

#include <algorithm>
#include <cmath>

#include "native-media/renderer/resources.hpp"

namespace quorvan::native_media::export_ {

using namespace renderer;

namespace {

std::uint8_t channel(float f) { return static_cast<std::uint8_t>(std::clamp(std::lround(f * 255.0f), 0L, 255L)); }

}  // namespace

MrWebcamOverlay webcam_overlay(const VexWebcamSettings& s, float level, float W, float H) {
  MrWebcamOverlay o;
  if (!s.enabled) return o;
  float shrink = s.scale_on_zoom > 0 ? std::clamp(s.scale_on_zoom, 0.2f, 1.0f) : 0.7f;
  float factor = level > 1 && shrink < 1 ? 1 - (1 - shrink) * std::min(level - 1, 1.0f) : 1.0f;
  float size = s.size * W * factor;
  o.enabled = true;
  o.size = size;
  if (s.anchor == "top-left") {
    o.x = s.margin_x;
    o.y = s.margin_y;
  } else if (s.anchor == "top-right") {
    o.x = W - size - s.margin_x;
    o.y = s.margin_y;
  } else if (s.anchor == "bottom-left") {
    o.x = s.margin_x;
    o.y = H - size - s.margin_y;
  } else {
    o.x = W - size - s.margin_x;
    o.y = H - size - s.margin_y;
  }
  o.shape = s.shape;
  o.cornerRadius = s.shape == "circle" ? size * 0.5f : s.corner_radius * factor;
  o.borderWidth = s.border_width * factor;
  MrColor c = mr_parse_hex_color(s.border_color);
  o.borderColor = MrBorderColor{channel(c.r), channel(c.g), channel(c.b), 255};
  o.mirror = s.mirror;
  return o;
}

void masks_at(std::span<const VexMask> masks, double t, std::vector<MrMaskRegion>& out) {
  out.clear();
  for (const VexMask& m : masks) {
    if (m.isDisabled || t < m.startTime || t > m.endTime) continue;
    double fade = std::max(0.0, std::min({1.0, (m.endTime - t) / 0.2, (t - m.startTime) / 0.2}));
    out.push_back(MrMaskRegion{m.type, m.x, m.y, m.width, m.height, static_cast<float>(m.blur * fade),
                               static_cast<float>(mr_faded_mask_opacity(m.opacity, fade))});
  }
}

bool is_shortcut_press(const VexInputEvent& e) {
  return (e.type == "keyDown" || e.type == "keypress") && (e.hasCommand || e.hasControl || e.hasOption);
}

MrShortcutOverlay shortcut_at(const VexShortcutSettings& s, std::span<const VexInputEvent> events, double t) {
  MrShortcutOverlay o;
  if (!s.enabled) return o;
  const float D = s.display_duration > 0 ? s.display_duration : 1.5f;
  const float A = s.opacity > 0 ? s.opacity : 0.9f;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const VexInputEvent& e = *it;
    if (!is_shortcut_press(e)) continue;
    double age = t - e.timestamp / 1000.0;
    if (age < 0 || age >= D) continue;
    o.hasCommand = e.hasCommand;
    o.hasControl = e.hasControl;
    o.hasOption = e.hasOption;
    o.hasShift = e.hasShift;
    o.key = e.key;
    o.position = s.position;
    float opacity = A;
    if (age > D - 0.2) opacity *= static_cast<float>(1 - (age - (D - 0.2)) / 0.2);
    o.opacity = opacity;
    break;
  }
  return o;
}

MrMotionBlurParams motion_blur_at(const VexMotionBlurSettings& s, VexAnimation& anim, const MrRenderer& r, int src_w,
                                  int src_h, const VexCursorState& cursor, const VexZoomState& zoom, int out_w,
                                  int out_h) {
  MrMotionBlurParams blur;
  blur.enabled = true;
  blur.cursorEnabled = s.cursor_on;
  blur.cursorIntensity = s.cursor_intensity;
  blur.screenMoveEnabled = s.screen_move_on;
  blur.screenMoveIntensity = s.screen_move_intensity;
  blur.screenZoomEnabled = s.screen_zoom_on;
  blur.screenZoomIntensity = s.screen_zoom_intensity;
  anim.vex_get_cursor_velocity(&blur.cursorVelocityX, &blur.cursorVelocityY);
  anim.vex_get_zoom_velocity(&blur.screenMoveVelocityX, &blur.screenMoveVelocityY, &blur.zoomVelocity);
  if (src_w > 0 && src_h > 0) {
    MrVideoLayout layout =
        r.recording_layout(static_cast<std::uint32_t>(src_w), static_cast<std::uint32_t>(src_h), &zoom);
    blur.cursorPositionX = cursor.x * layout.width + layout.originX;
    blur.cursorPositionY = cursor.y * layout.height + layout.originY;
    blur.zoomCenterX = zoom.centerX * layout.width + layout.originX;
    blur.zoomCenterY = zoom.centerY * layout.height + layout.originY;
  } else {
    blur.cursorPositionX = cursor.x * out_w;
    blur.cursorPositionY = cursor.y * out_h;
    blur.zoomCenterX = zoom.centerX * out_w;
    blur.zoomCenterY = zoom.centerY * out_h;
  }
  blur.cursorRadius = static_cast<float>(out_w) / 1920.0f * 100.0f;
  return blur;
}

}  // namespace quorvan::native_media::export_
