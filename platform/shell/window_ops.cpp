// What is done to a window once made: show, hide, focus, size, centre, and the editor's chrome.
#include <fmt/format.h>

#include "platform/shell/shell_impl.hpp"
// X11 last: its macros (Bool, None, Status) would break the headers above.
#include <gdk/gdkx.h>

namespace quorvan::platform::shell {

Result<void> AppImpl::show_window(std::string_view label) {
  WindowImpl* w = window(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  gtk_widget_show(w->window);
  // The WM may drop keep-above while unmapped; ask again once mapped.
  gtk_window_set_keep_above(GTK_WINDOW(w->window), w->keep_above);
  return ok();
}

Result<void> AppImpl::hide_window(std::string_view label) {
  WindowImpl* w = window(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  gtk_widget_hide(w->window);
  return ok();
}

Result<void> AppImpl::focus_window(std::string_view label) {
  WindowImpl* w = window(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  if (!w->spec.focusable) return ok();
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_present_with_time(gw, GDK_CURRENT_TIME);
  if (GdkWindow* gdkw = gtk_widget_get_window(w->window)) {
    // Without a window manager nobody answers the activation request: give the focus ourselves.
    GdkDisplay* d = gdk_window_get_display(gdkw);
    if (GDK_IS_X11_DISPLAY(d) && gdk_window_is_visible(gdkw)) {
      Display* x = GDK_DISPLAY_XDISPLAY(d);
      gdk_x11_display_error_trap_push(d);
      XRaiseWindow(x, GDK_WINDOW_XID(gdkw));
      XSetInputFocus(x, GDK_WINDOW_XID(gdkw), RevertToParent, CurrentTime);
      gdk_x11_display_error_trap_pop_ignored(d);
    }
  }
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return ok();
}

Result<void> AppImpl::set_window_size_logical(WindowImpl& w, double width, double height) {
  int iw = std::max(1, static_cast<int>(width)), ih = std::max(1, static_cast<int>(height));
  if (!w.spec.resizable) {
    GdkGeometry geo{};
    geo.min_width = geo.max_width = iw;
    geo.min_height = geo.max_height = ih;
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geo,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  w.requested_width = iw;
  w.requested_height = ih;
  gtk_window_resize(GTK_WINDOW(w.window), iw, ih);
  return ok();
}

Result<void> AppImpl::set_window_size_physical(std::string_view label, std::uint32_t pw, std::uint32_t ph) {
  WindowImpl* w = window(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  double scale = monitor_of(*w).scale;
  if (scale <= 0) scale = 1;
  return set_window_size_logical(*w, pw / scale, ph / scale);
}

Result<void> AppImpl::center_window(std::string_view label) {
  WindowImpl* w = window(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  MonitorInfo m = monitor_of(*w);
  int ww = 0, wh = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &ww, &wh);
  // A resize asked for just now may not have reached the window yet: centre the size asked for.
  if (w->requested_width > 0) {
    ww = w->requested_width;
    wh = w->requested_height;
  }
  int x = static_cast<int>(m.work_area.x + (m.work_area.width - ww) / 2);
  int y = static_cast<int>(m.work_area.y + (m.work_area.height - wh) / 2);
  gtk_window_move(GTK_WINDOW(w->window), x, y);
  return ok();
}

namespace {

// The editor look's resize grips: the four edges and, above them, the four corners.
constexpr int kEdge = 6, kCorner = 16;
struct Grip {
  GdkWindowEdge edge;
  const char* cursor;
};
constexpr Grip kGrips[] = {
    {GDK_WINDOW_EDGE_NORTH, "n-resize"},       {GDK_WINDOW_EDGE_SOUTH, "s-resize"},
    {GDK_WINDOW_EDGE_WEST, "w-resize"},        {GDK_WINDOW_EDGE_EAST, "e-resize"},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"}, {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"}, {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
};

GdkRectangle grip_place(GdkWindowEdge edge, int width, int height) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH: return {kCorner, 0, width - 2 * kCorner, kEdge};
    case GDK_WINDOW_EDGE_SOUTH: return {kCorner, height - kEdge, width - 2 * kCorner, kEdge};
    case GDK_WINDOW_EDGE_WEST: return {0, kCorner, kEdge, height - 2 * kCorner};
    case GDK_WINDOW_EDGE_EAST: return {width - kEdge, kCorner, kEdge, height - 2 * kCorner};
    case GDK_WINDOW_EDGE_NORTH_WEST: return {0, 0, kCorner, kCorner};
    case GDK_WINDOW_EDGE_NORTH_EAST: return {width - kCorner, 0, kCorner, kCorner};
    case GDK_WINDOW_EDGE_SOUTH_WEST: return {0, height - kCorner, kCorner, kCorner};
    case GDK_WINDOW_EDGE_SOUTH_EAST: return {width - kCorner, height - kCorner, kCorner, kCorner};
  }
  return {};
}

// The grips follow the window's size, stay above the web view's window and go while it is maximised.
void place_grips(WindowImpl& w) {
  const int width = gtk_widget_get_allocated_width(w.window), height = gtk_widget_get_allocated_height(w.window);
  const bool shown = !gtk_window_is_maximized(GTK_WINDOW(w.window)) && width > 2 * kCorner && height > 2 * kCorner;
  for (std::size_t i = 0; i < w.grips.size(); ++i) {
    GdkWindow* g = w.grips[i];
    if (!shown) {
      gdk_window_hide(g);
      continue;
    }
    const GdkRectangle r = grip_place(kGrips[i].edge, width, height);
    gdk_window_move_resize(g, r.x, r.y, std::max(1, r.width), std::max(1, r.height));
    gdk_window_show(g);
    gdk_window_raise(g);
  }
}

void on_chrome_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (!w->grips.empty()) place_grips(*w);
}

// A press on a grip resizes the window from that edge; one on the title bar's own background (not
// on its menu or buttons) moves it, and a double click there maximises it or gives its size back.
// The window manager does either (or, without one, the toolkit), following the pointer.
gboolean on_chrome_press(GtkWidget* widget, GdkEventButton* e, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (!w->titlebar || e->button != GDK_BUTTON_PRIMARY) return FALSE;
  GtkWindow* gw = GTK_WINDOW(widget);
  for (std::size_t i = 0; i < w->grips.size(); ++i) {
    if (e->window != w->grips[i]) continue;
    if (e->type == GDK_BUTTON_PRESS)
      gtk_window_begin_resize_drag(gw, kGrips[i].edge, static_cast<int>(e->button), static_cast<int>(e->x_root),
                                   static_cast<int>(e->y_root), e->time);
    return TRUE;
  }
  if (e->window != gtk_widget_get_window(widget)) return FALSE;
  int bx = 0, by = 0;
  if (!gtk_widget_translate_coordinates(w->titlebar, widget, 0, 0, &bx, &by)) return FALSE;
  if (e->x < bx || e->y < by || e->x >= bx + gtk_widget_get_allocated_width(w->titlebar) ||
      e->y >= by + gtk_widget_get_allocated_height(w->titlebar))
    return FALSE;
  if (e->type == GDK_2BUTTON_PRESS) {
    if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
    else gtk_window_maximize(gw);
  } else if (e->type == GDK_BUTTON_PRESS) {
    gtk_window_begin_move_drag(gw, static_cast<int>(e->button), static_cast<int>(e->x_root),
                               static_cast<int>(e->y_root), e->time);
  }
  return TRUE;
}

void add_grips(WindowImpl& w) {
  GdkWindow* top = gtk_widget_get_window(w.window);
  if (!top || !w.grips.empty()) return;
  GdkDisplay* display = gdk_window_get_display(top);
  for (const Grip& grip : kGrips) {
    GdkWindowAttr attr{};
    attr.wclass = GDK_INPUT_ONLY;
    attr.window_type = GDK_WINDOW_CHILD;
    attr.width = attr.height = 1;
    attr.event_mask = GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_ENTER_NOTIFY_MASK;
    attr.cursor = gdk_cursor_new_from_name(display, grip.cursor);
    GdkWindow* g = gdk_window_new(top, &attr, attr.cursor ? GDK_WA_CURSOR : 0);
    if (attr.cursor) g_object_unref(attr.cursor);
    // Its events go to the window's own handlers.
    gtk_widget_register_window(w.window, g);
    w.grips.push_back(g);
  }
  place_grips(w);
}

void remove_grips(WindowImpl& w) {
  for (GdkWindow* g : w.grips) {
    gtk_widget_unregister_window(w.window, g);
    gdk_window_destroy(g);
  }
  w.grips.clear();
}

}  // namespace

void AppImpl::watch_chrome_presses(WindowImpl& w) {
  gtk_widget_add_events(w.window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(w.window, "button-press-event", G_CALLBACK(on_chrome_press), &w);
  g_signal_connect_after(w.window, "size-allocate", G_CALLBACK(on_chrome_allocated), &w);
}

Result<void> AppImpl::apply_editor_chrome(std::string_view label) {
  WindowImpl* w = window(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  GtkWindow* gw = GTK_WINDOW(w->window);
  // The window frame is ours: a title bar without a title, with the menu and the window buttons; the
  // window is resizable, closable and can be minimised. X11 has no title bar laid over the content,
  // and one laid over the page would sit on the page's own controls: the bar is a row of its own
  // above the page, as high as its buttons and menu.
  w->spec.resizable = true;
  w->spec.closable = true;
  w->spec.minimizable = true;
  w->spec.maximizable = true;
  gtk_window_set_geometry_hints(gw, nullptr, nullptr, static_cast<GdkWindowHints>(0));
  gtk_window_set_resizable(gw, TRUE);
  gtk_window_set_deletable(gw, TRUE);
  gtk_window_set_decorated(gw, FALSE);
  if (GdkWindow* gdkw = gtk_widget_get_window(w->window))
    gdk_window_set_functions(gdkw, static_cast<GdkWMFunction>(GDK_FUNC_ALL));
  if (!w->titlebar) {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "close,minimize,maximize:");
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), nullptr);
    gtk_widget_set_name(bar, "editor-titlebar");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "headerbar { min-height: 0; padding-top: 2px; padding-bottom: 2px; border: none; box-shadow: none; }", -1,
                                    nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_box_pack_start(GTK_BOX(w->box), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(w->box), bar, 0);
    w->titlebar = bar;
    if (w->menubar) {
      // From the hidden place it has while the window draws its own frame into the title bar, shown.
      g_object_ref(w->menubar);
      gtk_container_remove(GTK_CONTAINER(w->box), w->menubar);
      gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), w->menubar);
      g_object_unref(w->menubar);
      gtk_widget_set_no_show_all(w->menubar, FALSE);
    }
    gtk_widget_show_all(bar);
    add_grips(*w);
    apply_shape(*w);
  }
  journal(fmt::format("window {} editor chrome on", label));
  return ok();
}

void AppImpl::remove_editor_chrome(WindowImpl& w) {
  if (!w.titlebar) return;
  if (w.menubar) {
    // Back to its hidden place: its keys go on working.
    g_object_ref(w.menubar);
    gtk_container_remove(GTK_CONTAINER(w.titlebar), w.menubar);
    gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
    g_object_unref(w.menubar);
    gtk_widget_set_no_show_all(w.menubar, TRUE);
    gtk_widget_hide(w.menubar);
  }
  gtk_widget_destroy(w.titlebar);
  w.titlebar = nullptr;
  remove_grips(w);
  apply_shape(w);
  journal(fmt::format("window {} editor chrome off", w.label));
}

void AppImpl::set_decorations(WindowImpl& w, bool on) {
  // In the editor look the title bar is the window's decoration: turning decorations off removes it;
  // turning them on keeps it (the window manager's frame would be a second one).
  if (w.titlebar) {
    if (!on) remove_editor_chrome(w);
    return;
  }
  gtk_window_set_decorated(GTK_WINDOW(w.window), on);
}

}  // namespace quorvan::platform::shell
