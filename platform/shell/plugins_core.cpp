// The shell's built-in plug-ins: window, webview, event, app, path and tray, each command a handler of
// their tables (plugin_handlers.hpp).

#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/shell/plugin_args.hpp"
#include "platform/shell/plugin_handlers.hpp"
#include "platform/shell/shell_impl.hpp"
// X11 last: its macros (Bool, None, Status) would break the headers above.
#include <gdk/gdkx.h>

namespace quorvan::platform::shell {

namespace fs = std::filesystem;

namespace {

json::Value size_value(double w, double h) {
  json::Object o;
  o["width"] = json::Value(w);
  o["height"] = json::Value(h);
  return json::Value(std::move(o));
}
json::Value pos_value(double x, double y) {
  json::Object o;
  o["x"] = json::Value(x);
  o["y"] = json::Value(y);
  return json::Value(std::move(o));
}
json::Value rect_value(const Rect& r) {
  json::Object o;
  o["x"] = json::Value(r.x);
  o["y"] = json::Value(r.y);
  o["width"] = json::Value(r.width);
  o["height"] = json::Value(r.height);
  return json::Value(std::move(o));
}
json::Value monitor_value(const MonitorInfo& m) {
  json::Object o;
  o["name"] = json::Value(m.name);
  o["position"] = pos_value(m.frame.x * m.scale, m.frame.y * m.scale);
  o["size"] = size_value(m.frame.width * m.scale, m.frame.height * m.scale);
  o["workArea"] = rect_value(m.work_area);
  o["scaleFactor"] = json::Value(m.scale);
  o["primary"] = json::Value(m.primary);
  // Whether see-through parts of a window show what lies below (a compositing manager runs); without
  // one they are black, and a page must not lay a see-through window over what is being recorded.
  GdkScreen* screen = gdk_screen_get_default();
  o["composited"] = json::Value(screen != nullptr && gdk_screen_is_composited(screen));
  return json::Value(std::move(o));
}

// What a page's window options say, over the defaults of a run-time window.
WindowSpec spec_from_options(std::string label, const json::Value& o) {
  WindowSpec s;
  s.label = std::move(label);
  s.page = plugin_arg<std::string>(o, "url").value_or("index.html");
  s.title = plugin_arg<std::string>(o, "title").value_or("");
  s.width = plugin_arg<double>(o, "width").value_or(800);
  s.height = plugin_arg<double>(o, "height").value_or(600);
  s.x = plugin_arg<double>(o, "x");
  s.y = plugin_arg<double>(o, "y");
  s.min_width = plugin_arg<double>(o, "minWidth");
  s.min_height = plugin_arg<double>(o, "minHeight");
  s.max_width = plugin_arg<double>(o, "maxWidth");
  s.max_height = plugin_arg<double>(o, "maxHeight");
  s.center = plugin_arg<bool>(o, "center").value_or(false);
  s.resizable = plugin_arg<bool>(o, "resizable").value_or(true);
  s.maximizable = plugin_arg<bool>(o, "maximizable").value_or(true);
  s.minimizable = plugin_arg<bool>(o, "minimizable").value_or(true);
  s.closable = plugin_arg<bool>(o, "closable").value_or(true);
  s.fullscreen = plugin_arg<bool>(o, "fullscreen").value_or(false);
  s.maximized = plugin_arg<bool>(o, "maximized").value_or(false);
  s.focus = plugin_arg<bool>(o, "focus").value_or(true);
  s.focusable = plugin_arg<bool>(o, "focusable").value_or(true);
  s.visible = plugin_arg<bool>(o, "visible").value_or(true);
  s.decorations = plugin_arg<bool>(o, "decorations").value_or(true);
  s.transparent = plugin_arg<bool>(o, "transparent").value_or(false);
  s.desktop_still = plugin_arg<bool>(o, "desktopStill").value_or(false);
  s.shadow = plugin_arg<bool>(o, "shadow").value_or(true);
  s.always_on_top = plugin_arg<bool>(o, "alwaysOnTop").value_or(false);
  s.skip_taskbar = plugin_arg<bool>(o, "skipTaskbar").value_or(false);
  return s;
}

// A call of the window plug-in about one window: the one its `label` names, else the calling one.
struct WindowCall {
  AppImpl& app;
  Invocation& call;
  std::string label;
  WindowImpl& w;
  GtkWindow* gw;
  GdkWindow* gdkw;

