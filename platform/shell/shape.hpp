#pragma once
// The shape of a see-through window: the boxes its page paints, as the script below measures them,
// and the pixels they cover. Without a visual with alpha the clear parts of such a window would be
// black: its shape keeps to what the page draws. Its input shape does so on every screen, so that a
// click on a clear part reaches what lies beneath.
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform::shell {

// One painted box of the page, in the page's pixels: a rectangle with round corners of one radius.
struct ShapeBox {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
  bool operator==(const ShapeBox&) const = default;
};

// Whole pixels.
struct ShapeRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ShapeRect&) const = default;
};

// The script every shaped window's page gets: it measures the boxes the page paints (their
// backgrounds, borders, pictures, controls and text) whenever the page changes, and posts them to
// the "quorvanShape" message handler as {"boxes": [[x, y, width, height, radius], ...]}.
extern const std::string_view kShapeScript;

// The boxes of one message of the script.
Result<std::vector<ShapeBox>> parse_shape_message(std::string_view message);

// The pixels whose centres lie inside some box (round corners included), as rectangles: each box
// gives runs of rows of equal extent.
std::vector<ShapeRect> shape_rects(const std::vector<ShapeBox>& boxes);

}  // namespace quorvan::platform::shell
