// Windows and their web views: made from a window description, wired to the page bridge and the
// toolkit's signals, looked up by label and forgotten when destroyed.
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/display/display.hpp"
#include "platform/shell/schemes.hpp"
// X11 last: its macros (Bool, None, Status) would break the headers above.
#include <gdk/gdkx.h>

namespace quorvan::platform::shell {

namespace {

// The script every page gets before its own: the channel to the shell, with the labels the shell gave.
std::string bridge_script(const WindowImpl& w) {
  json::Object meta;
  meta["windowLabel"] = json::Value(w.label);
  meta["webviewLabel"] = json::Value(w.label);
  return fmt::format(R"JS((() => {{
  const meta = Object.freeze({});
  const handlers = new Map();
  let next = 1;
  const post = window.webkit.messageHandlers.quorvan.postMessage.bind(window.webkit.messageHandlers.quorvan);
  Object.defineProperty(window, "__quorvanIpc", {{
    value: Object.freeze({{
      meta,
      post: (msg) => post(msg),
      callback: (fn, once) => {{ const id = next++; handlers.set(id, once ? (p) => {{ handlers.delete(id); fn(p); }} : fn); return id; }},
      drop: (id) => handlers.delete(id),
      deliver: (id, payload) => {{ const h = handlers.get(id); if (h) h(payload); }},
    }}),
    configurable: false, writable: false, enumerable: false,
  }});
}})();)JS",
                     json::write_compact(json::Value(std::move(meta))));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* pair = static_cast<std::pair<AppImpl*, std::string>*>(data);
  WindowImpl* w = pair->first->window(pair->second);
  if (!w) return FALSE;
  pair->first->on_message(*w, value, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // Pages stay within the application's own files.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !is_app_uri(uri)) {
      shell_log()->error("[Shell] navigation refused: {}", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* pair = static_cast<std::pair<AppImpl*, std::string>*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    if (WindowImpl* w = pair->first->window(pair->second)) {
      w->loaded = false;
      w->listeners.clear();  // a new document registers its own
    }
  }
  if (event == WEBKIT_LOAD_FINISHED)
    if (WindowImpl* w = pair->first->window(pair->second)) w->loaded = true;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* pair = static_cast<std::pair<AppImpl*, std::string>*>(data);
  WindowImpl* w = pair->first->window(pair->second);
  if (w && !w->spec.closable) return TRUE;
  if (w && w->label == "main") {
    // Closing the main window puts it away: the program goes on in the tray, and the tray's Show or
    // a second launch brings the same window back (the Quit items end the program).
    gtk_widget_hide(w->window);
    pair->first->journal("window main hidden on close");
    return TRUE;
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* pair = static_cast<std::pair<AppImpl*, std::string>*>(data);
  pair->first->destroy_window(pair->second);
}

// The desktop's still under the page of a see-through window on a screen without compositing; the
// page is drawn over it by the handlers after this one.
gboolean on_draw_still(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (!w->still) return FALSE;
  gdk_cairo_set_source_pixbuf(cr, w->still, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  return FALSE;
}

// A web view that composites its layers draws a part of its window that was exposed (a menu or a
// tooltip closed over it) again only with the page's next frame: until then it stays black. An
// exposure asks the page for a frame of the whole page, once for the exposures of a moment.
constexpr const char* kRepaintScript =
    "(() => { const s = document.documentElement.style; s.opacity = '0.999';"
    " requestAnimationFrame(() => requestAnimationFrame(() => s.removeProperty('opacity'))); })();";

gboolean on_repaint_due(gpointer data) {
  auto* key = static_cast<std::pair<AppImpl*, std::string>*>(data);
  if (WindowImpl* w = key->first->window(key->second)) {
    w->repaint_due = false;
    key->first->run_script(*w, kRepaintScript);
  }
  delete key;
  return G_SOURCE_REMOVE;
}

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* key = static_cast<std::pair<AppImpl*, std::string>*>(data);
  if (static_cast<XEvent*>(xevent)->type != Expose) return GDK_FILTER_CONTINUE;
  WindowImpl* w = key->first->window(key->second);
  if (w && !w->repaint_due) {
    w->repaint_due = true;
    g_timeout_add(40, on_repaint_due, new std::pair<AppImpl*, std::string>(*key));
  }
  return GDK_FILTER_CONTINUE;
}

void on_realize(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) return;
  int funcs = GDK_FUNC_MOVE;
  if (w->spec.resizable) funcs |= GDK_FUNC_RESIZE;
  if (w->spec.minimizable) funcs |= GDK_FUNC_MINIMIZE;
  if (w->spec.maximizable) funcs |= GDK_FUNC_MAXIMIZE;
  if (w->spec.closable) funcs |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gw, static_cast<GdkWMFunction>(funcs));
  // Our windows are left out of the window layout by their connection, not by a process id.
  if (GDK_IS_X11_WINDOW(gw)) display::note_own_window(static_cast<std::uint32_t>(GDK_WINDOW_XID(gw)));
}

}  // namespace

