// X11 backend of the display facility, over xcb: RandR monitors are the displays, the window tree
// (or the window manager's stacking list) gives the windows, QueryPointer the cursor.
//
// xcb rather than Xlib: a window can vanish between two requests, and xcb answers that as an error
// reply of the one request instead of calling a process-wide error handler.
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/display/backend.hpp"
#include "platform/system/x11_reply.hpp"

namespace quorvan::platform::display {
namespace {

using platform::x11::Reply;

constexpr std::string_view kNoDisplay = "Cannot open display";

// One connection for the facility, opened at first use and again after the server went away.
// Every listing holds the lock for its whole run, so replies never interleave.
class Connection {
 public:
  std::mutex mutex;

  // nullptr when no server can be reached. Call with the mutex held.
  xcb_connection_t* get() {
    if (conn_ && xcb_connection_has_error(conn_)) reset();
    if (!conn_) {
      int screen_num = 0;
      xcb_connection_t* c = xcb_connect(nullptr, &screen_num);
      if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return nullptr;
      }
      conn_ = c;
      const xcb_setup_t* setup = xcb_get_setup(c);
      xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
      for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
      screen_ = it.data;
      atoms_.clear();
      randr_checked_ = false;
    }
    return conn_;
  }

  xcb_screen_t* screen() const { return screen_; }

  xcb_atom_t atom(std::string_view name) {
    auto it = atoms_.find(std::string(name));
    if (it != atoms_.end()) return it->second;
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    atoms_.emplace(std::string(name), a);
    return a;
  }

  // Interns several names with one round trip.
  void preload(std::initializer_list<std::string_view> names) {
    std::vector<std::pair<std::string, xcb_intern_atom_cookie_t>> pending;
    for (auto n : names) {
      if (atoms_.count(std::string(n))) continue;
      pending.emplace_back(std::string(n), xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(n.size()), n.data()));
    }
    for (auto& [n, cookie] : pending) {
      Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn_, cookie, nullptr));
      atoms_.emplace(n, r ? r->atom : xcb_atom_t{XCB_ATOM_NONE});
    }
  }

  // RandR 1.5 (monitors) is asked once per connection.
  bool has_monitors() {
    if (!randr_checked_) {
      randr_checked_ = true;
      has_monitors_ = false;
      const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_randr_id);
      if (ext && ext->present) {
        Reply<xcb_randr_query_version_reply_t> v(
            xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 5), nullptr));
        has_monitors_ = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
      }
    }
    return has_monitors_;
  }

 private:
  void reset() {
    xcb_disconnect(conn_);
    conn_ = nullptr;
    screen_ = nullptr;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
  bool randr_checked_ = false;
  bool has_monitors_ = false;
};

Connection& connection() {
  static Connection c;
  return c;
}

double refresh_of_output(xcb_connection_t* c, xcb_randr_get_screen_resources_current_reply_t* res,
                         xcb_randr_output_t output) {
  if (!res) return 0;
  Reply<xcb_randr_get_output_info_reply_t> out(
      xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, res->config_timestamp), nullptr));
  if (!out || out->crtc == XCB_NONE) return 0;
  Reply<xcb_randr_get_crtc_info_reply_t> crtc(
      xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, out->crtc, res->config_timestamp), nullptr));
  if (!crtc || crtc->mode == XCB_NONE) return 0;
  xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res);
  int n = xcb_randr_get_screen_resources_current_modes_length(res);
  for (int i = 0; i < n; ++i) {
    const auto& m = modes[i];
    if (m.id != crtc->mode) continue;
    double v_total = m.vtotal;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) v_total *= 2;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) v_total /= 2;
    if (m.dot_clock == 0 || m.htotal == 0 || v_total <= 0) return 0;
    return static_cast<double>(m.dot_clock) / (static_cast<double>(m.htotal) * v_total);
  }
  return 0;
}

