// The shell's built-in plug-ins: window, webview, event, app and path. (menu, tray, image and resources
// calls that the access table grants are answered as not available here.)

#include <filesystem>

#include <fmt/format.h>

#include "platform/shell/plugin_args.hpp"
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

void window_command(AppImpl& app, std::string_view command, Invocation& call) {
  std::string label = plugin_arg<std::string>(call.args, "label").value_or(call.window_label);
  if (command == "get_all_windows") {
    json::Array a;
    for (const auto& l : app.window_labels()) a.emplace_back(l);
    return answer(call, json::Value(std::move(a)));
  }
  if (command == "available_monitors") {
    json::Array a;
    for (const auto& m : app.monitors()) a.push_back(monitor_value(m));
    return answer(call, json::Value(std::move(a)));
  }
  if (command == "primary_monitor") {
    for (const auto& m : app.monitors())
      if (m.primary) return answer(call, monitor_value(m));
    auto ms = app.monitors();
    return answer(call, ms.empty() ? json::Value() : monitor_value(ms.front()));
  }
  if (command == "cursor_position") {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (ptr) gdk_device_get_position(ptr, nullptr, &x, &y);
    return answer(call, pos_value(x, y));
  }
  if (command == "monitor_from_point") {
    double x = plugin_arg<double>(call.args, "x").value_or(0), y = plugin_arg<double>(call.args, "y").value_or(0);
    for (const auto& m : app.monitors())
      if (x >= m.frame.x && y >= m.frame.y && x < m.frame.x + m.frame.width && y < m.frame.y + m.frame.height)
        return answer(call, monitor_value(m));
    return answer(call, json::Value());
  }
  WindowImpl* w = app.window(label);
  if (!w) return answer_error(call, fmt::format("window not found: {}", label));
  GtkWindow* gw = GTK_WINDOW(w->window);
  GdkWindow* gdkw = gtk_widget_get_window(w->window);
  auto done = [&](Result<void> r) {
    if (r) answer(call, json::Value());
    else answer_error(call, r.error());
  };
  if (command == "show") return done(app.show_window(label));
  if (command == "hide") return done(app.hide_window(label));
  if (command == "set_focus") return done(app.focus_window(label));
  if (command == "center") return done(app.center_window(label));
  if (command == "close") {
    gtk_window_close(gw);
    return answer(call, json::Value());
  }
  if (command == "set_size") {
    auto width = plugin_arg<double>(call.args, "width"), height = plugin_arg<double>(call.args, "height");
    if (!width || !height || *width <= 0 || *height <= 0) return answer_error(call, "set_size needs a width and a height");
    return done(app.set_window_size_logical(*w, *width, *height));
  }
  if (command == "set_position") {
    auto x = plugin_arg<double>(call.args, "x"), y = plugin_arg<double>(call.args, "y");
    if (!x || !y) return answer_error(call, "set_position needs x and y");
    gtk_window_move(gw, static_cast<int>(*x), static_cast<int>(*y));
    return answer(call, json::Value());
  }
  if (command == "set_always_on_top") {
    bool v = plugin_arg<bool>(call.args, "value").value_or(false);
    w->keep_above = v;
    gtk_window_set_keep_above(gw, v);
    return answer(call, json::Value());
  }
  if (command == "set_decorations") {
    app.set_decorations(*w, plugin_arg<bool>(call.args, "value").value_or(true));
    return answer(call, json::Value());
  }
  if (command == "set_title") {
    gtk_window_set_title(gw, plugin_arg<std::string>(call.args, "value").value_or("").c_str());
    return answer(call, json::Value());
  }
  if (command == "set_ignore_cursor_events") {
    bool v = plugin_arg<bool>(call.args, "value").value_or(false);
    w->ignore_cursor = v;
    // An empty input shape lets every click through to what lies below.
    app.apply_shape(*w);
    return answer(call, json::Value());
  }
  if (command == "set_content_protected") return answer(call, json::Value());  // X11 cannot keep a window out of captures
  if (command == "start_dragging") {
    GdkDisplay* d = gdk_display_get_default();
    GdkDevice* ptr = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    int x = 0, y = 0;
    gdk_device_get_position(ptr, nullptr, &x, &y);
    gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
    return answer(call, json::Value());
  }
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
    else gtk_window_maximize(gw);
    return answer(call, json::Value());
  }
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(gw, &x, &y);
  gtk_window_get_size(gw, &width, &height);
  double scale = gdkw ? gdk_window_get_scale_factor(gdkw) : 1;
  if (command == "inner_size" || command == "outer_size") return answer(call, size_value(width * scale, height * scale));
  if (command == "inner_position" || command == "outer_position") return answer(call, pos_value(x * scale, y * scale));
  if (command == "scale_factor") return answer(call, json::Value(scale));
  if (command == "current_monitor") return answer(call, monitor_value(app.monitor_of(*w)));
  if (command == "is_visible") return answer(call, json::Value(static_cast<bool>(gtk_widget_get_visible(w->window))));
  if (command == "is_focused") return answer(call, json::Value(static_cast<bool>(gtk_window_is_active(gw))));
  if (command == "is_decorated")
    return answer(call, json::Value(w->titlebar != nullptr || static_cast<bool>(gtk_window_get_decorated(gw))));
  if (command == "is_resizable") return answer(call, json::Value(w->spec.resizable));
  if (command == "is_maximized") return answer(call, json::Value(static_cast<bool>(gtk_window_is_maximized(gw))));
  if (command == "is_minimized")
    return answer(call, json::Value(gdkw && (gdk_window_get_state(gdkw) & GDK_WINDOW_STATE_ICONIFIED) != 0));
  if (command == "is_fullscreen")
    return answer(call, json::Value(gdkw && (gdk_window_get_state(gdkw) & GDK_WINDOW_STATE_FULLSCREEN) != 0));
  if (command == "is_always_on_top") return answer(call, json::Value(w->keep_above));
  if (command == "is_closable") return answer(call, json::Value(w->spec.closable));
  if (command == "is_maximizable") return answer(call, json::Value(w->spec.maximizable));
  if (command == "is_minimizable") return answer(call, json::Value(w->spec.minimizable));
  if (command == "is_enabled") return answer(call, json::Value(static_cast<bool>(gtk_widget_get_sensitive(w->window))));
  if (command == "title") return answer(call, json::Value(std::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "")));
  if (command == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return answer(call, json::Value(dark ? "dark" : "light"));
  }
  if (command == "activity_name" || command == "scene_identifier") return answer(call, json::Value());
  answer_error(call, fmt::format("Command plugin:window|{} is not available", command));
}

