// Changing the server's monitors goes through Xlib's RandR, whose request encoding the server takes;
// kept in its own file because Xlib's macros clash with GoogleTest's names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <string>

namespace quorvan::testing {

bool set_monitor(const std::string& name, bool primary, int x, int y, int w, int h, bool with_output) {
  ::Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  ::Window root = DefaultRootWindow(dpy);
  RROutput output = 0;
  if (with_output) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    if (res && res->noutput > 0) output = res->outputs[0];
    if (res) XRRFreeScreenResources(res);
  }
  XRRMonitorInfo* m = XRRAllocateMonitor(dpy, output ? 1 : 0);
  m->name = XInternAtom(dpy, name.c_str(), False);
  m->primary = primary;
  m->x = x;
  m->y = y;
  m->width = w;
  m->height = h;
  m->mwidth = 300;
  m->mheight = 300;
  if (output) m->outputs[0] = output;
  XRRSetMonitor(dpy, root, m);
  XSync(dpy, False);
  XFree(m);
  XCloseDisplay(dpy);
  return true;
}

bool delete_monitor(const std::string& name) {
  ::Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, name.c_str(), False));
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace quorvan::testing
