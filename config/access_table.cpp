// Which plug-in commands each window may call, and within which scopes.
#include <cstdlib>

#include "config/app_config.hpp"

namespace quorvan::config {

using namespace platform::shell;

namespace {

struct Group {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The eight label patterns, in ascending byte order.
const std::vector<std::string_view> kAllPatterns = {
    "area-overlay-*", "countdown", "main", "recording-controls", "recording-overlay",
    "screen-overlay-*", "webcam-preview", "window-overlay-*"};

// Only commands a handler serves are granted (platform/shell/plugin_commands.hpp): the menus, tray
// icons, images and resources of the shell are the program's own, never the page's.
const std::vector<Group> kToAll = {
    {"app", {"bundle_type", "identifier", "name", "supports_multiple_windows", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"tray", {"get_by_id"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                "scene_identifier", "set_always_on_top", "set_position", "set_size", "show", "theme", "title"}},
};

struct Chosen {
  std::string_view command;
  std::vector<std::string_view> patterns;
};
const std::vector<Chosen> kToChosen = {
    {"close", {"area-overlay-*", "main", "recording-overlay", "screen-overlay-*", "window-overlay-*"}},
    {"set_content_protected", {"main", "recording-controls", "recording-overlay", "webcam-preview"}},
    {"set_focus", {"area-overlay-*", "main", "screen-overlay-*", "window-overlay-*"}},
    {"set_ignore_cursor_events", {"countdown", "main", "recording-overlay"}},
    {"start_dragging", {"main", "recording-controls", "webcam-preview"}},
};

const std::vector<Group> kToMain = {
    {"dialog", {"message", "open", "save"}},
    {"fs",
     {"copy_file", "exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines", "remove",
      "rename", "write"}},
    {"global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"process", {"exit", "restart"}},
    {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"create_webview_window"}},
    {"window", {"center", "set_decorations", "set_title", "toggle_maximize"}},
};

CommandGrant grant(std::string_view pattern, std::optional<std::uint64_t> scope = std::nullopt) {
  auto p = LabelPattern::compile(pattern);
  if (!p) std::abort();  // fixed patterns always compile
  CommandGrant g;
  g.context.kind = CallerContext::Kind::Local;
  g.window_patterns.push_back(std::move(*p));
  g.scope_id = scope;
  return g;
}

std::string key(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

json::Value path_entry(std::string_view p) {
  json::Object o;
  o["path"] = json::Value(std::string(p));
  return json::Value(std::move(o));
}
json::Value url_entry(std::string_view u) {
  json::Object o;
  o["url"] = json::Value(std::string(u));
  return json::Value(std::move(o));
}

// Plug-in name -> the catalogue's key.
std::string catalogue_key(std::string_view plugin) {
  static const std::vector<std::string_view> core = {"app", "event", "image", "menu", "path",
                                                     "resources", "tray", "webview", "window"};
  for (auto c : core)
    if (c == plugin) return "core:" + std::string(plugin);
  return std::string(plugin);
}

}  // namespace

CommandAccessTable command_access_table() {
  CommandAccessTable t;
  for (const auto& g : kToAll)
    for (auto c : g.commands)
      for (auto p : kAllPatterns) t.allowed[key(g.plugin, c)].push_back(grant(p));
  for (const auto& c : kToChosen)
    for (auto p : c.patterns) t.allowed[key("window", c.command)].push_back(grant(p));
  for (const auto& g : kToMain)
    for (auto c : g.commands) {
      std::optional<std::uint64_t> scope;
      if (g.plugin == "shell" && c == "execute") scope = 1;
      if (g.plugin == "shell" && c == "spawn") scope = 2;
      t.allowed[key(g.plugin, c)].push_back(grant("main", scope));
    }
  // The shell plug-in is registered, but nothing of the program runs through it: its two program
  // scopes grant no program at all.
  t.command_scopes[1] = ScopeSet{};
  t.command_scopes[2] = ScopeSet{};
  ScopeSet fs;
  for (auto p : {"$TEMP", "$TEMP/**", "$DOCUMENT", "$DOCUMENT/**", "$HOME", "$HOME/**", "/tmp/**", "/private/tmp/**",
                 "/var/folders/**", "/private/var/folders/**"})
    fs.allow.push_back(path_entry(p));
  t.global_scopes["fs"] = std::move(fs);
  ScopeSet opener;
  for (auto u : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back(url_entry(u));
  t.global_scopes["opener"] = std::move(opener);
  t.check_app_commands = false;
  return t;
}

PermissionCatalogue permission_catalogue() {
  PermissionCatalogue cat;
  auto add = [&](std::string_view plugin, std::string_view command) {
    auto& p = cat.plugins[catalogue_key(plugin)];
    p.permissions.push_back("allow-" + std::string(command));
    p.permissions.push_back("deny-" + std::string(command));
    p.default_set.push_back("allow-" + std::string(command));
  };
  for (const auto& g : kToAll)
    for (auto c : g.commands) add(g.plugin, c);
  for (const auto& c : kToChosen) add("window", c.command);
  for (const auto& g : kToMain)
    for (auto c : g.commands) add(g.plugin, c);
  cat.plugins["fs"].permissions.insert(cat.plugins["fs"].permissions.end(),
                                       {"scope-temp", "scope-document", "scope-home"});
  // "core" gathers the default sets of the core plug-ins that grant anything.
  auto& core = cat.plugins["core"];
  for (auto c : {"app", "event", "path", "tray", "webview", "window"})
    core.default_set.push_back(std::string("core:") + c + ":default");
  return cat;
}

}  // namespace quorvan::config