void webview_command(AppImpl& app, std::string_view command, Invocation& call) {
  if (command == "create_webview_window") {
    auto label = plugin_arg<std::string>(call.args, "label");
    if (!label || label->empty()) return answer_error(call, "create_webview_window needs a label");
    const json::Value* opts = call.args.find("options");
    static const json::Value empty{json::Object{}};
    WindowSpec spec = spec_from_options(*label, opts && opts->is_object() ? *opts : empty);
    // Run-time windows show pages of the application only.
    if (spec.page.find("://") != std::string::npos && !spec.page.starts_with("app://localhost/"))
      return answer_error(call, fmt::format("windows show only the application's pages, not {}", spec.page));
    if (spec.page.starts_with('/')) spec.page.erase(0, 1);
    auto r = app.create_window(spec);
    if (!r) return answer_error(call, r.error());
    return answer(call, json::Value());
  }
  if (command == "get_all_webviews") {
    json::Array a;
    for (const auto& l : app.window_labels()) {
      json::Object o;
      o["label"] = json::Value(l);
      o["windowLabel"] = json::Value(l);
      a.emplace_back(std::move(o));
    }
    return answer(call, json::Value(std::move(a)));
  }
  std::string label = plugin_arg<std::string>(call.args, "label").value_or(call.webview_label);
  WindowImpl* w = app.window(label);
  if (!w) return answer_error(call, fmt::format("webview not found: {}", label));
  GtkAllocation a{};
  gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
  if (command == "webview_position") return answer(call, pos_value(a.x, a.y));
  if (command == "webview_size") return answer(call, size_value(a.width, a.height));
  if (command == "internal_toggle_devtools") {
    WebKitSettings* s = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(s, TRUE);
    webkit_web_inspector_show(webkit_web_view_get_inspector(w->view));
    return answer(call, json::Value());
  }
  answer_error(call, fmt::format("Command plugin:webview|{} is not available", command));
}