  void done(Result<void> r) const {
    if (r) answer(call, json::Value());
    else answer_error(call, r.error());
  }
  void nothing() const { answer(call, json::Value()); }
  // The window's size and position in pixels.
  double scale() const { return gdkw ? gdk_window_get_scale_factor(gdkw) : 1; }
  json::Value size() const {
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    return size_value(width * scale(), height * scale());
  }
  json::Value position() const {
    int x = 0, y = 0;
    gtk_window_get_position(gw, &x, &y);
    return pos_value(x * scale(), y * scale());
  }
  bool state(GdkWindowState flag) const { return gdkw && (gdk_window_get_state(gdkw) & flag) != 0; }
};

// Runs `fn` on the window the call names; "window not found: {label}" when there is none.
template <class Fn>
void on_window(PluginCall& c, Fn fn) {
  auto& app = static_cast<AppImpl&>(c.app);
  std::string label = plugin_arg<std::string>(c.call.args, "label").value_or(c.call.window_label);
  WindowImpl* w = app.window(label);
  if (!w) return answer_error(c.call, fmt::format("window not found: {}", label));
  WindowCall wc{app, c.call, std::move(label), *w, GTK_WINDOW(w->window), gtk_widget_get_window(w->window)};
  fn(wc);
}

// A call of the webview plug-in about one web view: the one its `label` names, else the calling one.
template <class Fn>
void on_webview(PluginCall& c, Fn fn) {
  auto& app = static_cast<AppImpl&>(c.app);
  std::string label = plugin_arg<std::string>(c.call.args, "label").value_or(c.call.webview_label);
  WindowImpl* w = app.window(label);
  if (!w) return answer_error(c.call, fmt::format("webview not found: {}", label));
  fn(*w);
}

// The event a call of the event plug-in names, checked; none (answered) when it is not a name.
std::optional<std::string> event_name(Invocation& call) {
  auto event = plugin_arg<std::string>(call.args, "event");
  if (!event || event->empty()) {
    answer_error(call, "an event needs a name");
    return std::nullopt;
  }
  for (char c : *event)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) {
      answer_error(call, fmt::format("event names hold letters, digits, '-', '/', ':' and '_': {}", *event));
      return std::nullopt;
    }
  return event;
}

json::Value payload_of(const Invocation& call) {
  const json::Value* payload = call.args.find("payload");
  return payload ? *payload : json::Value();
}

std::string path_of(const Invocation& call) { return plugin_arg<std::string>(call.args, "path").value_or(""); }

// The `paths` of the call joined, made absolute with `absolute`.
void join_paths(PluginCall& c, bool absolute) {
  const json::Value* paths = c.call.args.find("paths");
  fs::path out;
  if (paths && paths->is_array())
    for (const auto& x : paths->as_array())
      if (x.is_string()) out /= x.as_string();
  if (absolute) out = fs::absolute(out);
  answer(c.call, json::Value(out.lexically_normal().string()));
}

// A folder of the user's, or `fallback` in the home folder when the desktop names none.
std::string special_dir(GUserDirectory which, const char* fallback) {
  const char* d = g_get_user_special_dir(which);
  return d ? std::string(d) : std::string(g_get_home_dir()) + "/" + fallback;
}

}  // namespace

