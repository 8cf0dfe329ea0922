// The access table of the shell's plug-in commands, checked the way the shell checks a page's call.
#include <gtest/gtest.h>

#include <map>

#include "config/app_config.hpp"
#include "platform/shell/acl.hpp"

namespace {

using namespace quorvan::platform::shell;

const AccessAuthority& authority() {
  static AccessAuthority a(quorvan::config::permission_catalogue(), quorvan::config::command_access_table());
  return a;
}

struct CallCase {
  std::string key;
  std::string window;
  bool local;
  bool allowed;
};

class AccessCheck : public ::testing::TestWithParam<CallCase> {};

TEST_P(AccessCheck, AnswersAsTheTableSays) {
  const auto& c = GetParam();
  CallSite site{c.window, c.window, c.local, c.local ? "app://localhost/index.html" : "https://example.invalid/"};
  auto r = authority().check(c.key, site);
  if (c.allowed) {
    EXPECT_TRUE(r.has_value()) << r.error();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Command " + c.key + " not allowed by ACL");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccessCheck,
    ::testing::Values(
        // The check looks at the calling window.
        CallCase{"plugin:window|close", "countdown", true, false},
        CallCase{"plugin:window|hide", "countdown", true, true},
        CallCase{"plugin:window|set_focus", "screen-overlay-0", true, true},
        CallCase{"plugin:window|close", "screen-overlay-12", true, true},
        CallCase{"plugin:window|start_dragging", "screen-overlay-0", true, false},
        CallCase{"plugin:window|start_dragging", "webcam-preview", true, true},
        CallCase{"plugin:window|set_ignore_cursor_events", "recording-overlay", true, true},
        CallCase{"plugin:dialog|open", "webcam-preview", true, false},
        CallCase{"plugin:dialog|open", "main", true, true}, CallCase{"plugin:shell|spawn", "main", true, true},
        CallCase{"plugin:shell|spawn", "recording-controls", true, false},
        // A label that matches no pattern may call no plug-in command, but every own command.
        CallCase{"plugin:window|hide", "screen-overlay", true, false},
        CallCase{"plugin:window|hide", "Main", true, false}, CallCase{"plugin:event|emit", "area-overlay-", true, true},
        CallCase{"get_settings", "Main", true, true},
        CallCase{"start_multi_track_recording", "window-overlay-3", true, true},
        // Commands the table does not name are refused everywhere.
        CallCase{"plugin:window|create", "main", true, false}, CallCase{"plugin:window|destroy", "main", true, false},
        CallCase{"plugin:window|set_shadow", "main", true, false},
        CallCase{"plugin:window|set_resizable", "main", true, false},
        CallCase{"plugin:nothing|at_all", "main", true, false},
        // Nor are file commands that no handler serves.
        CallCase{"plugin:fs|open", "main", true, false}, CallCase{"plugin:fs|read", "main", true, false},
        CallCase{"plugin:fs|read_text_file_lines_next", "main", true, false},
        CallCase{"plugin:fs|read_text_file_lines", "main", true, true},
        // A remote page gets no plug-in command.
        CallCase{"plugin:window|hide", "main", false, false},
        CallCase{"plugin:event|listen", "countdown", false, false}));

TEST(AccessTable, GrantsEachWindowItsShareOfTheCommands) {
  const auto& table = authority().table();
  EXPECT_EQ(table.allowed.size(), 137u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.check_app_commands);
  std::map<std::string, int> expected = {{"main", 137},
                                         {"countdown", 98},
                                         {"recording-controls", 99},
                                         {"webcam-preview", 99},
                                         {"recording-overlay", 100},
                                         {"screen-overlay-1", 99},
                                         {"window-overlay-2", 99},
                                         {"area-overlay-3", 99}};
  for (const auto& [label, count] : expected) {
    int n = 0;
    for (const auto& [key, grants] : table.allowed) {
      CallSite site{label, label, true, "app://localhost/index.html"};
      if (authority().check(key, site)) ++n;
    }
    EXPECT_EQ(n, count) << label;
  }
  // Grants stand in byte order of their pattern, one pattern each, all local.
  for (const auto& [key, grants] : table.allowed) {
    ASSERT_FALSE(grants.empty()) << key;
    for (std::size_t i = 0; i < grants.size(); ++i) {
      EXPECT_EQ(grants[i].window_patterns.size(), 1u);
      EXPECT_TRUE(grants[i].webview_patterns.empty());
      EXPECT_EQ(grants[i].context.kind, CallerContext::Kind::Local);
      if (i > 0) {
        EXPECT_LT(grants[i - 1].window_patterns[0].text(), grants[i].window_patterns[0].text()) << key;
      }
    }
  }
}

TEST(AccessTable, ShellProgramScopesGrantNoProgram) {
  const auto& table = authority().table();
  ASSERT_EQ(table.allowed.at("plugin:shell|execute").size(), 1u);
  EXPECT_EQ(table.allowed.at("plugin:shell|execute")[0].scope_id, 1u);
  EXPECT_EQ(table.allowed.at("plugin:shell|spawn")[0].scope_id, 2u);
  ASSERT_NE(authority().command_scope(1), nullptr);
  ASSERT_NE(authority().command_scope(2), nullptr);
  // Registered, but nothing of the program runs through it.
  EXPECT_TRUE(authority().command_scope(1)->allow.empty());
  EXPECT_TRUE(authority().command_scope(2)->allow.empty());
  ASSERT_NE(authority().global_scope("fs"), nullptr);
  EXPECT_EQ(authority().global_scope("fs")->allow.size(), 10u);
  ASSERT_NE(authority().global_scope("opener"), nullptr);
  EXPECT_EQ(authority().global_scope("opener")->allow.size(), 4u);
  EXPECT_EQ(authority().catalogue().plugins.size(), 17u);
}

struct PatternCase {
  std::string pattern, label;
  bool matches;
};
class LabelPatterns : public ::testing::TestWithParam<PatternCase> {};
TEST_P(LabelPatterns, Match) {
  const auto& c = GetParam();
  auto p = LabelPattern::compile(c.pattern);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
}
INSTANTIATE_TEST_SUITE_P(Wildcards, LabelPatterns,
                         ::testing::Values(PatternCase{"screen-overlay-*", "screen-overlay-0", true},
                                           PatternCase{"screen-overlay-*", "screen-overlay-", true},
                                           PatternCase{"screen-overlay-*", "screen-overlay", false},
                                           PatternCase{"screen-overlay-*", "Screen-overlay-1", false},
                                           PatternCase{"main", "main", true}, PatternCase{"main", "main2", false},
                                           PatternCase{"a*b*c", "abc", true}, PatternCase{"a*b*c", "axxbyyc", true},
                                           PatternCase{"a*b*c", "axxcyyb", false}, PatternCase{"*", "", true},
                                           PatternCase{"*-x", "a-x-x", true}));

TEST(PluginKeys, SplitIntoPluginAndCommand) {
  auto k = split_plugin_key("plugin:window|set_size");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->plugin, "window");
  EXPECT_EQ(k->command, "set_size");
  EXPECT_FALSE(split_plugin_key("get_settings"));
  EXPECT_FALSE(split_plugin_key("plugin:window"));
  EXPECT_FALSE(split_plugin_key("plugin:|x"));
}

}  // namespace
