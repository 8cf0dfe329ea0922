#pragma once
// The webcam overlay, the shortcut badge and the audio clean-up of the finished video.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json/record.hpp"

namespace quorvan::models {

enum class WebcamShape : std::uint8_t { Circle, Rounded, Rect };

enum class ShortcutOverlayPosition : std::uint8_t { BottomCenter, BottomLeft, BottomRight, TopCenter };

struct WebcamPosition {
  std::string anchor;  // "top-left", "top-right", "bottom-left", "bottom-right"; any text is kept
  double margin_x = 0.0;
  double margin_y = 0.0;

  bool operator==(const WebcamPosition&) const = default;
};

struct WebcamBorder {
  double width = 0.0;
  std::string color;

  bool operator==(const WebcamBorder&) const = default;
};

// Every key is required; a new project has no webcam settings (none).
struct WebcamSettings {
  bool enabled = false;
  WebcamPosition position;
  double size = 0.0;  // side of the square overlay as a fraction of the output width
  WebcamShape shape = WebcamShape::Circle;
  double border_radius = 0.0;
  WebcamBorder border;
  double scale_on_zoom = 1.0;
  bool mirror = false;

  bool operator==(const WebcamSettings&) const = default;
};

// Every key has a default: an empty object reads as ShortcutOverlaySettings{}.
struct ShortcutOverlaySettings {
  bool enabled = false;
  ShortcutOverlayPosition position = ShortcutOverlayPosition::BottomCenter;
  double display_duration = 1.5;  // seconds
  double opacity = 0.9;
  bool show_key_character = true;

  bool operator==(const ShortcutOverlaySettings&) const = default;
};

struct AudioSettings {
  bool enhance_audio = false;

  bool operator==(const AudioSettings&) const = default;
};

// The diagnostic text of an optional webcam settings member, for the export's log:
// "None", or "Some(WebcamSettings { enabled: true, position: WebcamPosition { anchor: \"top-left\", ... }, ... })".
std::string describe_webcam_settings(const std::optional<WebcamSettings>& settings);

}  // namespace quorvan::models

namespace quorvan::json {

template <>
struct Enum<models::WebcamShape> {
  static constexpr std::array<std::string_view, 3> texts{"circle", "rounded", "rect"};
};

template <>
struct Enum<models::ShortcutOverlayPosition> {
  static constexpr std::array<std::string_view, 4> texts{"bottom-center", "bottom-left", "bottom-right",
                                                         "top-center"};
};

template <>
struct Record<models::WebcamPosition> {
  using T = models::WebcamPosition;
  static constexpr std::string_view name = "WebcamPosition";
  static constexpr auto fields = std::tuple{
      required("anchor", &T::anchor),
      required("marginX", &T::margin_x),
      required("marginY", &T::margin_y),
  };
};

template <>
struct Record<models::WebcamBorder> {
  using T = models::WebcamBorder;
  static constexpr std::string_view name = "WebcamBorder";
  static constexpr auto fields = std::tuple{
      required("width", &T::width),
      required("color", &T::color),
  };
};

template <>
struct Record<models::WebcamSettings> {
  using T = models::WebcamSettings;
  static constexpr std::string_view name = "WebcamSettings";
  static constexpr auto fields = std::tuple{
      required("enabled", &T::enabled),
      required("position", &T::position),
      required("size", &T::size),
      required("shape", &T::shape),
      required("borderRadius", &T::border_radius),
      required("border", &T::border),
      required("scaleOnZoom", &T::scale_on_zoom),
      required("mirror", &T::mirror),
  };
};

template <>
struct Record<models::ShortcutOverlaySettings> {
  using T = models::ShortcutOverlaySettings;
  static constexpr std::string_view name = "ShortcutOverlaySettings";
  static constexpr auto fields = std::tuple{
      defaulted("enabled", &T::enabled),
      defaulted("position", &T::position),
      defaulted("displayDuration", &T::display_duration),
      defaulted("opacity", &T::opacity),
      defaulted("showKeyCharacter", &T::show_key_character),
  };
};

template <>
struct Record<models::AudioSettings> {
  using T = models::AudioSettings;
  static constexpr std::string_view name = "AudioSettings";
  static constexpr auto fields = std::tuple{
      defaulted("enhanceAudio", &T::enhance_audio),
  };
};

}  // namespace quorvan::json
