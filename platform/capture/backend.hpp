#pragma once
// The capture facility's backends: each is a namespace that implements the facility's functions,
// listed in the table in capture.cpp (one line per backend; the session decides which one runs).
// Only the facility's own files include this.
#include <memory>
#include <string_view>

#include "platform/capture/capture.hpp"

namespace quorvan::platform::capture {

struct Backend {
  std::string_view name;  // "x11", "wayland"
  std::unique_ptr<Stream> (*create)(const ContentFilter&, const StreamConfiguration&, StreamOutput&);
  double (*point_pixel_scale)(const ContentFilter&);
  bool (*captures_window_pixels)();
};

// The backend this process uses.
const Backend& backend();

// x11.cpp: xcb with MIT-SHM, DAMAGE and Composite.
namespace x11 {
std::unique_ptr<Stream> create(const ContentFilter& filter, const StreamConfiguration& config, StreamOutput& output);
double point_pixel_scale(const ContentFilter& filter);
bool captures_window_pixels();
}  // namespace x11

// wayland.cpp: the screen-cast portal and its PipeWire stream.
namespace wayland {
std::unique_ptr<Stream> create(const ContentFilter& filter, const StreamConfiguration& config, StreamOutput& output);
double point_pixel_scale(const ContentFilter& filter);
bool captures_window_pixels();
}  // namespace wayland

}  // namespace quorvan::platform::capture
