// The shape of a see-through window: on a screen without a compositing manager (a visual without
// alpha) its clear parts would be black, so the window keeps to what its page paints, as the page's
// shape script measures it. The input shape keeps to the same boxes on every screen, so that a click
// on a clear part goes to what lies beneath; a window that lets the pointer through has none.
#include <fmt/format.h>

#include <vector>

#include "platform/shell/shell_impl.hpp"
// X11 last: its macros (Bool, None, Status) would break the headers above.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace quorvan::platform::shell {

namespace {

void on_shape_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* pair = static_cast<std::pair<AppImpl*, std::string>*>(data);
  WindowImpl* w = pair->first->window(pair->second);
  if (!w) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto boxes = parse_shape_message(text ? text : "");
  g_free(text);
  if (!boxes) {
    shell_log()->warn("[Shell] window {}: {}", w->label, boxes.error());
    return;
  }
  w->page_shape = shape_rects(*boxes);
  pair->first->apply_shape(*w);
}

void on_view_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* pair = static_cast<std::pair<AppImpl*, std::string>*>(data);
  if (WindowImpl* w = pair->first->window(pair->second)) pair->first->apply_shape(*w);
}

// Adds a widget's area, in the window's own coordinates.
void add_widget(cairo_region_t* region, GtkWidget* widget, GtkWidget* window) {
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y)) return;
  cairo_rectangle_int_t r{x, y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
  cairo_region_union_rectangle(region, &r);
}

// Sets one of a window's shapes on the X server itself; none is the whole window. (Not through the
// toolkit: a window it knows to be shaped is no longer drawn when its web view composites its layers.)
void set_x_shape(GtkWidget* window, int kind, const cairo_region_t* region) {
  GdkWindow* gdkw = gtk_widget_get_window(window);
  if (!gdkw || !GDK_IS_X11_WINDOW(gdkw)) return;
  GdkDisplay* d = gdk_window_get_display(gdkw);
  ::Display* x = GDK_DISPLAY_XDISPLAY(d);
  gdk_x11_display_error_trap_push(d);
  if (!region) {
    XShapeCombineMask(x, GDK_WINDOW_XID(gdkw), kind, 0, 0, None, ShapeSet);
  } else {
    std::vector<XRectangle> rects(static_cast<std::size_t>(cairo_region_num_rectangles(region)));
    for (std::size_t i = 0; i < rects.size(); ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, static_cast<int>(i), &r);
      rects[i] = {static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                  static_cast<unsigned short>(r.height)};
    }
    XShapeCombineRectangles(x, GDK_WINDOW_XID(gdkw), kind, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                            Unsorted);
  }
  gdk_x11_display_error_trap_pop_ignored(d);
}

}  // namespace

void AppImpl::follow_page_shape(WindowImpl& w) {
  w.shaped = true;
  auto free_key = [](gpointer d, GClosure*) { delete static_cast<std::pair<AppImpl*, std::string>*>(d); };
  g_signal_connect_data(w.ucm, "script-message-received::quorvanShape", G_CALLBACK(on_shape_message),
                        new std::pair<AppImpl*, std::string>(this, w.label), free_key, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(w.ucm, "quorvanShape");
  const std::string script(kShapeScript);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.ucm, us);
  webkit_user_script_unref(us);
  g_signal_connect_data(w.view, "size-allocate", G_CALLBACK(on_view_allocated),
                        new std::pair<AppImpl*, std::string>(this, w.label), free_key, GConnectFlags(0));
}

void AppImpl::apply_shape(WindowImpl& w) {
  cairo_region_t* drawn = nullptr;  // none: the whole window
  if (w.shaped && w.page_shape) {
    drawn = cairo_region_create();
    int vx = 0, vy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(w.view), w.window, 0, 0, &vx, &vy);
    for (const ShapeRect& s : *w.page_shape) {
      cairo_rectangle_int_t r{s.x + vx, s.y + vy, s.width, s.height};
      cairo_region_union_rectangle(drawn, &r);
    }
    if (w.titlebar) add_widget(drawn, w.titlebar, w.window);
  }
  // With alpha the page's own clear pixels show what lies beneath, its soft edges and shadows too.
  const bool alpha = gdk_visual_get_depth(gtk_widget_get_visual(w.window)) == 32;
  set_x_shape(w.window, ShapeBounding, alpha ? nullptr : drawn);
  if (w.ignore_cursor) {
    cairo_region_t* none = cairo_region_create();
    set_x_shape(w.window, ShapeInput, none);
    cairo_region_destroy(none);
  } else {
    set_x_shape(w.window, ShapeInput, drawn);
  }
  if (drawn) cairo_region_destroy(drawn);
}

}  // namespace quorvan::platform::shell
