#pragma once
// Masks (regions blurred or highlighted for a stretch of the recording) and the video style (the
// output picture built around the recording).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json/record.hpp"

namespace quorvan::models {

enum class MaskType : std::uint8_t { Blur, Highlight };

// Width to height of the output picture; Auto imposes no shape. R16x9 is "16:9", and so on.
enum class AspectRatio : std::uint8_t { Auto, R16x9, R1x1, R4x3, R9x16, R3x4, R4x5 };

// What fills the output around the video; it decides how VideoStyle::background_value is read.
enum class BackgroundType : std::uint8_t { Color, Gradient, Image, Wallpaper };

// Fractions of the video picture (0 = left or top edge, 1 = right or bottom edge).
struct MaskBounds {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;

  bool operator==(const MaskBounds&) const = default;
};

struct Mask {
  std::string id;
  MaskType type = MaskType::Blur;
  double start_time = 0.0;  // seconds on the source timeline
  double end_time = 0.0;
  MaskBounds bounds;
  double blur = 0.0;     // blur radius in pixels (blur masks)
  double opacity = 0.0;  // dimming outside the rectangle (highlight masks)
  bool is_disabled = false;

  bool operator==(const Mask&) const = default;
};

// Default-constructed, this is the style of a new project.
struct VideoStyle {
  AspectRatio aspect_ratio = AspectRatio::Auto;
  BackgroundType background_type = BackgroundType::Wallpaper;
  std::string background_value = "backgrounds/default.jpg";
  double background_blur = 0.0;
  double padding = 8.0;  // percent of the output's width (left, right) and height (top, bottom)
  double border_radius = 12.0;
  double shadow_intensity = 0.75;
  double shadow_angle = 90.0;
  double shadow_distance = 25.0;
  double shadow_blur = 20.0;
  bool shadow_is_directional = false;
  std::optional<std::string> device_frame;  // id of a device frame

  bool operator==(const VideoStyle&) const = default;
};

inline VideoStyle default_video_style() { return VideoStyle{}; }

}  // namespace quorvan::models

namespace quorvan::json {

template <>
struct Enum<models::MaskType> {
  static constexpr std::array<std::string_view, 2> texts{"blur", "highlight"};
};

template <>
struct Enum<models::AspectRatio> {
  static constexpr std::array<std::string_view, 7> texts{"auto", "16:9", "1:1", "4:3", "9:16", "3:4", "4:5"};
};

template <>
struct Enum<models::BackgroundType> {
  static constexpr std::array<std::string_view, 4> texts{"color", "gradient", "image", "wallpaper"};
};

template <>
struct Record<models::MaskBounds> {
  using T = models::MaskBounds;
  static constexpr std::string_view name = "MaskBounds";
  static constexpr auto fields = std::tuple{
      required("x", &T::x),
      required("y", &T::y),
      required("width", &T::width),
      required("height", &T::height),
  };
};

template <>
struct Record<models::Mask> {
  using T = models::Mask;
  static constexpr std::string_view name = "Mask";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("type", &T::type),
      required("startTime", &T::start_time),
      required("endTime", &T::end_time),
      required("bounds", &T::bounds),
      required("blur", &T::blur),
      required("opacity", &T::opacity),
      required("isDisabled", &T::is_disabled),
  };
};

template <>
struct Record<models::VideoStyle> {
  using T = models::VideoStyle;
  static constexpr std::string_view name = "VideoStyle";
  static constexpr auto fields = std::tuple{
      defaulted("aspectRatio", &T::aspect_ratio),
      required("backgroundType", &T::background_type),
      required("backgroundValue", &T::background_value),
      required("backgroundBlur", &T::background_blur),
      required("padding", &T::padding),
      required("borderRadius", &T::border_radius),
      required("shadowIntensity", &T::shadow_intensity),
      required("shadowAngle", &T::shadow_angle),
      required("shadowDistance", &T::shadow_distance),
      required("shadowBlur", &T::shadow_blur),
      defaulted("shadowIsDirectional", &T::shadow_is_directional),
      optional("deviceFrame", &T::device_frame),
  };
};

}  // namespace quorvan::json
