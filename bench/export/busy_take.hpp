#pragma once
// The take the export benchmarks measure: a busy 1920x1080 60 fps screen picture, a 640x360 camera, a
// cursor circling the screen, two zooms (one following the cursor, one fixed) and the video style a
// new project gets. One place for all of it, so the benchmarks measure the same export.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "native-media/export/exporter.hpp"

namespace quorvan::bench::export_ {

inline constexpr int kTakeFps = 60;

// ffmpeg arguments (after "ffmpeg") that write `seconds` of the screen picture to `out`; `bt601`
// tags it as an SD-range recording would be.
inline std::vector<std::string> screen_take_args(double seconds, const std::string& out, bool bt601 = false) {
  std::vector<std::string> a{"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             fmt::format("testsrc2=size=1920x1080:rate={}:duration={}", kTakeFps, seconds),
                             "-c:v", "libx264", "-preset", "veryfast", "-b:v", "12M", "-pix_fmt", "yuv420p"};
  if (bt601)
    a.insert(a.end(), {"-colorspace", "smpte170m", "-color_primaries", "smpte170m", "-color_trc", "smpte170m"});
  a.push_back(out);
  return a;
}

// ffmpeg arguments that write `seconds` of the camera to `out`.
inline std::vector<std::string> webcam_take_args(double seconds, const std::string& out) {
  return {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
          fmt::format("testsrc=size=640x360:rate=30:duration={}", seconds), "-c:v", "libx264", "-preset", "veryfast",
          "-pix_fmt", "yuv420p", out};
}

// The cursor samples: one per picture, circling the middle of the screen.
inline std::string busy_cursor_json(double seconds) {
  std::string s = "[";
  for (int i = 0; i <= static_cast<int>(seconds * kTakeFps); ++i) {
    const double t = i / static_cast<double>(kTakeFps);
    s += fmt::format("{}{{\"x\":{:.4f},\"y\":{:.4f},\"timestamp\":{},\"cursorType\":\"arrow\"}}", i ? "," : "",
                     0.5 + 0.3 * std::sin(t), 0.5 + 0.3 * std::cos(t * 1.3), static_cast<int>(t * 1000));
  }
  return s + "]";
}

// The edit: the default video style (background, padding 8 %, corners 12, the shadow), the default
// cursor, springs and motion blur, and the two zooms. Inputs and output are the caller's.
inline void apply_busy_edit(native_media::export_::VexExportConfig& c, double seconds) {
  c.cursor_dir = (std::string(QUORVAN_SOURCE_DIR) + "/resources/cursors");
  c.cursor_json = busy_cursor_json(seconds);
  c.zoom_json = R"([{"timestamp":2,"duration":2,"zoomLevel":2},{"timestamp":6,"duration":2.5,"zoomLevel":1.5,
                    "centerX":0.3,"centerY":0.4}])";
  c.background_type = "color";
  c.background_value = "#1a1a2e";
  c.padding = 0.08f;
  c.corner_radius = 12;
  c.shadow_intensity = 0.75f;
  c.shadow_angle = 90;
  c.shadow_distance = 25;
  c.shadow_blur = 20;
  c.preset = native_media::export_::kDefaultPreset;
}

}  // namespace quorvan::bench::export_