namespace handlers {

// ---- window: the application's windows and the monitors ----
void window_get_all_windows(PluginCall& c) {
  json::Array a;
  for (const auto& l : static_cast<AppImpl&>(c.app).window_labels()) a.emplace_back(l);
  answer(c.call, json::Value(std::move(a)));
}
void window_available_monitors(PluginCall& c) {
  json::Array a;
  for (const auto& m : static_cast<AppImpl&>(c.app).monitors()) a.push_back(monitor_value(m));
  answer(c.call, json::Value(std::move(a)));
}
void window_primary_monitor(PluginCall& c) {
  auto ms = static_cast<AppImpl&>(c.app).monitors();
  for (const auto& m : ms)
    if (m.primary) return answer(c.call, monitor_value(m));
  answer(c.call, ms.empty() ? json::Value() : monitor_value(ms.front()));
}
void window_cursor_position(PluginCall& c) {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (ptr) gdk_device_get_position(ptr, nullptr, &x, &y);
  answer(c.call, pos_value(x, y));
}
void window_monitor_from_point(PluginCall& c) {
  double x = plugin_arg<double>(c.call.args, "x").value_or(0), y = plugin_arg<double>(c.call.args, "y").value_or(0);
  for (const auto& m : static_cast<AppImpl&>(c.app).monitors())
    if (x >= m.frame.x && y >= m.frame.y && x < m.frame.x + m.frame.width && y < m.frame.y + m.frame.height)
      return answer(c.call, monitor_value(m));
  answer(c.call, json::Value());
}
void window_show(PluginCall& c) {
  on_window(c, [](WindowCall& w) { w.done(w.app.show_window(w.label)); });
}
void window_hide(PluginCall& c) {
  on_window(c, [](WindowCall& w) { w.done(w.app.hide_window(w.label)); });
}
void window_set_focus(PluginCall& c) {
  on_window(c, [](WindowCall& w) { w.done(w.app.focus_window(w.label)); });
}
void window_center(PluginCall& c) {
  on_window(c, [](WindowCall& w) { w.done(w.app.center_window(w.label)); });
}
void window_close(PluginCall& c) {
  on_window(c, [](WindowCall& w) {
    gtk_window_close(w.gw);
    w.nothing();
  });
}
void window_set_size(PluginCall& c) {
  on_window(c, [](WindowCall& w) {
    auto width = plugin_arg<double>(w.call.args, "width"), height = plugin_arg<double>(w.call.args, "height");
    if (!width || !height || *width <= 0 || *height <= 0)
      return answer_error(w.call, "set_size needs a width and a height");
    w.done(w.app.set_window_size_logical(w.w, *width, *height));
  });
}
void window_set_position(PluginCall& c) {
  on_window(c, [](WindowCall& w) {
    auto x = plugin_arg<double>(w.call.args, "x"), y = plugin_arg<double>(w.call.args, "y");
    if (!x || !y) return answer_error(w.call, "set_position needs x and y");
    gtk_window_move(w.gw, static_cast<int>(*x), static_cast<int>(*y));
    w.nothing();
  });
}
void window_set_always_on_top(PluginCall& c) {
  on_window(c, [](WindowCall& w) {
    bool v = plugin_arg<bool>(w.call.args, "value").value_or(false);
    w.w.keep_above = v;
    gtk_window_set_keep_above(w.gw, v);
    w.nothing();
  });
}
void window_set_decorations(PluginCall& c) {
  on_window(c, [](WindowCall& w) {
    w.app.set_decorations(w.w, plugin_arg<bool>(w.call.args, "value").value_or(true));
    w.nothing();
  });
}
void window_set_title(PluginCall& c) {
  on_window(c, [](WindowCall& w) {
    gtk_window_set_title(w.gw, plugin_arg<std::string>(w.call.args, "value").value_or("").c_str());
    w.nothing();
  });
}
void window_set_ignore_cursor_events(PluginCall& c) {
  on_window(c, [](WindowCall& w) {
    w.w.ignore_cursor = plugin_arg<bool>(w.call.args, "value").value_or(false);
    // An empty input shape lets every click through to what lies below.
    w.app.apply_shape(w.w);
    w.nothing();
  });
}
// X11 cannot keep a window out of captures.
void window_set_content_protected(PluginCall& c) {
  on_window(c, [](WindowCall& w) { w.nothing(); });
}
void window_start_dragging(PluginCall& c) {
  on_window(c, [](WindowCall& w) {
    GdkDisplay* d = gdk_display_get_default();
    GdkDevice* ptr = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    int x = 0, y = 0;
    gdk_device_get_position(ptr, nullptr, &x, &y);
    gtk_window_begin_move_drag(w.gw, 1, x, y, GDK_CURRENT_TIME);
    w.nothing();
  });
}
void window_toggle_maximize(PluginCall& c) {
  on_window(c, [](WindowCall& w) {
    if (gtk_window_is_maximized(w.gw)) gtk_window_unmaximize(w.gw);
    else gtk_window_maximize(w.gw);
    w.nothing();
  });
}
void window_size(PluginCall& c) {
  on_window(c, [](WindowCall& w) { answer(w.call, w.size()); });
}
void window_position(PluginCall& c) {
  on_window(c, [](WindowCall& w) { answer(w.call, w.position()); });
}
void window_scale_factor(PluginCall& c) {
  on_window(c, [](WindowCall& w) { answer(w.call, json::Value(w.scale())); });
}
void window_current_monitor(PluginCall& c) {
  on_window(c, [](WindowCall& w) { answer(w.call, monitor_value(w.app.monitor_of(w.w))); });
}
void window_is_visible(PluginCall& c) {
  on_window(c,
            [](WindowCall& w) { answer(w.call, json::Value(static_cast<bool>(gtk_widget_get_visible(w.w.window)))); });
}
void window_is_focused(PluginCall& c) {
  on_window(c, [](WindowCall& w) { answer(w.call, json::Value(static_cast<bool>(gtk_window_is_active(w.gw)))); });
}
void window_is_decorated(PluginCall& c) {
  on_window(c, [](WindowCall& w) {
    answer(w.call, json::Value(w.w.titlebar != nullptr || static_cast<bool>(gtk_window_get_decorated(w.gw))));
  });
}
void window_is_resizable(PluginCall& c) {
  on_window(c, [](WindowCall& w) { answer(w.call, json::Value(w.w.spec.resizable)); });
}
void window_is_maximized(PluginCall& c) {
  on_window(c, [](WindowCall& w) { answer(w.call, json::Value(static_cast<bool>(gtk_window_is_maximized(w.gw)))); });
}
void window_is_minimized(PluginCall& c) {
  on_window(c, [](WindowCall& w) { answer(w.call, json::Value(w.state(GDK_WINDOW_STATE_ICONIFIED))); });
}
void window_is_fullscreen(PluginCall& c) {
  on_window(c, [](WindowCall& w) { answer(w.call, json::Value(w.state(GDK_WINDOW_STATE_FULLSCREEN))); });
}
void window_is_always_on_top(PluginCall& c) {
  on_window(c, [](WindowCall& w) { answer(w.call, json::Value(w.w.keep_above)); });
}
void window_is_closable(PluginCall& c) {
  on_window(c, [](WindowCall& w) { answer(w.call, json::Value(w.w.spec.closable)); });
}
void window_is_maximizable(PluginCall& c) {
  on_window(c, [](WindowCall& w) { answer(w.call, json::Value(w.w.spec.maximizable)); });
}
void window_is_minimizable(PluginCall& c) {
  on_window(c, [](WindowCall& w) { answer(w.call, json::Value(w.w.spec.minimizable)); });
}
void window_is_enabled(PluginCall& c) {
  on_window(
      c, [](WindowCall& w) { answer(w.call, json::Value(static_cast<bool>(gtk_widget_get_sensitive(w.w.window)))); });
}
void window_title(PluginCall& c) {
  on_window(c, [](WindowCall& w) {
    const char* t = gtk_window_get_title(w.gw);
    answer(w.call, json::Value(std::string(t ? t : "")));
  });
}
void window_theme(PluginCall& c) {
  on_window(c, [](WindowCall& w) {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    answer(w.call, json::Value(dark ? "dark" : "light"));
  });
}
// Names other systems give a window's activity or scene: none here.
void window_no_name(PluginCall& c) {
  on_window(c, [](WindowCall& w) { w.nothing(); });
}

// ---- webview ----
void webview_create_webview_window(PluginCall& c) {
  auto& call = c.call;
  auto label = plugin_arg<std::string>(call.args, "label");
  if (!label || label->empty()) return answer_error(call, "create_webview_window needs a label");
  const json::Value* opts = call.args.find("options");
  static const json::Value empty{json::Object{}};
  WindowSpec spec = spec_from_options(*label, opts && opts->is_object() ? *opts : empty);
  // Run-time windows show pages of the application only.
  if (spec.page.find("://") != std::string::npos && !spec.page.starts_with("app://localhost/"))
    return answer_error(call, fmt::format("windows show only the application's pages, not {}", spec.page));
  if (spec.page.starts_with('/')) spec.page.erase(0, 1);
  auto r = static_cast<AppImpl&>(c.app).create_window(spec);
  if (!r) return answer_error(call, r.error());
  answer(call, json::Value());
}
void webview_get_all_webviews(PluginCall& c) {
  json::Array a;
  for (const auto& l : static_cast<AppImpl&>(c.app).window_labels()) {
    json::Object o;
    o["label"] = json::Value(l);
    o["windowLabel"] = json::Value(l);
    a.emplace_back(std::move(o));
  }
  answer(c.call, json::Value(std::move(a)));
}
void webview_position(PluginCall& c) {
  on_webview(c, [&](WindowImpl& w) {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    answer(c.call, pos_value(a.x, a.y));
  });
}
void webview_size(PluginCall& c) {
  on_webview(c, [&](WindowImpl& w) {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    answer(c.call, size_value(a.width, a.height));
  });
}
void webview_internal_toggle_devtools(PluginCall& c) {
  on_webview(c, [&](WindowImpl& w) {
    WebKitSettings* s = webkit_web_view_get_settings(w.view);
    webkit_settings_set_enable_developer_extras(s, TRUE);
    webkit_web_inspector_show(webkit_web_view_get_inspector(w.view));
    answer(c.call, json::Value());
  });
}

// ---- event ----
void event_listen(PluginCall& c) {
  auto event = event_name(c.call);
  if (!event) return;
  const json::Value* h = c.call.args.find("handler");
  if (!h || h->type() != json::Value::Type::UInt) return answer_error(c.call, "listen needs a handler");
  WindowImpl* w = static_cast<AppImpl&>(c.app).window(c.call.webview_label);
  if (!w) return answer_error(c.call, "the calling window is gone");
  // The page's callback id doubles as the listener id.
  w->listeners[h->as_uint()] = *event;
  answer(c.call, json::Value(h->as_uint()));
}
void event_unlisten(PluginCall& c) {
  if (!event_name(c.call)) return;
  const json::Value* id = c.call.args.find("eventId");
  if (WindowImpl* w = static_cast<AppImpl&>(c.app).window(c.call.webview_label);
      w && id && id->type() == json::Value::Type::UInt)
    w->listeners.erase(id->as_uint());
  answer(c.call, json::Value());
}
void event_emit(PluginCall& c) {
  auto event = event_name(c.call);
  if (!event) return;
  static_cast<AppImpl&>(c.app).emit(*event, payload_of(c.call));
  answer(c.call, json::Value());
}
void event_emit_to(PluginCall& c) {
  auto event = event_name(c.call);
  if (!event) return;
  auto target = plugin_arg<std::string>(c.call.args, "target");
  if (!target) return answer_error(c.call, "emit_to needs a target label");
  static_cast<AppImpl&>(c.app).emit_to(*target, *event, payload_of(c.call));
  answer(c.call, json::Value());
}

// ---- app ----
void app_name(PluginCall& c) { answer(c.call, json::Value(c.app.context().config.product_name)); }
void app_version(PluginCall& c) { answer(c.call, json::Value(c.app.context().config.version)); }
void app_identifier(PluginCall& c) { answer(c.call, json::Value(c.app.context().config.identifier)); }
void app_supports_multiple_windows(PluginCall& c) { answer(c.call, json::Value(true)); }
void app_nothing(PluginCall& c) { answer(c.call, json::Value()); }

// ---- path ----
void path_join(PluginCall& c) { join_paths(c, false); }
void path_resolve(PluginCall& c) { join_paths(c, true); }
void path_normalize(PluginCall& c) {
  answer(c.call, json::Value(fs::path(path_of(c.call)).lexically_normal().string()));
}
void path_dirname(PluginCall& c) { answer(c.call, json::Value(fs::path(path_of(c.call)).parent_path().string())); }
void path_basename(PluginCall& c) { answer(c.call, json::Value(fs::path(path_of(c.call)).filename().string())); }
void path_extname(PluginCall& c) {
  std::string e = fs::path(path_of(c.call)).extension().string();
  answer(c.call, json::Value(e.empty() ? e : e.substr(1)));
}
void path_is_absolute(PluginCall& c) { answer(c.call, json::Value(fs::path(path_of(c.call)).is_absolute())); }
void path_resolve_directory(PluginCall& c) {
  auto& call = c.call;
  auto dir = plugin_arg<std::string>(call.args, "directory").value_or("");
  std::string out;
  if (dir == "home") out = g_get_home_dir();
  else if (dir == "temp") out = g_get_tmp_dir();
  else if (dir == "document") out = special_dir(G_USER_DIRECTORY_DOCUMENTS, "Documents");
  else if (dir == "video") out = special_dir(G_USER_DIRECTORY_VIDEOS, "Videos");
  else if (dir == "download") out = special_dir(G_USER_DIRECTORY_DOWNLOAD, "Downloads");
  else if (dir == "config") out = g_get_user_config_dir();
  else if (dir == "data") out = g_get_user_data_dir();
  else if (dir == "cache") out = g_get_user_cache_dir();
  else return answer_error(call, fmt::format("unknown directory {}", dir));
  if (auto rel = plugin_arg<std::string>(call.args, "path"); rel && !rel->empty())
    out = (fs::path(out) / *rel).string();
  answer(call, json::Value(out));
}

// ---- tray ----
void tray_get_by_id(PluginCall& c) { answer(c.call, static_cast<AppImpl&>(c.app).tray_model()); }

}  // namespace handlers

void Core::handle(AppImpl& app, std::string_view plugin, std::string_view command, Invocation& call) {
  static const std::vector<const CommandGrant*> no_grants;
  if (PluginHandler run = handler_of(kBuiltInTables, plugin, command)) {
    PluginCall served{app, nullptr, command, call, no_grants};
    return run(served);
  }
  answer_error(call, fmt::format("Command plugin:{}|{} is not available", plugin, command));
}

}  // namespace quorvan::platform::shell
