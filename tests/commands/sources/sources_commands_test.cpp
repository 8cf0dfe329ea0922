// The source, window layout and display commands through the command table, against a private X
// server with windows that quorvan-test-windows opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/command_table.hpp"
#include "commands/sources.hpp"
#include "display/test_windows.hpp"
#include "display/x_server.hpp"
#include "display/xlib_monitors.hpp"
#include "base/json/value.hpp"
#include "platform/display/display.hpp"

namespace core = quorvan::core;
namespace json = quorvan::json;
namespace display = quorvan::platform::display;
using quorvan::testing::TestWindows;

namespace {

class SourceCommands : public ::testing::Test {
 protected:
  SourceCommands() { quorvan::commands::register_sources_commands(table_); }
  void SetUp() override { X_TEST_SETUP(); }

  core::Answer call(const std::string& name) {
    const auto* def = table_.find(name);
    if (!def) return quorvan::fail("no such command " + name);
    return def->invoke(core::Payload{json::Value(json::Object{})}, states_);
  }
  // The answer parsed, for looking entries up.
  json::Value answer(const std::string& name) {
    auto a = call(name);
    EXPECT_TRUE(a.has_value()) << name << ": " << (a ? "" : a.error());
    if (!a) return {};
    auto v = json::parse(*a);
    EXPECT_TRUE(v.has_value());
    return v ? *v : json::Value();
  }

  core::CommandTable table_;
  core::States states_;
};

std::uint32_t main_display_id() {
  auto ds = display::list_displays();
  return ds && !ds->empty() ? ds->front().id : 0;
}

// The entries of a list answer whose "id" is one of these window ids, in answer order.
std::vector<json::Value> entries_for(const json::Value& list, const std::vector<std::uint32_t>& ids) {
  std::vector<json::Value> out;
  if (!list.is_array()) return out;
  for (const auto& e : list.as_array()) {
    const json::Value* id = e.find("id");
    if (!id || !id->is_string()) continue;
    for (auto w : ids) {
      if (id->as_string() == fmt::format("window:{}:0", w)) out.push_back(e);
    }
  }
  return out;
}

std::string text(const json::Value& e, const char* key) {
  const json::Value* v = e.find(key);
  return v && v->is_string() ? v->as_string() : std::string("<none>");
}

}  // namespace

