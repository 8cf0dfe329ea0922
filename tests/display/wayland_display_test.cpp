// Displays on a Wayland session: the compositor's outputs as Display records (main display first,
// positions from its top-left corner, points and pixels, scale, refresh), under a real headless sway,
// and what the backend answers where Wayland tells clients nothing.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/display/wayland.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/wayland_session.hpp"

namespace {

namespace display = quorvan::platform::display;
namespace wl = quorvan::platform::display::wayland;
using quorvan::testing::ScopedEnv;
using quorvan::testing::WaylandSession;
using quorvan::testing::WaylandSessionTest;

struct ArrangeCase {
  const char* what;
  std::vector<wl::OutputFacts> outputs;
  // Expected, in the answered order: name, bounds, native bounds, scale, refresh, main.
  struct Want {
    std::string name;
    display::Rect bounds;
    display::Rect native;
    double scale;
    double refresh;
    bool main;
  };
  std::vector<Want> want;
};

TEST(WaylandArrange, OutputsBecomeDisplaysMeasuredFromTheMainOne) {
  const std::vector<ArrangeCase> cases = {
      {"one output at the origin",
       {{7, "DP-1", 0, 0, 1920, 1080, 1920, 1080, 59940}},
       {{"DP-1", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0, 59.94, true}}},
      {"the main display is the one at the origin, even when listed second; others keep their order",
       {{3, "HDMI-A-1", -1280, 0, 1280, 1024, 1280, 1024, 60000},
        {4, "eDP-1", 0, 0, 1280, 800, 2560, 1600, 60000},
        {5, "DP-2", 1280, -200, 1920, 1080, 1920, 1080, 0}},
       {{"eDP-1", {0, 0, 1280, 800}, {0, 0, 2560, 1600}, 2.0, 60.0, true},
        {"HDMI-A-1", {-1280, 0, 1280, 1024}, {-1280, 0, 1280, 1024}, 1.0, 60.0, false},
        {"DP-2", {1280, -200, 1920, 1080}, {1280, -200, 1920, 1080}, 1.0, 60.0, false}}},
      {"no output at the origin: the top-most of the left-most is main and the origin moves to it",
       {{1, "B", 1000, 500, 800, 600, 800, 600, 75000}, {2, "A", 200, 300, 800, 600, 800, 600, 75000},
        {9, "C", 200, -300, 800, 600, 800, 600, 75000}},
       {{"C", {0, 0, 800, 600}, {200, -300, 800, 600}, 1.0, 75.0, true},
        {"B", {800, 800, 800, 600}, {1000, 500, 800, 600}, 1.0, 75.0, false},
        {"A", {0, 600, 800, 600}, {200, 300, 800, 600}, 1.0, 75.0, false}}},
      {"fractional scale: pixels per point from the mode and the logical size",
       {{2, "eDP-1", 0, 0, 1280, 720, 1920, 1080, 0}},
       {{"eDP-1", {0, 0, 1280, 720}, {0, 0, 1920, 1080}, 1.5, 60.0, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = wl::arrange(c.outputs);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(c.want[i].name);
      EXPECT_EQ(got[i].name, c.want[i].name);
      EXPECT_EQ(got[i].bounds, c.want[i].bounds);
      EXPECT_EQ(got[i].native_bounds, c.want[i].native);
      EXPECT_DOUBLE_EQ(got[i].scale, c.want[i].scale);
      EXPECT_DOUBLE_EQ(got[i].refresh_hz, c.want[i].refresh);
      EXPECT_EQ(got[i].main, c.want[i].main);
      EXPECT_NE(got[i].id, 0u);
    }
    EXPECT_EQ(display::main_display(got)->name, c.want.front().name);
  }
  EXPECT_TRUE(wl::arrange({}).empty());
}

class WaylandDisplays : public WaylandSessionTest {
 protected:
  quorvan::testing::WaylandSessionOptions session_options() const override {
    quorvan::testing::WaylandSessionOptions o;
    o.portal = false;
    return o;
  }
  void SetUp() override {
    WaylandSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    session().export_environment();
  }
};

TEST_F(WaylandDisplays, ListsTheOutputAsSwaySetsItUp) {
  auto displays = wl::list_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 1u);
  const auto& d = displays->front();
  EXPECT_EQ(d.name, "HEADLESS-1");
  EXPECT_EQ(d.bounds, (display::Rect{0, 0, 1280, 720}));
  EXPECT_EQ(d.native_bounds, (display::Rect{0, 0, 1280, 720}));
  EXPECT_DOUBLE_EQ(d.scale, 1.0);
  EXPECT_GT(d.refresh_hz, 0.0);
  EXPECT_TRUE(d.main);
  EXPECT_NE(d.id, 0u);
  // The id stays the same while the output exists.
  auto again = wl::list_displays();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->front().id, d.id);
}

TEST_F(WaylandDisplays, FollowsLayoutChanges) {
  struct Step {
    const char* what;
    std::vector<std::string> command;
    std::vector<std::pair<std::string, display::Rect>> bounds;  // expected, main first
    std::vector<display::Rect> native;
    std::vector<double> scales;
  };
  const std::vector<Step> steps = {
      {"scale 2 halves the size in points",
       {"output HEADLESS-1 scale 2"},
       {{"HEADLESS-1", {0, 0, 640, 360}}},
       {{0, 0, 1280, 720}},
       {2.0}},
      {"a second output left of the first: positions go negative, the first stays main",
       {"create_output"},  // sway places it; the next step moves it
       {},
       {},
       {}},
      {"",
       {"output HEADLESS-2 mode 800x600 position -800 100 scale 1"},
       {{"HEADLESS-1", {0, 0, 640, 360}}, {"HEADLESS-2", {-800, 100, 800, 600}}},
       {{0, 0, 1280, 720}, {-800, 100, 800, 600}},
       {2.0, 1.0}},
      {"the first moved away from the origin: the top-most of the left-most becomes main",
       {"output HEADLESS-1 position 0 700"},
       {{"HEADLESS-2", {0, 0, 800, 600}}, {"HEADLESS-1", {800, 600, 640, 360}}},
       {{-800, 100, 800, 600}, {0, 700, 1280, 720}},
       {1.0, 2.0}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    for (const auto& cmd : s.command) ASSERT_TRUE(session().swaymsg({cmd})) << session().error();
    if (s.bounds.empty()) continue;
    // sway applies a change before it answers; the listing sees it at once.
    auto displays = wl::list_displays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_EQ(displays->size(), s.bounds.size());
    for (std::size_t i = 0; i < s.bounds.size(); ++i) {
      EXPECT_EQ((*displays)[i].name, s.bounds[i].first);
      EXPECT_EQ((*displays)[i].bounds, s.bounds[i].second) << (*displays)[i].name;
      EXPECT_EQ((*displays)[i].native_bounds, s.native[i]) << (*displays)[i].name;
      EXPECT_DOUBLE_EQ((*displays)[i].scale, s.scales[i]) << (*displays)[i].name;
      EXPECT_EQ((*displays)[i].main, i == 0);
    }
  }
}

TEST_F(WaylandDisplays, WindowListHoldsThePortalChoiceAndThePointerIsUnknown) {
  ASSERT_TRUE(session().start_client({}));
  auto windows = wl::list_windows();
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_EQ(windows->size(), 1u);
  const auto& w = windows->front();
  EXPECT_EQ(w.id, wl::kPortalChoiceWindowId);
  EXPECT_EQ(w.title, wl::kPortalChoiceTitle);
  EXPECT_EQ(w.bounds, (display::Rect{0, 0, 1280, 720}));
  EXPECT_EQ(w.layer, display::kLayerNormal);
  EXPECT_TRUE(w.on_screen);

  auto pointer = wl::cursor_position();
  ASSERT_FALSE(pointer);
  EXPECT_EQ(pointer.error(), wl::kNoPointerPosition);
}

// A listening socket that never answers, like a compositor that hangs.
TEST(WaylandDisplaysFailures, NoCompositorOrOneThatDoesNotAnswer) {
  const auto dir = quorvan::testing::make_temp_dir("wayland-silent");
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", dir.string());

  env.set("WAYLAND_DISPLAY", "wayland-nobody");
  auto none = wl::list_displays();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Cannot open display");
  EXPECT_FALSE(wl::list_windows());

  const std::string path = (dir / "wayland-silent").string();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  env.set("WAYLAND_DISPLAY", "wayland-silent");
  const auto started = std::chrono::steady_clock::now();
  auto silent = wl::list_displays();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "The Wayland compositor did not answer");
  EXPECT_LT(took, std::chrono::seconds(20));  // bounded, not a speed goal
  close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
