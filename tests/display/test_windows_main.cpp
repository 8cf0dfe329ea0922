// quorvan-test-windows: opens titled X windows filled with a colour, for the display, capture and
// source tests. Each window is described by one --window argument of comma-separated key=value pairs:
//
//   title=Editor    _NET_WM_NAME (UTF-8) and WM_NAME; omitted: no name at all
//   legacy=1        only WM_NAME, in Latin-1 (as old clients set it)
//   x= y= w= h=     geometry in root pixels (defaults 100, 100, 400, 300)
//   color=rrggbb    fill colour (default 808080)
//   class=Name      WM_CLASS class name (instance "quorvan-test"); class= leaves WM_CLASS out
//   pid=N           _NET_WM_PID (default: this process; 0 leaves it out)
//   type=dock|desktop|utility|tooltip|normal   _NET_WM_WINDOW_TYPE
//   above=1         _NET_WM_STATE_ABOVE
//   override=1      override-redirect (an unmanaged popup)
//   map=0           create but do not map
//
// Windows are stacked in argument order, the last one on top. When every mapped window has been drawn
// the program prints "ready <id> <id> ..." (decimal window ids). Then it reads commands from stdin,
// one a line, and answers each with "ok" once the server has applied it:
//   raise N | color N rrggbb | move N x y w h | title N text | unmap N | map N | quit
// End of input also quits.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Spec {
  std::string title;
  bool has_title = false;
  bool legacy = false;
  int x = 100, y = 100, w = 400, h = 300;
  std::uint32_t color = 0x808080;
  std::string cls = "QuorvanTest";
  long pid = -1;
  std::string type;
  bool above = false;
  bool override_redirect = false;
  bool map = true;
};

struct Win {
  Spec spec;
  xcb_window_t id = 0;
  xcb_gcontext_t gc = 0;
  bool drawn = false;
};

xcb_connection_t* conn;
xcb_screen_t* screen;
std::vector<Win> wins;

xcb_atom_t atom(const char* name) {
  auto* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

void server_sync() { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

void set_prop(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, int format, const void* data, std::size_t n) {
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, prop, type, static_cast<std::uint8_t>(format),
                      static_cast<std::uint32_t>(n), data);
}

std::string utf8_to_latin1(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      out.push_back(static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F)));
      ++i;
    } else {
      out.push_back('?');
    }
  }
  return out;
}

void set_title(Win& w) {
  if (!w.spec.has_title) {
    xcb_delete_property(conn, w.id, atom("_NET_WM_NAME"));
    xcb_delete_property(conn, w.id, XCB_ATOM_WM_NAME);
    return;
  }
  if (w.spec.legacy) {
    std::string l1 = utf8_to_latin1(w.spec.title);
    set_prop(w.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, l1.data(), l1.size());
  } else {
    set_prop(w.id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, w.spec.title.data(), w.spec.title.size());
    set_prop(w.id, XCB_ATOM_WM_NAME, atom("UTF8_STRING"), 8, w.spec.title.data(), w.spec.title.size());
  }
}

void draw(Win& w) {
  std::uint32_t fg = w.spec.color;
  xcb_change_gc(conn, w.gc, XCB_GC_FOREGROUND, &fg);
  xcb_rectangle_t r{0, 0, static_cast<std::uint16_t>(w.spec.w), static_cast<std::uint16_t>(w.spec.h)};
  xcb_poly_fill_rectangle(conn, w.id, w.gc, 1, &r);
  w.drawn = true;
}

Spec parse_spec(const std::string& text) {
  Spec s;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string k = item.substr(0, eq), v = item.substr(eq + 1);
    if (k == "title") { s.title = v; s.has_title = true; }
    else if (k == "legacy") s.legacy = v == "1";
    else if (k == "x") s.x = std::stoi(v);
    else if (k == "y") s.y = std::stoi(v);
    else if (k == "w") s.w = std::stoi(v);
    else if (k == "h") s.h = std::stoi(v);
    else if (k == "color") s.color = static_cast<std::uint32_t>(std::stoul(v, nullptr, 16));
    else if (k == "class") s.cls = v;
    else if (k == "pid") s.pid = std::stol(v);
    else if (k == "type") s.type = v;
    else if (k == "above") s.above = v == "1";
    else if (k == "override") s.override_redirect = v == "1";
    else if (k == "map") s.map = v != "0";
  }
  return s;
}

