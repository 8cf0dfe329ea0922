// Geometry shared by every capture backend.
#include "platform/capture/capture.hpp"

#include <algorithm>

namespace quorvan::platform::capture {

display::Rect clamp_to_display(const display::Rect& crop, double display_width, double display_height) {
  return crop.intersection(display::Rect{0, 0, display_width, display_height});
}

int even_size(int n) { return std::max(2, n - (n % 2 != 0 ? 1 : 0)); }

}  // namespace quorvan::platform::capture
