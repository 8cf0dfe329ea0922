// The pixels of a see-through window's shape, from the boxes its page paints.
#include "platform/shell/shape.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace shell = quorvan::platform::shell;

namespace {

// Every pixel of the rectangles, each once.
std::set<std::pair<int, int>> pixels(const std::vector<shell::ShapeRect>& rects, std::size_t* overlaps = nullptr) {
  std::set<std::pair<int, int>> out;
  for (const auto& r : rects)
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x)
        if (!out.emplace(x, y).second && overlaps) ++*overlaps;
  return out;
}

// Whether a pixel's centre lies inside a rectangle with round corners.
bool inside(const shell::ShapeBox& b, int px, int py) {
  const double x = px + 0.5, y = py + 0.5;
  if (x < b.x || y < b.y || x > b.x + b.width || y > b.y + b.height) return false;
  const double r = std::min(b.radius, std::min(b.width, b.height) / 2);
  const double cx = std::clamp(x, b.x + r, b.x + b.width - r), cy = std::clamp(y, b.y + r, b.y + b.height - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

}  // namespace

TEST(WindowShape, ThePixelsOfRoundedBoxesAreThoseWhoseCentresLieInside) {
  struct Case {
    const char* what;
    shell::ShapeBox box;
  };
  const Case cases[] = {
      {"square corners on whole pixels", {10, 20, 100, 60, 0}},
      {"a pill", {4, 4, 212, 52, 26}},
      {"a circle", {60, 40, 280, 280, 140}},
      {"a radius larger than the box allows", {0, 0, 40, 30, 100}},
      {"fractional places", {10.4, 7.6, 50.3, 20.2, 6.5}},
      {"partly left of and above the window", {-30, -12, 80, 40, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t overlaps = 0;
    const auto rects = shell::shape_rects({c.box});
    const auto got = pixels(rects, &overlaps);
    EXPECT_EQ(overlaps, 0u) << "the rectangles of one box overlap";
    std::set<std::pair<int, int>> want;
    for (int y = static_cast<int>(c.box.y) - 2; y < c.box.y + c.box.height + 2; ++y)
      for (int x = static_cast<int>(c.box.x) - 2; x < c.box.x + c.box.width + 2; ++x)
        if (inside(c.box, x, y)) want.emplace(x, y);
    EXPECT_EQ(got, want);
    // Rows of equal extent are one rectangle: a box without round corners is one.
    if (c.box.radius == 0) EXPECT_EQ(rects.size(), 1u);
    else EXPECT_LT(rects.size(), static_cast<std::size_t>(c.box.height));
  }
  const auto square = shell::shape_rects({{10, 20, 100, 60, 0}});
  ASSERT_EQ(square.size(), 1u);
  EXPECT_EQ(square.front(), (shell::ShapeRect{10, 20, 100, 60}));
  // A circle keeps its corners clear: nothing at its bounding square's corner, its middle row whole.
  const auto circle = pixels(shell::shape_rects({{0, 0, 100, 100, 50}}));
  EXPECT_FALSE(circle.count({0, 0}));
  EXPECT_FALSE(circle.count({10, 10}));
  EXPECT_TRUE(circle.count({0, 50}));
  EXPECT_TRUE(circle.count({99, 50}));
  EXPECT_TRUE(circle.count({50, 0}));
}

TEST(WindowShape, MessagesOfThePageScript) {
  auto boxes = shell::parse_shape_message(R"({"boxes":[[8,8,1184,60,12],[0,0,0,10,0],[1.5,2.5,3,4,-1]]})");
  ASSERT_TRUE(boxes) << boxes.error();
  // Empty boxes are dropped; a negative radius is none.
  EXPECT_EQ(*boxes, (std::vector<shell::ShapeBox>{{8, 8, 1184, 60, 12}, {1.5, 2.5, 3, 4, 0}}));
  auto none = shell::parse_shape_message(R"({"boxes":[]})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(shell::shape_rects(*none).empty());
  for (const char* bad : {"", "[]", R"({"boxes":{}})", R"({"boxes":[[1,2,3]]})", R"({"boxes":[[1,2,3,4,"5"]]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(shell::parse_shape_message(bad));
  }
}
