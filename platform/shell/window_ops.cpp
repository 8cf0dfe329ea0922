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
