// quorvan-test-wayland-client: one Wayland window that paints known colours, for the tests that run a
// headless Wayland session (see wayland_session.hpp).
//
//   quorvan-test-wayland-client [--title T] [--app-id A] [--colors RRGGBB,RRGGBB,RRGGBB,RRGGBB]
//                               [--repaint yes]
//
// The window is split into four quadrants, painted top-left, top-right, bottom-left, bottom-right in
// the given colours (default red, green, blue, white), at whatever size the compositor asks for. Once
// the compositor has shown the first picture (its frame callback came back) the client writes
// "ready <width>x<height>" on stdout, and again after every resize. With --repaint yes it then
// paints the same picture again at every frame callback (a new buffer, all of it damaged), as a
// client does that redraws without change. It runs until stdin closes or it is sent SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xdg-shell-client-protocol.h"

namespace {

struct Client {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  bool painted = false;
  int width = 640;
  int height = 480;
  int pending_width = 0;
  int pending_height = 0;
  bool closed = false;
  bool announced = false;
  bool repaint = false;
  std::uint32_t colors[4] = {0xffff0000u, 0xff00ff00u, 0xff0000ffu, 0xffffffffu};
};

void on_ping(void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener = {on_ping};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* c = static_cast<Client*>(data);
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    c->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    c->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    c->wm_base = static_cast<xdg_wm_base*>(
        wl_registry_bind(registry, name, &xdg_wm_base_interface, version < 2 ? version : 2));
    xdg_wm_base_add_listener(c->wm_base, &kWmBaseListener, c);
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_buffer_release(void*, wl_buffer* buffer) { wl_buffer_destroy(buffer); }
const wl_buffer_listener kBufferListener = {on_buffer_release};

// A new buffer of the current size with the four quadrants painted; nullptr when memory runs out.
wl_buffer* paint(Client& c) {
  const int stride = c.width * 4;
  const std::size_t size = static_cast<std::size_t>(stride) * c.height;
  int fd = memfd_create("quorvan-test-wayland-client", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return nullptr;
  }
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  auto* px = static_cast<std::uint32_t*>(map);
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const int q = (y >= c.height / 2 ? 2 : 0) + (x >= c.width / 2 ? 1 : 0);
      px[static_cast<std::size_t>(y) * c.width + x] = c.colors[q];
    }
  }
  munmap(map, size);
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<std::int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, c.width, c.height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_buffer_add_listener(buffer, &kBufferListener, nullptr);
  return buffer;
}

void commit_picture(Client& c);

void on_frame_done(void* data, wl_callback* callback, std::uint32_t) {
  auto* c = static_cast<Client*>(data);
  wl_callback_destroy(callback);
  if (!c->announced) {
    c->announced = true;
    std::printf("ready %dx%d\n", c->width, c->height);
    std::fflush(stdout);
  }
  if (c->repaint) commit_picture(*c);
}
const wl_callback_listener kFrameListener = {on_frame_done};

// Paints the current size and commits it, with a frame callback.
void commit_picture(Client& c) {
  wl_buffer* buffer = paint(c);
  if (!buffer) {
    std::fprintf(stderr, "quorvan-test-wayland-client: cannot make a %dx%d buffer\n", c.width, c.height);
    c.closed = true;
    return;
  }
  c.painted = true;
  wl_surface_attach(c.surface, buffer, 0, 0);
  wl_surface_damage(c.surface, 0, 0, c.width, c.height);
  wl_callback* frame = wl_surface_frame(c.surface);
  wl_callback_add_listener(frame, &kFrameListener, &c);
  wl_surface_commit(c.surface);
}

void on_xdg_surface_configure(void* data, xdg_surface* surface, std::uint32_t serial) {
  auto* c = static_cast<Client*>(data);
  xdg_surface_ack_configure(surface, serial);
  const int w = c->pending_width > 0 ? c->pending_width : c->width;
  const int h = c->pending_height > 0 ? c->pending_height : c->height;
  if (c->painted && w == c->width && h == c->height) return;
  const bool repainting = c->repaint && c->painted;  // its frame callback paints the new size
  c->width = w;
  c->height = h;
  c->announced = false;
  if (!repainting) commit_picture(*c);
}
const xdg_surface_listener kXdgSurfaceListener = {on_xdg_surface_configure};

void on_toplevel_configure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
  auto* c = static_cast<Client*>(data);
  c->pending_width = width;
  c->pending_height = height;
}
void on_toplevel_close(void* data, xdg_toplevel*) { static_cast<Client*>(data)->closed = true; }
const xdg_toplevel_listener kToplevelListener = {on_toplevel_configure, on_toplevel_close};

bool parse_colors(const std::string& text, std::uint32_t out[4]) {
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t end = text.find(',', pos);
    std::string one = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (one.size() != 6) return false;
    char* stop = nullptr;
    unsigned long v = std::strtoul(one.c_str(), &stop, 16);
    if (*stop != '\0') return false;
    out[i] = 0xff000000u | static_cast<std::uint32_t>(v);
    if (i < 3 && end == std::string::npos) return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Client c;
  std::string title = "Quorvan Wayland Test";
  std::string app_id = "quorvan-test-wayland-client";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "quorvan-test-wayland-client: %s needs a value\n", a.c_str());
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--title") title = v;
    else if (a == "--app-id") app_id = v;
    else if (a == "--repaint") c.repaint = v == "yes";
    else if (a == "--colors") {
      if (!parse_colors(v, c.colors)) {
        std::fprintf(stderr, "quorvan-test-wayland-client: --colors wants four RRGGBB values\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "quorvan-test-wayland-client: unknown option %s\n", a.c_str());
      return 2;
    }
  }

  c.display = wl_display_connect(nullptr);
  if (!c.display) {
    std::fprintf(stderr, "quorvan-test-wayland-client: cannot connect to the Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(registry, &kRegistryListener, &c);
  wl_display_roundtrip(c.display);
  if (!c.compositor || !c.shm || !c.wm_base) {
    std::fprintf(stderr, "quorvan-test-wayland-client: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  c.surface = wl_compositor_create_surface(c.compositor);
  c.xsurface = xdg_wm_base_get_xdg_surface(c.wm_base, c.surface);
  xdg_surface_add_listener(c.xsurface, &kXdgSurfaceListener, &c);
  c.toplevel = xdg_surface_get_toplevel(c.xsurface);
  xdg_toplevel_add_listener(c.toplevel, &kToplevelListener, &c);
  xdg_toplevel_set_title(c.toplevel, title.c_str());
  xdg_toplevel_set_app_id(c.toplevel, app_id.c_str());
  wl_surface_commit(c.surface);

  const int wl_fd = wl_display_get_fd(c.display);
  while (!c.closed) {
    while (wl_display_prepare_read(c.display) != 0) wl_display_dispatch_pending(c.display);
    wl_display_flush(c.display);
    pollfd fds[2] = {{wl_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      wl_display_cancel_read(c.display);
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(c.display) != 0) break;
    } else {
      wl_display_cancel_read(c.display);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) break;
    if (wl_display_dispatch_pending(c.display) < 0) break;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[64];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  wl_display_disconnect(c.display);
  return 0;
}
