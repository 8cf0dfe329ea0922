#pragma once
// How the export animates the pointer and the picture: cursor drawing with its click effect and
// spring, the zoom animation, and motion blur.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace quorvan::models {

// The index is the number under which the exporter hands the shape to the renderer.
enum class ClickEffectType : std::uint8_t { Ring, Ripple, Dot, Spotlight };

// Every key has a default: an empty object reads as ClickEffectSettings{}.
struct ClickEffectSettings {
  ClickEffectType type = ClickEffectType::Ring;
  std::string color = "#ffffff";
  double size = 1.0;
  double duration = 300.0;  // milliseconds

  bool operator==(const ClickEffectSettings&) const = default;
};

// A damped spring: force = stiffness * distance - damping * velocity, acceleration = force / mass.
// All three keys are required; there is no default spring.
struct SpringConfig {
  double stiffness = 0.0;
  double damping = 0.0;
  double mass = 0.0;

  bool operator==(const SpringConfig&) const = default;
};

// The reader has no default record: the four plain keys are required and the optional members are
// none when absent. A new project's settings are default_cursor_settings(), which differ from
// CursorSettings{} only in use_spring (true there); every optional member stays none in T{} so that
// "absent" and "none" are the same thing for whoever builds a record from parts.
struct CursorSettings {
  bool enabled = true;
  double size = 1.5;
  double smoothing = 0.3;
  bool show_clicks = true;
  std::optional<ClickEffectSettings> click_effect;  // none: the exporter chooses the look
  std::optional<bool> use_spring;
  std::optional<SpringConfig> spring;

  bool operator==(const CursorSettings&) const = default;
};

// enabled, size 1.5, smoothing 0.3, clicks shown, no click effect, spring on, no spring parameters.
inline CursorSettings default_cursor_settings() {
  CursorSettings s;
  s.use_spring = true;
  return s;
}

// The cursor settings in the value form (what the manifest migration inserts).
json::Value cursor_settings_to_value(const CursorSettings& settings);

struct ZoomSettings {
  std::optional<bool> use_spring;
  std::optional<SpringConfig> spring;  // moves the zoom centre

  bool operator==(const ZoomSettings&) const = default;
};

struct MotionBlurChannel {
  bool enabled = false;
  double intensity = 0.5;

  bool operator==(const MotionBlurChannel&) const = default;
};

// Every key has a default: an empty object reads as MotionBlurSettings{}, which blurs nothing.
struct MotionBlurSettings {
  bool enabled = false;
  MotionBlurChannel cursor;
  MotionBlurChannel screen_move;
  MotionBlurChannel screen_zoom;

  bool operator==(const MotionBlurSettings&) const = default;
};

}  // namespace quorvan::models

namespace quorvan::json {

template <>
struct Enum<models::ClickEffectType> {
  static constexpr std::array<std::string_view, 4> texts{"ring", "ripple", "dot", "spotlight"};
};

template <>
struct Record<models::ClickEffectSettings> {
  using T = models::ClickEffectSettings;
  static constexpr std::string_view name = "ClickEffectSettings";
  static constexpr auto fields = std::tuple{
      defaulted("type", &T::type),
      defaulted("color", &T::color),
      defaulted("size", &T::size),
      defaulted("duration", &T::duration),
  };
};

template <>
struct Record<models::SpringConfig> {
  using T = models::SpringConfig;
  static constexpr std::string_view name = "SpringConfig";
  static constexpr auto fields = std::tuple{
      required("stiffness", &T::stiffness),
      required("damping", &T::damping),
      required("mass", &T::mass),
  };
};

template <>
struct Record<models::CursorSettings> {
  using T = models::CursorSettings;
  static constexpr std::string_view name = "CursorSettings";
  static constexpr auto fields = std::tuple{
      required("enabled", &T::enabled),
      required("size", &T::size),
      required("smoothing", &T::smoothing),
      required("showClicks", &T::show_clicks),
      optional("clickEffect", &T::click_effect),
      optional("useSpring", &T::use_spring),
      optional("spring", &T::spring),
  };
};

template <>
struct Record<models::ZoomSettings> {
  using T = models::ZoomSettings;
  static constexpr std::string_view name = "ZoomSettings";
  static constexpr auto fields = std::tuple{
      optional("useSpring", &T::use_spring),
      optional("spring", &T::spring),
  };
};

template <>
struct Record<models::MotionBlurChannel> {
  using T = models::MotionBlurChannel;
  static constexpr std::string_view name = "MotionBlurChannel";
  static constexpr auto fields = std::tuple{
      defaulted("enabled", &T::enabled),
      defaulted("intensity", &T::intensity),
  };
};

template <>
struct Record<models::MotionBlurSettings> {
  using T = models::MotionBlurSettings;
  static constexpr std::string_view name = "MotionBlurSettings";
  static constexpr auto fields = std::tuple{
      defaulted("enabled", &T::enabled),
      defaulted("cursor", &T::cursor),
      defaulted("screenMove", &T::screen_move),
      defaulted("screenZoom", &T::screen_zoom),
  };
};

}  // namespace quorvan::json
