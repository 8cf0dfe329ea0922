// The access table of the shell's plug-in commands, checked the way the shell checks a page's call.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "config/app_config.hpp"
#include "platform/shell/acl.hpp"
#include "platform/shell/plugin_commands.hpp"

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

std::string key(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

std::set<std::string> granted_to(const std::string& label) {
  std::set<std::string> out;
  CallSite site{label, label, true, "app://localhost/index.html"};
  for (const auto& [k, grants] : authority().table().allowed)
    if (authority().check(k, site)) out.insert(k);
  return out;
}

// Every grant names a command a handler serves (the shell's table of plug-in commands), and the table
// is in the order its lookup needs.
TEST(AccessTable, GrantsOnlyCommandsAHandlerServes) {
  std::set<std::string> served;
  for (const auto& p : plugin_commands()) {
    EXPECT_TRUE(std::is_sorted(p.commands.begin(), p.commands.end())) << p.plugin;
    for (auto c : p.commands) {
      EXPECT_TRUE(served.insert(key(p.plugin, c)).second) << key(p.plugin, c);
      EXPECT_TRUE(serves(p.plugin, c));
    }
  }
  for (const auto& [k, grants] : authority().table().allowed) EXPECT_TRUE(served.contains(k)) << k;
  // Served, but granted to no window.
  std::set<std::string> ungranted;
  for (const auto& k : served)
    if (!authority().table().allowed.contains(k)) ungranted.insert(k);
  EXPECT_EQ(ungranted, (std::set<std::string>{"plugin:app|app_show"}));
  EXPECT_FALSE(serves("fs", "read"));
  EXPECT_FALSE(serves("menu", "new"));
  EXPECT_FALSE(serves("nothing", "at_all"));
}

TEST(AccessTable, GrantsEachWindowItsShareOfTheCommands) {
  const auto& table = authority().table();
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.check_app_commands);
  // The main window may call every granted command; the other windows the common ones, and some
  // window commands each.
  const auto main = granted_to("main");
  EXPECT_EQ(main.size(), table.allowed.size());
  std::set<std::string> common = main;
  const std::vector<std::string> labels = {"countdown",        "recording-controls", "webcam-preview",
                                           "recording-overlay", "screen-overlay-1",   "window-overlay-2",
                                           "area-overlay-3"};
  for (const auto& label : labels) {
    std::set<std::string> next;
    for (const auto& k : granted_to(label))
      if (common.contains(k)) next.insert(k);
    common = next;
  }
  std::set<std::string> main_only;
  for (const auto& k : main)
    if (!common.contains(k)) main_only.insert(k);
  const std::set<std::string> expected_main_only = {
      "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save", "plugin:fs|copy_file", "plugin:fs|exists",
      "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|read_file", "plugin:fs|read_text_file",
      "plugin:fs|read_text_file_lines", "plugin:fs|remove", "plugin:fs|rename", "plugin:fs|write",
      "plugin:global-shortcut|is_registered", "plugin:global-shortcut|register", "plugin:global-shortcut|unregister",
      "plugin:global-shortcut|unregister_all", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
      "plugin:process|exit", "plugin:process|restart", "plugin:shell|execute", "plugin:shell|kill",
      "plugin:shell|open", "plugin:shell|spawn", "plugin:shell|stdin_write", "plugin:updater|check",
      "plugin:updater|download", "plugin:updater|download_and_install", "plugin:updater|install",
      "plugin:webview|create_webview_window", "plugin:window|center", "plugin:window|set_decorations",
      "plugin:window|set_title", "plugin:window|toggle_maximize",
      // granted to some windows beside the main one
      "plugin:window|close", "plugin:window|set_content_protected", "plugin:window|set_focus",
      "plugin:window|set_ignore_cursor_events", "plugin:window|start_dragging"};
  EXPECT_EQ(main_only, expected_main_only);
  // The common commands: every command of the built-in plug-ins but those above and app_show.
  std::set<std::string> expected_common;
  for (const auto& p : plugin_commands()) {
    if (p.plugin != "app" && p.plugin != "event" && p.plugin != "path" && p.plugin != "tray" &&
        p.plugin != "webview" && p.plugin != "window")
      continue;
    for (auto c : p.commands)
      if (!expected_main_only.contains(key(p.plugin, c)) && key(p.plugin, c) != "plugin:app|app_show")
        expected_common.insert(key(p.plugin, c));
  }
  EXPECT_EQ(common, expected_common);
  const std::map<std::string, std::set<std::string>> extra = {
      {"countdown", {"set_ignore_cursor_events"}},
      {"recording-controls", {"set_content_protected", "start_dragging"}},
      {"webcam-preview", {"set_content_protected", "start_dragging"}},
      {"recording-overlay", {"close", "set_content_protected", "set_ignore_cursor_events"}},
      {"screen-overlay-1", {"close", "set_focus"}},
      {"window-overlay-2", {"close", "set_focus"}},
      {"area-overlay-3", {"close", "set_focus"}}};
  for (const auto& [label, commands] : extra) {
    std::set<std::string> want = common;
    for (const auto& c : commands) want.insert(key("window", c));
    EXPECT_EQ(granted_to(label), want) << label;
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
  EXPECT_EQ(authority().catalogue().plugins.size(), 14u);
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
