#include <cmath>

#include <fmt/format.h>

#include "types/cursor_settings.hpp"
#include "types/enum_text.hpp"
#include "types/overlay_settings.hpp"

namespace quorvan::models {

json::Value cursor_settings_to_value(const CursorSettings& settings) { return json::to_value(settings); }

namespace {

std::string debug_number(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return json::format_float(d);
}

std::string_view debug_bool(bool b) { return b ? "true" : "false"; }

std::string_view debug_shape(WebcamShape s) {
  switch (s) {
    case WebcamShape::Circle: return "Circle";
    case WebcamShape::Rounded: return "Rounded";
    case WebcamShape::Rect: return "Rect";
  }
  return "Circle";
}

}  // namespace

std::string describe_webcam_settings(const std::optional<WebcamSettings>& settings) {
  if (!settings) return "None";
  const WebcamSettings& s = *settings;
  return fmt::format(
      "Some(WebcamSettings {{ enabled: {}, position: WebcamPosition {{ anchor: {}, margin_x: {}, margin_y: {} }}, "
      "size: {}, shape: {}, border_radius: {}, border: WebcamBorder {{ width: {}, color: {} }}, "
      "scale_on_zoom: {}, mirror: {} }})",
      debug_bool(s.enabled), json::quote(s.position.anchor), debug_number(s.position.margin_x),
      debug_number(s.position.margin_y), debug_number(s.size), debug_shape(s.shape),
      debug_number(s.border_radius), debug_number(s.border.width), json::quote(s.border.color),
      debug_number(s.scale_on_zoom), debug_bool(s.mirror));
}

}  // namespace quorvan::models
