// The display facility against a real X server: monitors as displays, the window list, the pointer.
#include "platform/display/display.hpp"

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <cstring>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "display/test_windows.hpp"
#include "display/x_server.hpp"
#include "display/xlib_monitors.hpp"

namespace display = quorvan::platform::display;
using quorvan::testing::TestWindows;

namespace quorvan::platform::display {
void PrintTo(const Rect& r, std::ostream* os) { *os << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")"; }
void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
}  // namespace quorvan::platform::display

namespace {

// A connection of the test's own, for changing the server's monitors and moving the pointer.
struct Xcb {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  Xcb() {
    c = xcb_connect(nullptr, nullptr);
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  }
  ~Xcb() { xcb_disconnect(c); }
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
};

// Displays of the server as the facility lists them, as (name, bounds) for readable failures.
std::vector<std::pair<std::string, display::Rect>> named_bounds(const std::vector<display::Display>& ds) {
  std::vector<std::pair<std::string, display::Rect>> out;
  for (const auto& d : ds) out.emplace_back(d.name, d.bounds);
  return out;
}

const display::Window* find_window(const std::vector<display::Window>& ws, std::uint32_t id) {
  auto it = std::find_if(ws.begin(), ws.end(), [&](const display::Window& w) { return w.id == id; });
  return it == ws.end() ? nullptr : &*it;
}

}  // namespace

