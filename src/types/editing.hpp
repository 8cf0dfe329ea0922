#pragma once
// The edit document of a project: clips, zoom regions, masks and every style setting.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "types/cursor_settings.hpp"
#include "types/overlay_settings.hpp"
#include "types/video_style.hpp"

namespace quorvan::models {

// One clip of the output; times in seconds on the source timeline.
struct Segment {
  std::string id;
  double start = 0.0;
  double end = 0.0;
  double time_scale = 1.0;  // output seconds per source second
  bool hide_cursor = false;
  bool disable_smooth_mouse_movement = false;
  double volume = 1.0;
  double fade_in_sec = 0.0;
  double fade_out_sec = 0.0;

  bool operator==(const Segment&) const = default;
};

// One zoom region. The three optional members are left out of the written forms when none.
struct ZoomKeyframe {
  std::string id;
  double timestamp = 0.0;  // seconds on the source timeline
  double duration = 0.0;
  double zoom_level = 1.0;
  std::optional<double> center_x;  // fraction of the frame width (manual zoom)
  std::optional<double> center_y;
  std::optional<std::string> mode;  // "manual", "auto"; any text is kept

  bool operator==(const ZoomKeyframe&) const = default;
};

// Default-constructed, this is the edit document of a new project.
struct EditingState {
  std::vector<Segment> segments;
  std::vector<ZoomKeyframe> zoom_keyframes;
  std::vector<Mask> masks;
  VideoStyle video_style;
  CursorSettings cursor_settings = default_cursor_settings();
  std::optional<ZoomSettings> zoom_settings;
  std::optional<WebcamSettings> webcam_settings;
  std::optional<ShortcutOverlaySettings> shortcut_overlay;
  std::optional<MotionBlurSettings> motion_blur;
  AudioSettings audio_settings;
  bool zoom_enabled = true;
  double playhead_position = 0.0;
  std::optional<json::Value> auto_zoom_config;  // the editor's own; held, never looked into
  bool zoom_generated = false;

  bool operator==(const EditingState&) const = default;

  static EditingState defaults() { return EditingState{}; }
};

}  // namespace quorvan::models

namespace quorvan::json {

template <>
struct Record<models::Segment> {
  using T = models::Segment;
  static constexpr std::string_view name = "Segment";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("start", &T::start),
      required("end", &T::end),
      defaulted("timeScale", &T::time_scale).with_alias("time_scale"),
      defaulted("hideCursor", &T::hide_cursor).with_alias("hide_cursor"),
      defaulted("disableSmoothMouseMovement", &T::disable_smooth_mouse_movement)
          .with_alias("disable_smooth_mouse_movement"),
      defaulted("volume", &T::volume),
      defaulted("fadeInSec", &T::fade_in_sec).with_alias("fade_in_sec"),
      defaulted("fadeOutSec", &T::fade_out_sec).with_alias("fade_out_sec"),
  };
};

template <>
struct Record<models::ZoomKeyframe> {
  using T = models::ZoomKeyframe;
  static constexpr std::string_view name = "ZoomKeyframe";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("timestamp", &T::timestamp),
      required("duration", &T::duration),
      required("zoomLevel", &T::zoom_level),
      optional("centerX", &T::center_x).omitted_when(+[](const T& k) { return !k.center_x.has_value(); }),
      optional("centerY", &T::center_y).omitted_when(+[](const T& k) { return !k.center_y.has_value(); }),
      optional("mode", &T::mode).omitted_when(+[](const T& k) { return !k.mode.has_value(); }),
  };
};

template <>
struct Record<models::EditingState> {
  using T = models::EditingState;
  static constexpr std::string_view name = "EditingState";
  static constexpr auto fields = std::tuple{
      required("segments", &T::segments),
      required("zoomKeyframes", &T::zoom_keyframes),
      required("masks", &T::masks),
      required("videoStyle", &T::video_style),
      required("cursorSettings", &T::cursor_settings),
      optional("zoomSettings", &T::zoom_settings),
      optional("webcamSettings", &T::webcam_settings),
      optional("shortcutOverlay", &T::shortcut_overlay),
      optional("motionBlur", &T::motion_blur),
      defaulted("audioSettings", &T::audio_settings),
      required("zoomEnabled", &T::zoom_enabled),
      required("playheadPosition", &T::playhead_position),
      optional("autoZoomConfig", &T::auto_zoom_config),
      defaulted("zoomGenerated", &T::zoom_generated),
  };
};

}  // namespace quorvan::json
