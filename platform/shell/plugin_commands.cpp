#include "platform/shell/plugin_commands.hpp"

#include <algorithm>
#include <array>

namespace quorvan::platform::shell {

namespace {

using namespace std::string_view_literals;

// The built-in plug-ins (plugins_core.cpp).
constexpr std::array kApp = {"app_show"sv, "bundle_type"sv, "identifier"sv, "name"sv, "supports_multiple_windows"sv,
                             "version"sv};
constexpr std::array kEvent = {"emit"sv, "emit_to"sv, "listen"sv, "unlisten"sv};
constexpr std::array kPath = {"basename"sv, "dirname"sv,   "extname"sv, "is_absolute"sv,
                              "join"sv,     "normalize"sv, "resolve"sv, "resolve_directory"sv};
constexpr std::array kTray = {"get_by_id"sv};
constexpr std::array kWebview = {"create_webview_window"sv, "get_all_webviews"sv, "internal_toggle_devtools"sv,
                                 "webview_position"sv, "webview_size"sv};
constexpr std::array kWindow = {"activity_name"sv,
                                "available_monitors"sv,
                                "center"sv,
                                "close"sv,
                                "current_monitor"sv,
                                "cursor_position"sv,
                                "get_all_windows"sv,
                                "hide"sv,
                                "inner_position"sv,
                                "inner_size"sv,
                                "internal_toggle_maximize"sv,
                                "is_always_on_top"sv,
                                "is_closable"sv,
                                "is_decorated"sv,
                                "is_enabled"sv,
                                "is_focused"sv,
                                "is_fullscreen"sv,
                                "is_maximizable"sv,
                                "is_maximized"sv,
                                "is_minimizable"sv,
                                "is_minimized"sv,
                                "is_resizable"sv,
                                "is_visible"sv,
                                "monitor_from_point"sv,
                                "outer_position"sv,
                                "outer_size"sv,
                                "primary_monitor"sv,
                                "scale_factor"sv,
                                "scene_identifier"sv,
                                "set_always_on_top"sv,
                                "set_content_protected"sv,
                                "set_decorations"sv,
                                "set_focus"sv,
                                "set_ignore_cursor_events"sv,
                                "set_position"sv,
                                "set_size"sv,
                                "set_title"sv,
                                "show"sv,
                                "start_dragging"sv,
                                "theme"sv,
                                "title"sv,
                                "toggle_maximize"sv};
// The registered plug-ins (plugins.cpp, plugin_*.cpp).
constexpr std::array kDialog = {"message"sv, "open"sv, "save"sv};
constexpr std::array kFs = {
    "copy_file"sv, "exists"sv, "mkdir"sv, "read_dir"sv, "read_file"sv, "read_text_file"sv, "read_text_file_lines"sv,
    "remove"sv,    "rename"sv, "write"sv};
constexpr std::array kShortcut = {"is_registered"sv, "register"sv, "unregister"sv, "unregister_all"sv};
constexpr std::array kOpener = {"open_url"sv, "reveal_item_in_dir"sv};
constexpr std::array kProcess = {"exit"sv, "restart"sv};
constexpr std::array kShell = {"execute"sv, "kill"sv, "open"sv, "spawn"sv, "stdin_write"sv};
constexpr std::array kUpdater = {"check"sv, "download"sv, "download_and_install"sv, "install"sv};

constexpr std::array<PluginCommands, 13> kAll = {{
    {"app", kApp},
    {"event", kEvent},
    {"path", kPath},
    {"tray", kTray},
    {"webview", kWebview},
    {"window", kWindow},
    {"dialog", kDialog},
    {"fs", kFs},
    {"global-shortcut", kShortcut},
    {"opener", kOpener},
    {"process", kProcess},
    {"shell", kShell},
    {"updater", kUpdater},
}};

}  // namespace

std::span<const PluginCommands> plugin_commands() { return kAll; }

bool serves(std::string_view plugin, std::string_view command) {
  for (const auto& p : kAll) {
    if (p.plugin == plugin) return std::binary_search(p.commands.begin(), p.commands.end(), command);
  }
  return false;
}

}  // namespace quorvan::platform::shell