TEST(Displays, TheWholeScreenIsTheMainDisplay) {
  X_TEST_SETUP();
  auto ds = display::list_displays();
  ASSERT_TRUE(ds) << ds.error();
  ASSERT_EQ(ds->size(), 1u);
  const auto& d = ds->front();
  EXPECT_NE(d.id, 0u);
  EXPECT_TRUE(d.main);
  EXPECT_EQ(d.bounds, (display::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(d.scale, 1.0);
  // Xvfb's mode has no timings: the rate is not known.
  EXPECT_EQ(d.refresh_hz, 60.0);
  auto again = display::list_displays();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front().id, d.id);
}

// Two monitors side by side: the primary one is listed first and is the origin of every position.
TEST(Displays, PrimaryMonitorIsFirstAndTheOrigin) {
  X_TEST_SETUP();
  Xcb x;
  struct Case {
    const char* what;
    bool right_primary;
    std::vector<std::pair<std::string, display::Rect>> expected;
  };
  const Case cases[] = {
      {"left primary", false,
       {{"QV-LEFT", {0, 0, 960, 1080}}, {"QV-RIGHT", {960, 0, 960, 1080}}}},
      {"right primary", true,
       {{"QV-RIGHT", {0, 0, 960, 1080}}, {"QV-LEFT", {-960, 0, 960, 1080}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The left monitor takes the screen's output, which replaces the output's automatic monitor.
    ASSERT_TRUE(quorvan::testing::set_monitor("QV-LEFT", !c.right_primary, 0, 0, 960, 1080, true));
    ASSERT_TRUE(quorvan::testing::set_monitor("QV-RIGHT", c.right_primary, 960, 0, 960, 1080, false));
    auto ds = display::list_displays();
    ASSERT_TRUE(ds) << ds.error();
    EXPECT_EQ(named_bounds(*ds), c.expected);
    ASSERT_EQ(ds->size(), 2u);
    EXPECT_TRUE((*ds)[0].main);
    EXPECT_FALSE((*ds)[1].main);
    EXPECT_NE((*ds)[0].id, 0u);
    EXPECT_NE((*ds)[1].id, 0u);
    EXPECT_NE((*ds)[0].id, (*ds)[1].id);
    EXPECT_EQ((*ds)[0].native_bounds.x, c.right_primary ? 960 : 0);

    // The pointer is measured from the main display's corner too.
    xcb_warp_pointer(x.c, XCB_NONE, x.screen->root, 0, 0, 0, 0, 1000, 200);
    x.sync();
    auto p = display::cursor_position();
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, (display::Point{c.right_primary ? 40.0 : 1000.0, 200}));
    // The server refuses a monitor whose output another monitor still holds, even under the same name.
    ASSERT_TRUE(quorvan::testing::delete_monitor("QV-LEFT"));
    ASSERT_TRUE(quorvan::testing::delete_monitor("QV-RIGHT"));
  }
  auto ds = display::list_displays();
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->size(), 1u);
}

TEST(Displays, BottomLeftOriginMirrorsAroundTheMainHeight) {
  EXPECT_EQ(display::to_bottom_left({10, 0}, 1080), (display::Point{10, 1080}));
  EXPECT_EQ(display::to_bottom_left({10, 1080}, 1080), (display::Point{10, 0}));
  EXPECT_EQ(display::to_bottom_left(display::to_bottom_left({5, 300}, 1080), 1080), (display::Point{5, 300}));
}

TEST(Rects, ContainmentAndIntersection) {
  const display::Rect screen{0, 0, 1920, 1080};
  struct Case {
    display::Rect r;
    bool contained, intersects;
    display::Rect shared;
  };
  const Case cases[] = {
      {{100, 100, 400, 300}, true, true, {100, 100, 400, 300}},
      {{0, 0, 1920, 1080}, true, true, {0, 0, 1920, 1080}},
      {{1800, 1000, 400, 300}, false, true, {1800, 1000, 120, 80}},
      {{-50, -50, 100, 100}, false, true, {0, 0, 50, 50}},
      {{1920, 0, 100, 100}, false, false, {}},  // touching edges share nothing
      {{100, 100, 0, 50}, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r.x << "," << c.r.y << " " << c.r.width << "x" << c.r.height);
    EXPECT_EQ(screen.contains(c.r), c.contained);
    EXPECT_EQ(screen.intersects(c.r), c.intersects);
    EXPECT_EQ(screen.intersection(c.r), c.shared);
  }
}

TEST(Windows, FrontToBackWithNamesOwnersAndLayers) {
  X_TEST_SETUP();
  TestWindows wins({
      "title=Alpha Editor,class=Alpha,x=100,y=100,w=400,h=300",
      "title=Beta,class=Beta,x=150,y=150,w=400,h=300,pid=0",
      "title=Café au lait,legacy=1,class=Gamma,x=200,y=200,w=300,h=200",
      "title=Panel,type=dock,x=0,y=1040,w=1920,h=40",
      "title=Palette,type=utility,x=900,y=100,w=200,h=200",
      "title=Pinned,above=1,x=900,y=400,w=200,h=200",
      "title=Menu,override=1,x=50,y=50,w=150,h=200",
      "title=Hidden,map=0,x=50,y=50,w=150,h=200",
      "class=Untitled,x=600,y=600,w=200,h=150",
  });
  ASSERT_TRUE(wins.ok()) << wins.error();
  auto ws = display::list_windows();
  ASSERT_TRUE(ws) << ws.error();

  struct Expect {
    std::size_t index;
    std::string title, app;
    bool has_pid;
    int layer;
    display::Rect bounds;
  };
  const Expect expected[] = {
      {0, "Alpha Editor", "Alpha", true, display::kLayerNormal, {100, 100, 400, 300}},
      {1, "Beta", "Beta", false, display::kLayerNormal, {150, 150, 400, 300}},
      {2, "Café au lait", "Gamma", true, display::kLayerNormal, {200, 200, 300, 200}},
      {3, "Panel", "QuorvanTest", true, display::kLayerDock, {0, 1040, 1920, 40}},
      {4, "Palette", "QuorvanTest", true, display::kLayerFloating, {900, 100, 200, 200}},
      {5, "Pinned", "QuorvanTest", true, display::kLayerFloating, {900, 400, 200, 200}},
      {6, "Menu", "QuorvanTest", true, display::kLayerPopup, {50, 50, 150, 200}},
      {8, "", "Untitled", true, display::kLayerNormal, {600, 600, 200, 150}},
  };
  std::int64_t helper_pid = 0;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.title);
    const display::Window* w = find_window(*ws, wins.id(e.index));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, e.title);
    EXPECT_EQ(w->app_name, e.app);
    EXPECT_EQ(w->layer, e.layer);
    EXPECT_EQ(w->bounds, e.bounds);
    EXPECT_TRUE(w->on_screen);
    if (e.has_pid) {
      EXPECT_GT(w->pid, 0);
      EXPECT_NE(w->pid, display::own_process_id());
      if (helper_pid == 0) helper_pid = w->pid;
      EXPECT_EQ(w->pid, helper_pid);
    } else {
      EXPECT_EQ(w->pid, 0);
    }
  }
  // A window that was never mapped is no window of the user's.
  EXPECT_EQ(find_window(*ws, wins.id(7)), nullptr);

  // Front-most first: the order among our windows follows the stacking, and follows a raise.
  auto order_of = [&](const std::vector<display::Window>& list) {
    std::vector<std::size_t> order;
    for (const auto& w : list) {
      for (std::size_t i = 0; i < 3; ++i) {
        if (w.id == wins.id(i)) order.push_back(i);
      }
    }
    return order;
  };
  EXPECT_EQ(order_of(*ws), (std::vector<std::size_t>{2, 1, 0}));
  ASSERT_TRUE(wins.command("raise 0")) << wins.error();
  auto after = display::list_windows();
  ASSERT_TRUE(after);
  EXPECT_EQ(order_of(*after), (std::vector<std::size_t>{0, 2, 1}));
}

