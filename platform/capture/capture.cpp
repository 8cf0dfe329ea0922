// The capture backends' table and the geometry shared by every backend.
#include "platform/capture/capture.hpp"

#include <algorithm>

#include "platform/capture/backend.hpp"
#include "platform/system/session.hpp"

namespace quorvan::platform::capture {

namespace {

// The first one is used where the session's own backend is missing.
constexpr Backend kBackends[] = {
    {"x11", x11::create, x11::point_pixel_scale, x11::captures_window_pixels},
    {"wayland", wayland::create, wayland::point_pixel_scale, wayland::captures_window_pixels},
};

}  // namespace

const Backend& backend() { return system::backend_for_session("capture", kBackends); }

std::unique_ptr<Stream> Stream::create(const ContentFilter& filter, const StreamConfiguration& config,
                                       StreamOutput& output) {
  return backend().create(filter, config, output);
}

double point_pixel_scale(const ContentFilter& filter) { return backend().point_pixel_scale(filter); }

bool captures_window_pixels() { return backend().captures_window_pixels(); }

display::Rect clamp_to_display(const display::Rect& crop, double display_width, double display_height) {
  return crop.intersection(display::Rect{0, 0, display_width, display_height});
}

int even_size(int n) { return std::max(2, n - (n % 2 != 0 ? 1 : 0)); }

}  // namespace quorvan::platform::capture
