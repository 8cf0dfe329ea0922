#pragma once
// The handlers of the shell's plug-in commands, one table per plug-in: the command's name and the
// function that serves it. These tables are the one place a command of these plug-ins is named: the
// list of served commands (plugin_commands.hpp), which the access check and `quorvan-invoke
// --describe` use, is read from them at compile time; the dispatcher (calls.cpp) runs the handler of
// a call from them. Each table is in byte order of the names.
//
// This header names no toolkit: the handlers are defined beside their plug-ins (plugin_*.cpp,
// plugins.cpp), and only the dispatcher takes their addresses at run time.
#include <span>
#include <string_view>
#include <vector>

namespace quorvan::platform::shell {

class App;
class Plugin;
struct Invocation;
struct CommandGrant;

// One call of a plug-in command, as its handler receives it.
struct PluginCall {
  App& app;
  Plugin* plugin;  // the registered plug-in that serves it; none for the shell's built-in ones
  std::string_view command;
  Invocation& call;
  const std::vector<const CommandGrant*>& grants;
};

using PluginHandler = void (*)(PluginCall&);

struct PluginCommand {
  std::string_view name;
  PluginHandler run;
};

namespace handlers {
// The built-in plug-ins (plugins_core.cpp).
// app
void app_identifier(PluginCall&);
void app_name(PluginCall&);
void app_nothing(PluginCall&);  // app_show, bundle_type
void app_supports_multiple_windows(PluginCall&);
void app_version(PluginCall&);
// event
void event_emit(PluginCall&);
void event_emit_to(PluginCall&);
void event_listen(PluginCall&);
void event_unlisten(PluginCall&);
// path
void path_basename(PluginCall&);
void path_dirname(PluginCall&);
void path_extname(PluginCall&);
void path_is_absolute(PluginCall&);
void path_join(PluginCall&);
void path_normalize(PluginCall&);
void path_resolve(PluginCall&);
void path_resolve_directory(PluginCall&);
// tray
void tray_get_by_id(PluginCall&);
// webview
void webview_create_webview_window(PluginCall&);
void webview_get_all_webviews(PluginCall&);
void webview_internal_toggle_devtools(PluginCall&);
void webview_position(PluginCall&);
void webview_size(PluginCall&);
// window
void window_available_monitors(PluginCall&);
void window_center(PluginCall&);
void window_close(PluginCall&);
void window_current_monitor(PluginCall&);
void window_cursor_position(PluginCall&);
void window_get_all_windows(PluginCall&);
void window_hide(PluginCall&);
void window_is_always_on_top(PluginCall&);
void window_is_closable(PluginCall&);
void window_is_decorated(PluginCall&);
void window_is_enabled(PluginCall&);
void window_is_focused(PluginCall&);
void window_is_fullscreen(PluginCall&);
void window_is_maximizable(PluginCall&);
void window_is_maximized(PluginCall&);
void window_is_minimizable(PluginCall&);
void window_is_minimized(PluginCall&);
void window_is_resizable(PluginCall&);
void window_is_visible(PluginCall&);
void window_monitor_from_point(PluginCall&);
void window_no_name(PluginCall&);   // activity_name, scene_identifier
void window_position(PluginCall&);  // inner_position, outer_position
void window_primary_monitor(PluginCall&);
void window_scale_factor(PluginCall&);
void window_set_always_on_top(PluginCall&);
void window_set_content_protected(PluginCall&);
void window_set_decorations(PluginCall&);
void window_set_focus(PluginCall&);
void window_set_ignore_cursor_events(PluginCall&);
void window_set_position(PluginCall&);
void window_set_size(PluginCall&);
void window_set_title(PluginCall&);
void window_show(PluginCall&);
void window_size(PluginCall&);  // inner_size, outer_size
void window_start_dragging(PluginCall&);
void window_theme(PluginCall&);
void window_title(PluginCall&);
void window_toggle_maximize(PluginCall&);  // toggle_maximize, internal_toggle_maximize
// The registered plug-ins.
// dialog (plugin_dialog.cpp)
void dialog_message(PluginCall&);
void dialog_open(PluginCall&);
void dialog_save(PluginCall&);
// fs (plugin_fs.cpp)
void fs_copy_file(PluginCall&);
void fs_exists(PluginCall&);
void fs_mkdir(PluginCall&);
void fs_read_dir(PluginCall&);
void fs_read_file(PluginCall&);
void fs_read_text_file(PluginCall&);
void fs_read_text_file_lines(PluginCall&);
void fs_remove(PluginCall&);
void fs_rename(PluginCall&);
void fs_write(PluginCall&);
// global-shortcut (plugin_shortcuts.cpp)
void shortcut_is_registered(PluginCall&);
void shortcut_register(PluginCall&);
void shortcut_unregister(PluginCall&);
void shortcut_unregister_all(PluginCall&);
// opener, process and shell (plugins.cpp)
void opener_open_url(PluginCall&);
void opener_reveal_item_in_dir(PluginCall&);
void process_exit(PluginCall&);
void process_restart(PluginCall&);
void shell_run(PluginCall&);         // execute and spawn
void shell_no_process(PluginCall&);  // kill and stdin_write
void shell_open(PluginCall&);
// updater (plugin_updater.cpp)
void updater_check(PluginCall&);
void updater_download(PluginCall&);
void updater_download_and_install(PluginCall&);
void updater_install(PluginCall&);
}  // namespace handlers

inline constexpr PluginCommand kAppCommands[] = {
    {"app_show", &handlers::app_nothing},
    {"bundle_type", &handlers::app_nothing},
    {"identifier", &handlers::app_identifier},
    {"name", &handlers::app_name},
    {"supports_multiple_windows", &handlers::app_supports_multiple_windows},
    {"version", &handlers::app_version},
};
inline constexpr PluginCommand kEventCommands[] = {
    {"emit", &handlers::event_emit},
    {"emit_to", &handlers::event_emit_to},
    {"listen", &handlers::event_listen},
    {"unlisten", &handlers::event_unlisten},
};
inline constexpr PluginCommand kPathCommands[] = {
    {"basename", &handlers::path_basename}, {"dirname", &handlers::path_dirname},
    {"extname", &handlers::path_extname},   {"is_absolute", &handlers::path_is_absolute},
    {"join", &handlers::path_join},         {"normalize", &handlers::path_normalize},
    {"resolve", &handlers::path_resolve},   {"resolve_directory", &handlers::path_resolve_directory},
};
inline constexpr PluginCommand kTrayCommands[] = {
    {"get_by_id", &handlers::tray_get_by_id},
};
inline constexpr PluginCommand kWebviewCommands[] = {
    {"create_webview_window", &handlers::webview_create_webview_window},
    {"get_all_webviews", &handlers::webview_get_all_webviews},
    {"internal_toggle_devtools", &handlers::webview_internal_toggle_devtools},
    {"webview_position", &handlers::webview_position},
    {"webview_size", &handlers::webview_size},
};
inline constexpr PluginCommand kWindowCommands[] = {
    {"activity_name", &handlers::window_no_name},
    {"available_monitors", &handlers::window_available_monitors},
    {"center", &handlers::window_center},
    {"close", &handlers::window_close},
    {"current_monitor", &handlers::window_current_monitor},
    {"cursor_position", &handlers::window_cursor_position},
    {"get_all_windows", &handlers::window_get_all_windows},
    {"hide", &handlers::window_hide},
    {"inner_position", &handlers::window_position},
    {"inner_size", &handlers::window_size},
    {"internal_toggle_maximize", &handlers::window_toggle_maximize},
    {"is_always_on_top", &handlers::window_is_always_on_top},
    {"is_closable", &handlers::window_is_closable},
    {"is_decorated", &handlers::window_is_decorated},
    {"is_enabled", &handlers::window_is_enabled},
    {"is_focused", &handlers::window_is_focused},
    {"is_fullscreen", &handlers::window_is_fullscreen},
    {"is_maximizable", &handlers::window_is_maximizable},
    {"is_maximized", &handlers::window_is_maximized},
    {"is_minimizable", &handlers::window_is_minimizable},
    {"is_minimized", &handlers::window_is_minimized},
    {"is_resizable", &handlers::window_is_resizable},
    {"is_visible", &handlers::window_is_visible},
    {"monitor_from_point", &handlers::window_monitor_from_point},
    {"outer_position", &handlers::window_position},
    {"outer_size", &handlers::window_size},
    {"primary_monitor", &handlers::window_primary_monitor},
    {"scale_factor", &handlers::window_scale_factor},
    {"scene_identifier", &handlers::window_no_name},
    {"set_always_on_top", &handlers::window_set_always_on_top},
    {"set_content_protected", &handlers::window_set_content_protected},
    {"set_decorations", &handlers::window_set_decorations},
    {"set_focus", &handlers::window_set_focus},
    {"set_ignore_cursor_events", &handlers::window_set_ignore_cursor_events},
    {"set_position", &handlers::window_set_position},
    {"set_size", &handlers::window_set_size},
    {"set_title", &handlers::window_set_title},
    {"show", &handlers::window_show},
    {"start_dragging", &handlers::window_start_dragging},
    {"theme", &handlers::window_theme},
    {"title", &handlers::window_title},
    {"toggle_maximize", &handlers::window_toggle_maximize},
};

inline constexpr PluginCommand kDialogCommands[] = {
    {"message", &handlers::dialog_message},
    {"open", &handlers::dialog_open},
    {"save", &handlers::dialog_save},
};
inline constexpr PluginCommand kFsCommands[] = {
    {"copy_file", &handlers::fs_copy_file},
    {"exists", &handlers::fs_exists},
    {"mkdir", &handlers::fs_mkdir},
    {"read_dir", &handlers::fs_read_dir},
    {"read_file", &handlers::fs_read_file},
    {"read_text_file", &handlers::fs_read_text_file},
    {"read_text_file_lines", &handlers::fs_read_text_file_lines},
    {"remove", &handlers::fs_remove},
    {"rename", &handlers::fs_rename},
    {"write", &handlers::fs_write},
};
inline constexpr PluginCommand kShortcutCommands[] = {
    {"is_registered", &handlers::shortcut_is_registered},
    {"register", &handlers::shortcut_register},
    {"unregister", &handlers::shortcut_unregister},
    {"unregister_all", &handlers::shortcut_unregister_all},
};
inline constexpr PluginCommand kOpenerCommands[] = {
    {"open_url", &handlers::opener_open_url},
    {"reveal_item_in_dir", &handlers::opener_reveal_item_in_dir},
};
inline constexpr PluginCommand kProcessCommands[] = {
    {"exit", &handlers::process_exit},
    {"restart", &handlers::process_restart},
};
inline constexpr PluginCommand kShellCommands[] = {
    {"execute", &handlers::shell_run}, {"kill", &handlers::shell_no_process},        {"open", &handlers::shell_open},
    {"spawn", &handlers::shell_run},   {"stdin_write", &handlers::shell_no_process},
};
inline constexpr PluginCommand kUpdaterCommands[] = {
    {"check", &handlers::updater_check},
    {"download", &handlers::updater_download},
    {"download_and_install", &handlers::updater_download_and_install},
    {"install", &handlers::updater_install},
};

// The tables by plug-in name: the built-in plug-ins' (served without a plug-in object) and the
// registered ones'.
struct PluginTable {
  std::string_view plugin;
  std::span<const PluginCommand> commands;
};
inline constexpr PluginTable kBuiltInTables[] = {
    {"app", kAppCommands},   {"event", kEventCommands},     {"path", kPathCommands},
    {"tray", kTrayCommands}, {"webview", kWebviewCommands}, {"window", kWindowCommands},
};
inline constexpr PluginTable kPluginTables[] = {
    {"dialog", kDialogCommands},   {"fs", kFsCommands},           {"global-shortcut", kShortcutCommands},
    {"opener", kOpenerCommands},   {"process", kProcessCommands}, {"shell", kShellCommands},
    {"updater", kUpdaterCommands},
};

// The handler of `command` in the table of `plugin` among `tables`; null when none serves it.
inline PluginHandler handler_of(std::span<const PluginTable> tables, std::string_view plugin,
                                std::string_view command) {
  for (const PluginTable& t : tables) {
    if (t.plugin != plugin) continue;
    for (const PluginCommand& c : t.commands) {
      if (c.name == command) return c.run;
    }
  }
  return nullptr;
}

}  // namespace quorvan::platform::shell