void event_command(AppImpl& app, std::string_view command, Invocation& call) {
  auto event = plugin_arg<std::string>(call.args, "event");
  if (!event || event->empty()) return answer_error(call, "an event needs a name");
  for (char c : *event)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_'))
      return answer_error(call, fmt::format("event names hold letters, digits, '-', '/', ':' and '_': {}", *event));
  if (command == "listen") {
    const json::Value* h = call.args.find("handler");
    if (!h || h->type() != json::Value::Type::UInt) return answer_error(call, "listen needs a handler");
    WindowImpl* w = app.window(call.webview_label);
    if (!w) return answer_error(call, "the calling window is gone");
    // The page's callback id doubles as the listener id.
    w->listeners[h->as_uint()] = *event;
    return answer(call, json::Value(h->as_uint()));
  }
  if (command == "unlisten") {
    const json::Value* id = call.args.find("eventId");
    if (WindowImpl* w = app.window(call.webview_label); w && id && id->type() == json::Value::Type::UInt)
      w->listeners.erase(id->as_uint());
    return answer(call, json::Value());
  }
  const json::Value* payload = call.args.find("payload");
  json::Value p = payload ? *payload : json::Value();
  if (command == "emit") {
    app.emit(*event, p);
    return answer(call, json::Value());
  }
  if (command == "emit_to") {
    auto target = plugin_arg<std::string>(call.args, "target");
    if (!target) return answer_error(call, "emit_to needs a target label");
    app.emit_to(*target, *event, p);
    return answer(call, json::Value());
  }
  answer_error(call, fmt::format("Command plugin:event|{} is not available", command));
}

void app_command(AppImpl& app, std::string_view command, Invocation& call) {
  const auto& c = app.context().config;
  if (command == "name") return answer(call, json::Value(c.product_name));
  if (command == "version") return answer(call, json::Value(c.version));
  if (command == "identifier") return answer(call, json::Value(c.identifier));
  if (command == "supports_multiple_windows") return answer(call, json::Value(true));
  if (command == "bundle_type") return answer(call, json::Value());
  if (command == "app_show") return answer(call, json::Value());
  answer(call, json::Value(std::string("quorvan-shell/") + c.version));
}

void path_command(AppImpl&, std::string_view command, Invocation& call) {
  auto p = plugin_arg<std::string>(call.args, "path").value_or("");
  if (command == "join" || command == "resolve") {
    const json::Value* paths = call.args.find("paths");
    fs::path out;
    if (paths && paths->is_array())
      for (const auto& x : paths->as_array())
        if (x.is_string()) out /= x.as_string();
    if (command == "resolve") out = fs::absolute(out);
    return answer(call, json::Value(out.lexically_normal().string()));
  }
  if (command == "normalize") return answer(call, json::Value(fs::path(p).lexically_normal().string()));
  if (command == "dirname") return answer(call, json::Value(fs::path(p).parent_path().string()));
  if (command == "basename") return answer(call, json::Value(fs::path(p).filename().string()));
  if (command == "extname") {
    std::string e = fs::path(p).extension().string();
    return answer(call, json::Value(e.empty() ? e : e.substr(1)));
  }
  if (command == "is_absolute") return answer(call, json::Value(fs::path(p).is_absolute()));
  if (command == "resolve_directory") {
    auto dir = plugin_arg<std::string>(call.args, "directory").value_or("");
    const char* home = g_get_home_dir();
    std::string out;
    if (dir == "home") out = home;
    else if (dir == "temp") out = g_get_tmp_dir();
    else if (dir == "document") out = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS) ? g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS) : std::string(home) + "/Documents";
    else if (dir == "video") out = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS) ? g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS) : std::string(home) + "/Videos";
    else if (dir == "download") out = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD) ? g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD) : std::string(home) + "/Downloads";
    else if (dir == "config") out = g_get_user_config_dir();
    else if (dir == "data") out = g_get_user_data_dir();
    else if (dir == "cache") out = g_get_user_cache_dir();
    else return answer_error(call, fmt::format("unknown directory {}", dir));
    if (auto rel = plugin_arg<std::string>(call.args, "path"); rel && !rel->empty()) out = (fs::path(out) / *rel).string();
    return answer(call, json::Value(out));
  }
  answer_error(call, fmt::format("Command plugin:path|{} is not available", command));
}

}  // namespace

void Core::handle(AppImpl& app, std::string_view plugin, std::string_view command, Invocation& call) {
  if (plugin == "window") return window_command(app, command, call);
  if (plugin == "webview") return webview_command(app, command, call);
  if (plugin == "event") return event_command(app, command, call);
  if (plugin == "app") return app_command(app, command, call);
  if (plugin == "path") return path_command(app, command, call);
  if (plugin == "tray" && command == "get_by_id") return answer(call, app.tray_model());
  answer_error(call, fmt::format("Command plugin:{}|{} is not available", plugin, command));
}

}  // namespace quorvan::platform::shell