// Displays with bounds in root-window pixels (bounds is filled in later, relative to the main one).
std::vector<Display> query_displays(Connection& conn, bool want_refresh = true) {
  xcb_connection_t* c = conn.get();
  xcb_window_t root = conn.screen()->root;
  std::vector<Display> out;
  if (conn.has_monitors()) {
    Reply<xcb_randr_get_monitors_reply_t> mons(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    Reply<xcb_randr_get_screen_resources_current_reply_t> res;
    if (want_refresh) {
      res.reset(xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root),
                                                             nullptr));
    }
    if (mons) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        if (m->width == 0 || m->height == 0) continue;
        Display d;
        // The monitor's name atom: unique among monitors, never 0, and stable for the server's life.
        d.id = m->name;
        if (want_refresh) {
          Reply<xcb_get_atom_name_reply_t> nm(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, m->name), nullptr));
          if (nm) d.name.assign(xcb_get_atom_name_name(nm.get()), xcb_get_atom_name_name_length(nm.get()));
        }
        d.native_bounds = {static_cast<double>(m->x), static_cast<double>(m->y), static_cast<double>(m->width),
                           static_cast<double>(m->height)};
        d.main = m->primary != 0;
        double hz = 0;
        int nout = xcb_randr_monitor_info_outputs_length(m);
        if (nout > 0) hz = refresh_of_output(c, res.get(), xcb_randr_monitor_info_outputs(m)[0]);
        d.refresh_hz = hz > 1 ? hz : 60.0;
        out.push_back(std::move(d));
      }
    }
  }
  if (out.empty()) {
    // No RandR 1.5: the whole screen is one display.
    Display d;
    d.id = 1;
    d.name = "screen";
    d.native_bounds = {0, 0, static_cast<double>(conn.screen()->width_in_pixels),
                       static_cast<double>(conn.screen()->height_in_pixels)};
    d.main = true;
    out.push_back(std::move(d));
  }
  // The main display: the primary monitor; without one, the monitor at the screen's origin, else the first.
  auto main_it = std::find_if(out.begin(), out.end(), [](const Display& d) { return d.main; });
  if (main_it == out.end()) {
    main_it = std::find_if(out.begin(), out.end(),
                           [](const Display& d) { return d.native_bounds.contains(Point{0, 0}); });
    if (main_it == out.end()) main_it = out.begin();
  }
  for (auto& d : out) d.main = false;
  main_it->main = true;
  std::rotate(out.begin(), main_it, main_it + 1);
  const Rect origin = out.front().native_bounds;
  for (auto& d : out) {
    d.bounds = {d.native_bounds.x - origin.x, d.native_bounds.y - origin.y, d.native_bounds.width,
                d.native_bounds.height};
  }
  return out;
}

// ---- windows ----

struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::string bytes;
};

xcb_get_property_cookie_t ask_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t a) {
  return xcb_get_property(c, 0, w, a, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16);
}

std::optional<Property> take_property(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr));
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  Property p;
  p.type = r->type;
  p.format = r->format;
  const char* data = static_cast<const char*>(xcb_get_property_value(r.get()));
  // The value's length in bytes (xcb counts it from the reply's items and their format).
  p.bytes.assign(data, static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  return p;
}

std::vector<std::uint32_t> as_cardinals(const Property& p) {
  std::vector<std::uint32_t> v;
  if (p.format != 32) return v;
  v.resize(p.bytes.size() / 4);
  std::memcpy(v.data(), p.bytes.data(), v.size() * 4);
  return v;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

std::string trim_nuls(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string process_name(std::int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

std::string host_name() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

// Top-level client windows, bottom-most first, when no window manager keeps a stacking list: the
// root's children, each replaced by the client inside its frame when a reparenting manager runs.
std::vector<xcb_window_t> clients_from_tree(Connection& conn) {
  xcb_connection_t* c = conn.get();
  xcb_atom_t wm_state = conn.atom("WM_STATE");
  std::vector<xcb_window_t> out;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, conn.screen()->root), nullptr));
  if (!tree) return out;
  xcb_window_t* kids = xcb_query_tree_children(tree.get());
  int n = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_property_cookie_t> state_cookies(n);
  for (int i = 0; i < n; ++i) state_cookies[i] = xcb_get_property(c, 0, kids[i], wm_state, wm_state, 0, 2);
  for (int i = 0; i < n; ++i) {
    Reply<xcb_get_property_reply_t> st(xcb_get_property_reply(c, state_cookies[i], nullptr));
    if (st && st->type != XCB_ATOM_NONE) {
      out.push_back(kids[i]);
      continue;
    }
    // A frame: look two levels down for the window that carries WM_STATE.
    xcb_window_t found = XCB_NONE;
    std::vector<xcb_window_t> level{kids[i]};
    for (int depth = 0; depth < 2 && found == XCB_NONE && !level.empty(); ++depth) {
      std::vector<xcb_window_t> next;
      for (xcb_window_t w : level) {
        Reply<xcb_query_tree_reply_t> sub(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
        if (!sub) continue;
        xcb_window_t* sk = xcb_query_tree_children(sub.get());
        int sn = xcb_query_tree_children_length(sub.get());
        for (int j = 0; j < sn && found == XCB_NONE; ++j) {
          Reply<xcb_get_property_reply_t> s2(
              xcb_get_property_reply(c, xcb_get_property(c, 0, sk[j], wm_state, wm_state, 0, 2), nullptr));
          if (s2 && s2->type != XCB_ATOM_NONE) found = sk[j];
          next.push_back(sk[j]);
        }
        if (found != XCB_NONE) break;
      }
      level = std::move(next);
    }
    out.push_back(found != XCB_NONE ? found : kids[i]);
  }
  return out;
}

// The layer the window types say (listed by preference: the first one this program knows decides);
// normal for a dialog, a normal window or types it does not know.
int layer_of_types(Connection& conn, const std::vector<std::uint32_t>& types) {
  for (std::uint32_t t : types) {
    if (t == conn.atom("_NET_WM_WINDOW_TYPE_DESKTOP")) return kLayerDesktop;
    if (t == conn.atom("_NET_WM_WINDOW_TYPE_DOCK")) return kLayerDock;
    if (t == conn.atom("_NET_WM_WINDOW_TYPE_TOOLBAR") || t == conn.atom("_NET_WM_WINDOW_TYPE_MENU") ||
        t == conn.atom("_NET_WM_WINDOW_TYPE_UTILITY") || t == conn.atom("_NET_WM_WINDOW_TYPE_SPLASH"))
      return kLayerFloating;
    if (t == conn.atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU") || t == conn.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU") ||
        t == conn.atom("_NET_WM_WINDOW_TYPE_TOOLTIP") || t == conn.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION") ||
        t == conn.atom("_NET_WM_WINDOW_TYPE_COMBO") || t == conn.atom("_NET_WM_WINDOW_TYPE_DND"))
      return kLayerPopup;
  }
  return kLayerNormal;
}

}  // namespace

