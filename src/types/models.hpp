#pragma once
// The project data model: every record of project.json and of the edit document, the cursor kinds,
// input events and pause intervals, with their JSON forms (json::Record / json::Enum descriptions,
// so json::from_value, json::from_text, json::to_value, json::to_pretty and json::to_compact work on
// each of them).
//
// Defaults. Every record but CursorSettings default-constructs to the value a new project holds:
//   RecordingMetadata{}, TrackTimestamps{}, MediaPaths{}   the new-take values (1920x1080 @ 2.0, 60 fps,
//                                                           "screen", "media/screen/segments", "cursor")
//   EditingState{} == EditingState::defaults()              the default edit document
//   VideoStyle{} == default_video_style()                   wallpaper "backgrounds/default.jpg", ...
//   default_cursor_settings()                               enabled, 1.5, 0.3, clicks, spring on
//                                                           (CursorSettings{} has use_spring none)
//   AudioSettings{}, ClickEffectSettings{}, ShortcutOverlaySettings{}, MotionBlurSettings{},
//   MotionBlurChannel{}                                     the reader's defaults for absent keys
//   ProjectManifest::create()                               a new manifest, times from the clock
// Records without defaults on read (Mask, MaskBounds, SpringConfig, WebcamSettings, Segment ids, ...)
// default-construct to zeros and empty texts. The value form of a default is json::to_value(X{}),
// json::to_value(default_cursor_settings()) (also cursor_settings_to_value) for the cursor settings.
//
// Beside the records: rfc3339_utc / now_rfc3339 / Clock (clock.hpp); cursor_type_from_name,
// cursor_type_name, serialize_input_events, serialize_paused_intervals_entry,
// paused_intervals_to_value (input.hpp); enum_text / enum_from_text (enum_text.hpp);
// describe_webcam_settings (overlay_settings.hpp).
//
// Enumerators are the UpperCamelCase of their texts; AspectRatio uses R16x9 for "16:9" and so on.
#include "types/clock.hpp"
#include "types/cursor_settings.hpp"
#include "types/editing.hpp"
#include "types/enum_text.hpp"
#include "types/input.hpp"
#include "types/manifest.hpp"
#include "types/overlay_settings.hpp"
#include "types/recording.hpp"
#include "types/video_style.hpp"