TEST_F(SourceCommands, TheSourceListNamesDisplaysAndWindows) {
  TestWindows wins({
      "title=main.cpp,class=Editor,x=100,y=100,w=800,h=600",
      "title=Notes,class=,pid=0,x=200,y=200,w=300,h=300",  // no application known
      "class=Editor,x=300,y=300,w=400,h=400",              // no title: not a source
      "title=Narrow,class=Editor,x=0,y=0,w=99,h=400",
      "title=Square,class=Editor,x=500,y=500,w=100,h=100",
  });
  ASSERT_TRUE(wins.ok()) << wins.error();
  auto a = call("get_sources");
  ASSERT_TRUE(a) << a.error();
  // The display comes first, exactly so.
  const std::string display_entry =
      fmt::format(R"({{"id":"screen:{}:0","name":"Main Display","thumbnail":"","appIcon":null,"isScreen":true}})",
                  main_display_id());
  EXPECT_EQ(a->rfind("[" + display_entry, 0), 0u) << *a;

  auto list = json::parse(*a);
  ASSERT_TRUE(list);
  auto mine = entries_for(*list, wins.ids());
  ASSERT_EQ(mine.size(), 3u) << *a;
  std::vector<std::string> names;
  for (const auto& e : mine) {
    names.push_back(text(e, "name"));
    EXPECT_EQ(text(e, "thumbnail"), "");
    EXPECT_TRUE(e.find("appIcon") && e.find("appIcon")->is_null());
    EXPECT_FALSE(e.find("isScreen")->as_bool());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Editor - Square", "Editor - main.cpp", "Notes"}));
}

TEST_F(SourceCommands, ASecondDisplayIsNamedByItsNumber) {
  ASSERT_TRUE(quorvan::testing::set_monitor("QV-A", true, 0, 0, 960, 1080, true));
  ASSERT_TRUE(quorvan::testing::set_monitor("QV-B", false, 960, 0, 960, 1080, false));
  auto list = answer("get_sources");
  auto displays = answer("get_screen_displays");
  quorvan::testing::delete_monitor("QV-A");
  quorvan::testing::delete_monitor("QV-B");
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> names;
  for (const auto& e : list.as_array()) {
    if (e.find("isScreen")->as_bool()) names.push_back(text(e, "name"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Main Display", "Display 2"}));
  ASSERT_TRUE(displays.is_array());
  ASSERT_EQ(displays.as_array().size(), 2u);
  EXPECT_EQ(displays.as_array()[1].find("x")->as_number(), 960);
  EXPECT_EQ(text(displays.as_array()[0], "id"), text(list.as_array()[0], "id"));
}

TEST_F(SourceCommands, AtMostSixteenDisplaysAreListed) {
  // Seventeen monitors side by side, 112 pixels each.
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(quorvan::testing::set_monitor(fmt::format("QV-{}", i), i == 0, i * 112, 0, 112, 1080, i == 0));
  }
  auto displays = answer("get_screen_displays");
  auto sources = answer("get_sources");
  for (int i = 0; i < 17; ++i) quorvan::testing::delete_monitor(fmt::format("QV-{}", i));
  ASSERT_TRUE(displays.is_array());
  EXPECT_EQ(displays.as_array().size(), 16u);
  // The source list is not cut.
  int screens = 0;
  for (const auto& e : sources.as_array()) screens += e.find("isScreen")->as_bool() ? 1 : 0;
  EXPECT_EQ(screens, 17);
}

TEST_F(SourceCommands, ConnectedPhonesFollowTheScreens) {
  setenv("QUORVAN_SIMULATED_PHONE", "1", 1);
  auto list = answer("get_sources");
  unsetenv("QUORVAN_SIMULATED_PHONE");
  ASSERT_TRUE(list.is_array());
  ASSERT_FALSE(list.as_array().empty());
  const auto& last = list.as_array().back();
  EXPECT_EQ(text(last, "id").rfind("iphone:", 0), 0u);
  EXPECT_FALSE(last.find("isScreen")->as_bool());
  EXPECT_TRUE(list.as_array().front().find("isScreen")->as_bool());
}

TEST_F(SourceCommands, TheWindowLayoutListsNormalWindowsFrontToBack) {
  TestWindows wins({
      "title=Back,class=Editor,x=100,y=100,w=400,h=300",
      "class=Editor,x=150,y=150,w=400,h=300",  // no title: listed with an empty one
      "title=Front,class=Browser,x=200,y=200,w=400,h=300",
      "title=Panel,type=dock,x=0,y=1040,w=1920,h=40",
      "title=Tooltip,override=1,x=10,y=10,w=200,h=200",
      "title=Small,x=10,y=10,w=100,h=99",
  });
  ASSERT_TRUE(wins.ok()) << wins.error();
  auto a = call("get_window_layout");
  ASSERT_TRUE(a) << a.error();
  EXPECT_NE(a->find(fmt::format(R"({{"id":"window:{}:0","title":"Front","appName":"Browser","x":200.0,"y":200.0,)"
                                R"("width":400.0,"height":300.0}})",
                                wins.id(2))),
            std::string::npos)
      << *a;
  auto list = json::parse(*a);
  ASSERT_TRUE(list);
  auto mine = entries_for(*list, wins.ids());
  std::vector<std::string> titles;
  for (const auto& e : mine) titles.push_back(text(e, "title"));
  EXPECT_EQ(titles, (std::vector<std::string>{"Front", "", "Back"}));
  // The picker finds the front-most window under the pointer: a raise changes the order.
  ASSERT_TRUE(wins.command("raise 0")) << wins.error();
  mine = entries_for(answer("get_window_layout"), wins.ids());
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(text(mine.front(), "title"), "Back");
}

// Ours are the windows made through the connection the shell noted, whatever process id they carry
// (or none); another program's window that claims our process id is still listed.
TEST_F(SourceCommands, OurWindowsAreNotInTheLayoutWhateverPidTheyCarry) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto make = [&](const std::string& title, bool with_pid) {
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 100, 100, 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    if (with_pid) {
      static constexpr char kPid[] = "_NET_WM_PID";
      auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kPid - 1, kPid), nullptr);
      const auto pid = static_cast<std::uint32_t>(display::own_process_id());
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
      std::free(a);
    }
    xcb_map_window(c, w);
    return static_cast<std::uint32_t>(w);
  };
  const std::uint32_t ours = make("Ours", true), ours_without_pid = make("Ours without a pid", false);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  TestWindows wins({"title=Claims our pid,x=100,y=100,w=400,h=300,pid=" + std::to_string(display::own_process_id()),
                    "title=Theirs,x=100,y=100,w=400,h=300,pid=0"});
  ASSERT_TRUE(wins.ok()) << wins.error();
  std::vector<std::uint32_t> all = wins.ids();
  all.push_back(ours);
  all.push_back(ours_without_pid);

  // Before the shell notes a window of its own nothing is ours.
  display::note_own_window(0);
  EXPECT_EQ(entries_for(answer("get_window_layout"), all).size(), 4u);
  display::note_own_window(ours);
  auto listed = entries_for(answer("get_window_layout"), all);
  std::vector<std::string> titles;
  for (const auto& e : listed) titles.push_back(text(e, "title"));
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Claims our pid", "Theirs"}));
  // The source list keeps them all.
  EXPECT_EQ(entries_for(answer("get_sources"), all).size(), 4u);
  display::note_own_window(0);
  xcb_disconnect(c);
}

TEST_F(SourceCommands, DisplaysAndThePrimarySize) {
  auto d = call("get_screen_displays");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, fmt::format(R"([{{"id":"screen:{}:0","x":0.0,"y":0.0,"width":1920.0,"height":1080.0}}])",
                            main_display_id()));
  auto p = call("get_primary_display_size");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, R"({"width":1920,"height":1080,"scale_factor":2.0})");
}

TEST(SourceCommandsWithoutDisplay, AnswerTheirFailures) {
  // A fresh process with no X display at all.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        core::CommandTable table;
        core::States states;
        quorvan::commands::register_sources_commands(table);
        auto call = [&](const char* name) {
          return table.find(name)->invoke(core::Payload{json::Value(json::Object{})}, states);
        };
        auto sources = call("get_sources");
        auto layout = call("get_window_layout");
        auto displays = call("get_screen_displays");
        auto primary = call("get_primary_display_size");
        bool right = sources && *sources == "[]" && !layout && layout.error() == "Failed to enumerate on-screen windows" &&
                     !displays && displays.error() == "CGGetActiveDisplayList failed with error 1000" && !primary &&
                     primary.error() == "No displays found";
        std::exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