Result<std::vector<Display>> x11::list_displays() {
  Connection& conn = connection();
  std::lock_guard lock(conn.mutex);
  if (!conn.get()) return fail(std::string(kNoDisplay));
  return query_displays(conn);
}

Result<std::vector<Window>> x11::list_windows() {
  Connection& conn = connection();
  std::lock_guard lock(conn.mutex);
  xcb_connection_t* c = conn.get();
  if (!c) return fail(std::string(kNoDisplay));
  conn.preload({"_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME", "UTF8_STRING", "WM_STATE", "_NET_WM_PID",
                "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_ABOVE",
                "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR",
                "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
                "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO",
                "_NET_WM_WINDOW_TYPE_DND"});
  const xcb_window_t root = conn.screen()->root;
  const std::vector<Display> displays = query_displays(conn, false);
  const Rect origin = displays.front().native_bounds;

  // Bottom-most first, from the manager's stacking list when it keeps one.
  std::vector<xcb_window_t> stack;
  bool managed_list = false;
  if (auto p = take_property(c, ask_property(c, root, conn.atom("_NET_CLIENT_LIST_STACKING")))) {
    for (std::uint32_t w : as_cardinals(*p)) stack.push_back(w);
    managed_list = !stack.empty();
  }
  if (!managed_list) stack = clients_from_tree(conn);

  struct Pending {
    xcb_window_t w;
    xcb_get_window_attributes_cookie_t attrs;
    xcb_get_geometry_cookie_t geom;
    xcb_translate_coordinates_cookie_t pos;
    xcb_get_property_cookie_t net_name, wm_name, wm_class, pid, machine, type, state, wm_state;
  };
  std::vector<Pending> pending;
  pending.reserve(stack.size());
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {  // front-most first
    xcb_window_t w = *it;
    pending.push_back(Pending{w,
                              xcb_get_window_attributes(c, w),
                              xcb_get_geometry(c, w),
                              xcb_translate_coordinates(c, w, root, 0, 0),
                              ask_property(c, w, conn.atom("_NET_WM_NAME")),
                              ask_property(c, w, XCB_ATOM_WM_NAME),
                              ask_property(c, w, XCB_ATOM_WM_CLASS),
                              ask_property(c, w, conn.atom("_NET_WM_PID")),
                              ask_property(c, w, XCB_ATOM_WM_CLIENT_MACHINE),
                              ask_property(c, w, conn.atom("_NET_WM_WINDOW_TYPE")),
                              ask_property(c, w, conn.atom("_NET_WM_STATE")),
                              ask_property(c, w, conn.atom("WM_STATE"))});
  }

  const std::string host = host_name();
  // Every resource id a client makes is its connection's base with some of the mask's bits: windows
  // whose ids share the bits outside the mask came through the same connection.
  const std::uint32_t client_bits = ~xcb_get_setup(c)->resource_id_mask;
  const std::uint32_t own_window = own_window_noted();
  std::vector<Window> out;
  for (auto& p : pending) {
    Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(c, p.attrs, nullptr));
    Reply<xcb_get_geometry_reply_t> geom(xcb_get_geometry_reply(c, p.geom, nullptr));
    Reply<xcb_translate_coordinates_reply_t> pos(xcb_translate_coordinates_reply(c, p.pos, nullptr));
    auto net_name = take_property(c, p.net_name);
    auto wm_name = take_property(c, p.wm_name);
    auto wm_class = take_property(c, p.wm_class);
    auto pid = take_property(c, p.pid);
    auto machine = take_property(c, p.machine);
    auto type = take_property(c, p.type);
    auto state = take_property(c, p.state);
    auto wm_state = take_property(c, p.wm_state);
    if (!attrs || !geom || !pos) continue;  // gone meanwhile
    if (attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;

    Window win;
    win.id = p.w;
    win.own = own_window != 0 && (p.w & client_bits) == (own_window & client_bits);
    // The manager lists the windows it manages, and marks each with WM_STATE.
    win.managed = managed_list || wm_state.has_value();
    if (net_name && !net_name->bytes.empty()) {
      win.title = trim_nuls(net_name->bytes);
    } else if (wm_name) {
      win.title = wm_name->type == conn.atom("UTF8_STRING") ? trim_nuls(wm_name->bytes)
                                                             : latin1_to_utf8(trim_nuls(wm_name->bytes));
    }
    if (pid) {
      auto v = as_cardinals(*pid);
      // A pid means something only on the machine the client runs on.
      bool local = !machine || trim_nuls(machine->bytes) == host;
      if (!v.empty() && v[0] > 0 && local) win.pid = v[0];
    }
    if (wm_class) {
      // WM_CLASS holds the instance name, a NUL, the class name, a NUL.
      std::string_view all(wm_class->bytes);
      auto nul = all.find('\0');
      if (nul != std::string_view::npos) {
        std::string_view cls = all.substr(nul + 1);
        auto end = cls.find('\0');
        win.app_name = latin1_to_utf8(cls.substr(0, end));
      }
    }
    if (win.app_name.empty() && win.pid > 0) win.app_name = process_name(win.pid);

    win.layer = kLayerNormal;
    bool above = false, hidden = false;
    if (state) {
      for (std::uint32_t a : as_cardinals(*state)) {
        if (a == conn.atom("_NET_WM_STATE_ABOVE")) above = true;
        if (a == conn.atom("_NET_WM_STATE_HIDDEN")) hidden = true;
      }
    }
    if (attrs->override_redirect) {
      win.layer = kLayerPopup;
    } else if (type) {
      win.layer = layer_of_types(conn, as_cardinals(*type));
    }
    if (win.layer == kLayerNormal && above) win.layer = kLayerFloating;
    if (win.layer == kLayerDesktop) continue;  // desktop elements are never listed

    bool iconic = false;
    if (wm_state) {
      auto v = as_cardinals(*wm_state);
      iconic = !v.empty() && v[0] == 3;  // IconicState
    }
    bool viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    // Without a manager's list, an unmapped top-level window is a toolkit's helper, not a window the
    // user could pick, unless it is minimised.
    if (!managed_list && !viewable && !iconic) continue;
    win.on_screen = viewable && !hidden && !iconic;
    win.bounds = {pos->dst_x - origin.x, pos->dst_y - origin.y, static_cast<double>(geom->width),
                  static_cast<double>(geom->height)};
    out.push_back(std::move(win));
  }
  return out;
}

Result<Point> x11::cursor_position() {
  Connection& conn = connection();
  std::lock_guard lock(conn.mutex);
  xcb_connection_t* c = conn.get();
  if (!c) return fail(std::string(kNoDisplay));
  Reply<xcb_query_pointer_reply_t> r(xcb_query_pointer_reply(c, xcb_query_pointer(c, conn.screen()->root), nullptr));
  if (!r) return fail("Cannot read the pointer position");
  const std::vector<Display> displays = query_displays(conn, false);
  const Rect origin = displays.front().native_bounds;
  return Point{r->root_x - origin.x, r->root_y - origin.y};
}

}  // namespace quorvan::platform::display
