// The source and geometry commands on a Wayland session: with WAYLAND_DISPLAY set the display and
// input facilities pick their Wayland backends, and the commands answer the compositor's output and
// the one window entry that stands for the portal's choice. The backends are picked once per process,
// so this program has one test, which points the process at the session before anything asks.
#include <gtest/gtest.h>

#include "commands/input.hpp"
#include "commands/sources.hpp"
#include "platform/display/display.hpp"
#include "support/wayland_session.hpp"

namespace {

namespace sources = quorvan::commands::sources;
namespace input = quorvan::commands::input;
using quorvan::testing::WaylandSession;

TEST(WaylandSources, TheCommandsAnswerTheCompositorsOutputAndThePortalChoice) {
  WaylandSession session;
  quorvan::testing::WaylandSessionOptions options;
  options.portal = false;
  if (!session.start(options)) {
    if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
    FAIL() << session.error();
  }
  session.export_environment();  // sets WAYLAND_DISPLAY and takes DISPLAY away
  ASSERT_TRUE(session.start_client({}));

  auto displays = sources::get_screen_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 1u);
  const std::string screen_id = (*displays)[0].id;
  EXPECT_TRUE(screen_id.starts_with("screen:") && screen_id.ends_with(":0")) << screen_id;
  EXPECT_EQ((*displays)[0].width, 1280);
  EXPECT_EQ((*displays)[0].height, 720);

  auto list = sources::get_sources();
  ASSERT_TRUE(list) << list.error();
  ASSERT_GE(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, screen_id);
  EXPECT_EQ((*list)[0].name, "Main Display");
  EXPECT_TRUE((*list)[0].is_screen);
  EXPECT_EQ((*list)[1].id, "window:0:0");
  EXPECT_EQ((*list)[1].name, "Window chosen when recording starts");
  EXPECT_FALSE((*list)[1].is_screen);

  auto layout = sources::get_window_layout();
  ASSERT_TRUE(layout) << layout.error();
  ASSERT_EQ(layout->size(), 1u);
  EXPECT_EQ((*layout)[0].id, "window:0:0");
  EXPECT_EQ((*layout)[0].x, 0);
  EXPECT_EQ((*layout)[0].y, 0);
  EXPECT_EQ((*layout)[0].width, 1280);
  EXPECT_EQ((*layout)[0].height, 720);

  auto primary = sources::get_primary_display_size();
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_EQ(primary->width, 1280u);
  EXPECT_EQ(primary->height, 720u);

  auto bounds = input::get_window_bounds("window:0:0");
  ASSERT_TRUE(bounds) << bounds.error();
  ASSERT_TRUE(*bounds);
  EXPECT_EQ((*bounds)->width, 1280);
  EXPECT_EQ((*bounds)->height, 720);
  auto missing = input::get_window_bounds("window:77:0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Window not found");

  // Wayland does not tell where the pointer is while no screen-cast stream reports it.
  auto pointer = input::get_cursor_position();
  ASSERT_FALSE(pointer);
  EXPECT_EQ(pointer.error(), "CGEventCreate returned null");
}

}  // namespace
