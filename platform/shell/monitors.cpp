// The screens: their frames, work areas and scales, and the one a window is on.
#include "platform/shell/shell_impl.hpp"
// X11 last: its macros (Bool, None, Status) would break the headers above.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>

namespace quorvan::platform::shell {

namespace {
MonitorInfo info_of(GdkMonitor* mon) {
  MonitorInfo m;
  GdkRectangle g{}, wa{};
  gdk_monitor_get_geometry(mon, &g);
  gdk_monitor_get_workarea(mon, &wa);
  m.frame = {double(g.x), double(g.y), double(g.width), double(g.height)};
  m.work_area = {double(wa.x), double(wa.y), double(wa.width), double(wa.height)};
  m.scale = gdk_monitor_get_scale_factor(mon);
  m.primary = gdk_monitor_is_primary(mon);
  if (const char* model = gdk_monitor_get_model(mon)) m.name = model;
  // Panels and docks that a desktop announces on the root window (_NET_WORKAREA) even without a
  // window manager that GDK recognises.
  GdkDisplay* d = gdk_monitor_get_display(mon);
  if (GDK_IS_X11_DISPLAY(d)) {
    Display* x = GDK_DISPLAY_XDISPLAY(d);
    Atom a = XInternAtom(x, "_NET_WORKAREA", True);
    if (a != None) {
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x, DefaultRootWindow(x), a, 0, 4, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
              Success &&
          data && format == 32 && n >= 4) {
        auto* v = reinterpret_cast<long*>(data);
        double ax = double(v[0]), ay = double(v[1]), aw = double(v[2]), ah = double(v[3]);
        double x0 = std::max(ax, m.frame.x), y0 = std::max(ay, m.frame.y);
        double x1 = std::min(ax + aw, m.frame.x + m.frame.width), y1 = std::min(ay + ah, m.frame.y + m.frame.height);
        if (x1 > x0 && y1 > y0) m.work_area = {x0, y0, x1 - x0, y1 - y0};
      }
      if (data) XFree(data);
    }
  }
  return m;
}
}  // namespace

std::vector<MonitorInfo> AppImpl::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) out.push_back(info_of(gdk_display_get_monitor(d, i)));
  return out;
}

MonitorInfo AppImpl::monitor_of(const WindowImpl& w) const {
  GdkDisplay* d = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(w.window);
  GdkMonitor* mon = nullptr;
  if (d && gw) mon = gdk_display_get_monitor_at_window(d, gw);
  if (!mon && d) mon = gdk_display_get_primary_monitor(d);
  if (!mon && d && gdk_display_get_n_monitors(d) > 0) mon = gdk_display_get_monitor(d, 0);
  if (!mon) return MonitorInfo{};
  return info_of(mon);
}

Result<MonitorInfo> AppImpl::key_monitor() const {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || gdk_display_get_n_monitors(d) == 0) return fail("no main screen");
  for (const auto& [label, w] : windows_) {
    if (gtk_window_is_active(GTK_WINDOW(w->window))) return monitor_of(*w);
  }
  GdkMonitor* mon = gdk_display_get_primary_monitor(d);
  if (!mon) mon = gdk_display_get_monitor(d, 0);
  return info_of(mon);
}

}  // namespace quorvan::platform::shell