WindowImpl* AppImpl::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}
const WindowImpl* AppImpl::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}
std::vector<WindowImpl*> AppImpl::windows() {
  std::vector<WindowImpl*> out;
  for (const auto& l : order_)
    if (WindowImpl* w = window(l)) out.push_back(w);
  return out;
}
bool AppImpl::has_window(std::string_view label) const { return window(label) != nullptr; }
std::vector<std::string> AppImpl::window_labels() const { return order_; }

void AppImpl::destroy_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  journal(fmt::format("window {} destroyed", label));
  std::erase(order_, std::string(label));
  // The widgets are going; the record goes with them (the signal data stays valid: it is owned by GTK).
  windows_.erase(it);
}

Result<void> AppImpl::create_window(const WindowSpec& spec) {
  if (spec.label.empty()) return fail("a window needs a label");
  for (char c : spec.label)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/' || c == ':'))
      return fail(fmt::format("window labels may hold letters, digits, '-', '/', ':' and '_': {}", spec.label));
  if (window(spec.label)) return fail(fmt::format("a window with the label `{}` already exists", spec.label));
  auto w = std::make_unique<WindowImpl>();
  w->label = spec.label;
  w->spec = spec;
  w->keep_above = spec.always_on_top;
  w->requested_width = static_cast<int>(spec.width);
  w->requested_height = static_cast<int>(spec.height);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = win;
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, spec.title.empty() ? "Quorvan" : spec.title.c_str());
  // The label as the window role, so that the desktop (and our tests) can tell the windows apart.
  gtk_window_set_role(gw, spec.label.c_str());
  gtk_window_set_decorated(gw, spec.decorations);
  gtk_window_set_resizable(gw, TRUE);  // fixed sizes are held by the size hints below
  gtk_window_set_deletable(gw, spec.closable);
  gtk_window_set_keep_above(gw, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
  gtk_window_set_accept_focus(gw, spec.focusable);
  gtk_window_set_focus_on_map(gw, spec.focus && spec.focusable);
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    // The visual with alpha only where a compositing manager blends it: without one the page drawn
    // into such a window does not show at all.
    if (gdk_screen_is_composited(screen))
      if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, v);
    gtk_widget_set_app_paintable(win, TRUE);
    // Nothing would show through: the desktop as it is now (before this window is mapped) stands in.
    if (spec.desktop_still && !gdk_screen_is_composited(screen) && spec.x && spec.y) {
      GdkWindow* root = gdk_screen_get_root_window(screen);
      w->still = gdk_pixbuf_get_from_window(root, static_cast<int>(*spec.x), static_cast<int>(*spec.y),
                                            std::max(1, static_cast<int>(spec.width)), std::max(1, static_cast<int>(spec.height)));
      if (w->still) g_signal_connect(win, "draw", G_CALLBACK(on_draw_still), w.get());
      journal(fmt::format("window {} shows a still of the desktop{}", spec.label, w->still ? "" : ": none could be taken"));
    }
  }
  if (ctx_.default_window_icon && !ctx_.default_window_icon->rgba.empty()) {
    const Icon& ic = *ctx_.default_window_icon;
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(ic.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(ic.width),
                                             static_cast<int>(ic.height), static_cast<int>(ic.width * 4), nullptr, nullptr);
    gtk_window_set_icon(gw, pb);
    g_object_unref(pb);
  }
  GdkGeometry geo{};
  int hints = 0;
  if (!spec.resizable) {
    // A fixed size is what X11 says with equal minimum and maximum sizes.
    geo.min_width = geo.max_width = static_cast<int>(spec.width);
    geo.min_height = geo.max_height = static_cast<int>(spec.height);
    hints |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (spec.min_width || spec.min_height) {
    geo.min_width = static_cast<int>(spec.min_width.value_or(0));
    geo.min_height = static_cast<int>(spec.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.resizable && (spec.max_width || spec.max_height)) {
    geo.max_width = static_cast<int>(spec.max_width.value_or(G_MAXSHORT));
    geo.max_height = static_cast<int>(spec.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(gw, nullptr, &geo, static_cast<GdkWindowHints>(hints));

  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  w->overlay = gtk_overlay_new();
  w->content = w->overlay;
  gtk_widget_set_hexpand(w->overlay, TRUE);
  gtk_widget_set_vexpand(w->overlay, TRUE);
  gtk_box_pack_end(GTK_BOX(w->box), w->overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), w->box);

  w->ucm = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The pages are the program's own: they may put text on the clipboard when no click led to it (the
  // share link once the upload has ended).
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (const char* lv = std::getenv("QUORVAN_LOG"); lv && std::strstr(lv, "debug"))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  if (std::getenv("QUORVAN_SOFTWARE_RENDERING"))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(w->overlay), GTK_WIDGET(w->view));

  auto* key = new std::pair<AppImpl*, std::string>(this, spec.label);
  auto free_key = [](gpointer d, GClosure*) { delete static_cast<std::pair<AppImpl*, std::string>*>(d); };
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "quorvan", nullptr);
  g_signal_connect_data(w->ucm, "script-message-with-reply-received::quorvan", G_CALLBACK(on_script_message), key,
                        free_key, GConnectFlags(0));
  std::string bridge = bridge_script(*w);
  WebKitUserScript* us = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, us);
  webkit_user_script_unref(us);
  auto* key2 = new std::pair<AppImpl*, std::string>(this, spec.label);
  auto* key3 = new std::pair<AppImpl*, std::string>(this, spec.label);
  auto* key4 = new std::pair<AppImpl*, std::string>(this, spec.label);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect_data(w->view, "load-changed", G_CALLBACK(on_load_changed), key2, free_key, GConnectFlags(0));
  g_signal_connect_data(win, "delete-event", G_CALLBACK(on_delete), key3, free_key, GConnectFlags(0));
  g_signal_connect_data(win, "destroy", G_CALLBACK(on_destroy), key4, free_key, GConnectFlags(0));
  g_signal_connect(win, "realize", G_CALLBACK(on_realize), w.get());
  if (spec.transparent && !spec.desktop_still) follow_page_shape(*w);
  watch_chrome_presses(*w);

  gtk_window_set_default_size(gw, static_cast<int>(spec.width), static_cast<int>(spec.height));
  if (spec.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (spec.x && spec.y) gtk_window_move(gw, static_cast<int>(*spec.x), static_cast<int>(*spec.y));
  if (spec.maximized) gtk_window_maximize(gw);
  if (spec.fullscreen) gtk_window_fullscreen(gw);
  gtk_widget_show_all(w->box);
  gtk_widget_realize(win);
  if (GdkWindow* gdkw = gtk_widget_get_window(win); gdkw && GDK_IS_X11_WINDOW(gdkw)) {
    auto* expose_key = new std::pair<AppImpl*, std::string>(this, spec.label);
    g_object_set_data_full(G_OBJECT(win), "quorvan-expose-key", expose_key,
                           [](gpointer d) { delete static_cast<std::pair<AppImpl*, std::string>*>(d); });
    gdk_window_add_filter(gdkw, on_x_event, expose_key);
  }

  std::string page = spec.page.empty() ? "index.html" : spec.page;
  std::string uri = page.starts_with("app://") ? page : "app://localhost/" + page;
  WindowImpl* raw = w.get();
  windows_.emplace(spec.label, std::move(w));
  order_.push_back(spec.label);
  // A main window made again (after its first was destroyed) gets the menu bar and its keys back.
  if (accel_ && spec.label == "main") {
    if (!menu_specs_.empty()) attach_menu_bar(*raw);
    else gtk_window_add_accel_group(gw, accel_);
  }
  webkit_web_view_load_uri(raw->view, uri.c_str());
  if (spec.visible) gtk_widget_show(win);
  journal(fmt::format("window {} created", spec.label));
  return ok();
}

}  // namespace quorvan::platform::shell