void create(Win& w) {
  const Spec& s = w.spec;
  w.id = xcb_generate_id(conn);
  std::uint32_t values[3] = {s.color, s.override_redirect ? 1u : 0u,
                             XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, w.id, screen->root, static_cast<std::int16_t>(s.x),
                    static_cast<std::int16_t>(s.y), static_cast<std::uint16_t>(s.w), static_cast<std::uint16_t>(s.h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  w.gc = xcb_generate_id(conn);
  xcb_create_gc(conn, w.gc, w.id, 0, nullptr);
  set_title(w);
  if (!s.cls.empty()) {
    std::string cls = std::string("quorvan-test") + '\0' + s.cls + '\0';
    set_prop(w.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, cls.data(), cls.size());
  }
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  set_prop(w.id, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8, host, std::strlen(host));
  long pid = s.pid < 0 ? static_cast<long>(getpid()) : s.pid;
  if (pid > 0) {
    std::uint32_t p = static_cast<std::uint32_t>(pid);
    set_prop(w.id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &p, 1);
  }
  if (!s.type.empty()) {
    std::string upper;
    for (char ch : s.type) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    xcb_atom_t t = atom(("_NET_WM_WINDOW_TYPE_" + upper).c_str());
    set_prop(w.id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, &t, 1);
  }
  if (s.above) {
    xcb_atom_t a = atom("_NET_WM_STATE_ABOVE");
    set_prop(w.id, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, &a, 1);
  }
  if (s.map) xcb_map_window(conn, w.id);
}

void handle_event(xcb_generic_event_t* ev) {
  if ((ev->response_type & 0x7f) == XCB_EXPOSE) {
    auto* e = reinterpret_cast<xcb_expose_event_t*>(ev);
    for (auto& w : wins) {
      if (w.id == e->window) draw(w);
    }
  }
}

void pump() {
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
    handle_event(ev);
    std::free(ev);
  }
}

bool all_drawn() {
  for (auto& w : wins) {
    if (w.spec.map && !w.drawn) return false;
  }
  return true;
}

bool command(const std::string& line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  if (op == "quit") return false;
  std::size_t n = 0;
  in >> n;
  if (n >= wins.size()) {
    std::cout << "error no window " << n << std::endl;
    return true;
  }
  Win& w = wins[n];
  if (op == "raise") {
    std::uint32_t mode = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(conn, w.id, XCB_CONFIG_WINDOW_STACK_MODE, &mode);
  } else if (op == "color") {
    std::string hex;
    in >> hex;
    w.spec.color = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    draw(w);
  } else if (op == "move") {
    in >> w.spec.x >> w.spec.y >> w.spec.w >> w.spec.h;
    std::uint32_t v[4] = {static_cast<std::uint32_t>(w.spec.x), static_cast<std::uint32_t>(w.spec.y),
                          static_cast<std::uint32_t>(w.spec.w), static_cast<std::uint32_t>(w.spec.h)};
    xcb_configure_window(conn, w.id,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
    draw(w);
  } else if (op == "title") {
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    w.spec.title = rest;
    w.spec.has_title = true;
    set_title(w);
  } else if (op == "unmap") {
    xcb_unmap_window(conn, w.id);
  } else if (op == "map") {
    xcb_map_window(conn, w.id);
  } else {
    std::cout << "error unknown command " << op << std::endl;
    return true;
  }
  server_sync();
  pump();
  server_sync();
  std::cout << "ok" << std::endl;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
      wins.push_back(Win{parse_spec(argv[++i])});
    } else {
      std::fprintf(stderr, "usage: %s --window key=value,... [--window ...]\n", argv[0]);
      return 2;
    }
  }
  int screen_num = 0;
  conn = xcb_connect(nullptr, &screen_num);
  if (xcb_connection_has_error(conn)) {
    std::fprintf(stderr, "quorvan-test-windows: cannot open display\n");
    return 1;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_num; ++i) xcb_screen_next(&it);
  screen = it.data;
  for (auto& w : wins) create(w);
  xcb_flush(conn);
  while (!all_drawn()) {
    xcb_generic_event_t* ev = xcb_wait_for_event(conn);
    if (!ev) return 1;
    handle_event(ev);
    std::free(ev);
  }
  server_sync();
  std::cout << "ready";
  for (auto& w : wins) std::cout << ' ' << w.id;
  std::cout << std::endl;

  std::string pending;
  pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(conn), POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      pump();
      if (xcb_connection_has_error(conn)) return 1;
    }
    if (fds[0].revents) {
      char buf[4096];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!command(line)) return 0;
      }
    }
    xcb_flush(conn);
  }
}