TEST(Windows, TitleChangesMovesAndUnmapsAreSeen) {
  X_TEST_SETUP();
  TestWindows wins({"title=Before,x=100,y=100,w=300,h=200"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  ASSERT_TRUE(wins.command("title 0 Après ✓")) << wins.error();
  ASSERT_TRUE(wins.command("move 0 300 250 640 480")) << wins.error();
  auto ws = display::list_windows();
  ASSERT_TRUE(ws);
  const display::Window* w = find_window(*ws, wins.id(0));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Après ✓");
  EXPECT_EQ(w->bounds, (display::Rect{300, 250, 640, 480}));
  ASSERT_TRUE(wins.command("unmap 0")) << wins.error();
  ws = display::list_windows();
  ASSERT_TRUE(ws);
  EXPECT_EQ(find_window(*ws, wins.id(0)), nullptr);
}

TEST(Windows, OwnWindowsCarryOurProcessId) {
  X_TEST_SETUP();
  // A window of this process, the way the application's toolkit announces it.
  Xcb x;
  xcb_window_t w = xcb_generate_id(x.c);
  xcb_create_window(x.c, XCB_COPY_FROM_PARENT, w, x.screen->root, 10, 10, 300, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    x.screen->root_visual, 0, nullptr);
  std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, w, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(std::strlen(host)), host);
  xcb_map_window(x.c, w);
  x.sync();
  auto ws = display::list_windows();
  ASSERT_TRUE(ws);
  const display::Window* mine = find_window(*ws, w);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->pid, display::own_process_id());

  // The same pid from another machine is not ours.
  const char other[] = "elsewhere.invalid";
  xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                      sizeof other - 1, other);
  x.sync();
  ws = display::list_windows();
  ASSERT_TRUE(ws);
  mine = find_window(*ws, w);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->pid, 0);
}

// Ours are told apart by the window: every window made through the connection of a noted window is
// ours, with or without a process id; a window of another client is not, whatever pid it claims.
// Without a window manager's list, a window is managed when it carries WM_STATE.
TEST(Windows, OursByTheirConnectionAndManagedByTheirState) {
  X_TEST_SETUP();
  Xcb x;
  auto make = [&](std::int16_t left) {
    xcb_window_t w = xcb_generate_id(x.c);
    xcb_create_window(x.c, XCB_COPY_FROM_PARENT, w, x.screen->root, left, 10, 300, 60, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x.screen->root_visual, 0, nullptr);
    xcb_map_window(x.c, w);
    return w;
  };
  const xcb_window_t first = make(10), second = make(400);
  const std::uint32_t normal_state[2] = {1, 0};
  xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, second, x.atom("WM_STATE"), x.atom("WM_STATE"), 32, 2, normal_state);
  x.sync();
  TestWindows wins({"title=Claims our pid,x=100,y=100,w=400,h=300,pid=" + std::to_string(display::own_process_id())});
  ASSERT_TRUE(wins.ok()) << wins.error();

  struct Case {
    std::uint32_t noted;
    bool first_own, second_own;
  };
  for (const Case& c : {Case{0, false, false}, Case{first, true, true}, Case{wins.id(0), false, false}}) {
    SCOPED_TRACE(c.noted);
    display::note_own_window(c.noted);
    auto ws = display::list_windows();
    ASSERT_TRUE(ws) << ws.error();
    const display::Window* a = find_window(*ws, first);
    const display::Window* b = find_window(*ws, second);
    const display::Window* theirs = find_window(*ws, wins.id(0));
    ASSERT_TRUE(a && b && theirs);
    EXPECT_EQ(a->own, c.first_own);
    EXPECT_EQ(b->own, c.second_own);
    EXPECT_EQ(theirs->own, c.noted == wins.id(0));
    EXPECT_FALSE(a->managed);
    EXPECT_TRUE(b->managed);
  }
  display::note_own_window(0);
}
