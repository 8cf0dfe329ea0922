// quorvan-wayland-busy-painter: keeps a Wayland output busy for the capture benchmark, as
// quorvan-busy-painter does for an X display: one window (the compositor lays it out over the output)
// repainted at every frame callback as a grid of cells whose colours drift at different speeds, so
// every frame differs from the last everywhere. Prints "ready <w>x<h>" once the first full-size frame
// is up; ends when its standard input closes.
//
//   quorvan-wayland-busy-painter [--still]
//
// With --still the colours stand still: the same picture is painted and committed (all of it
// damaged) at every frame callback, as a client does that redraws without change.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "xdg-shell-client-protocol.h"

namespace {

struct Painter {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wl_surface* surface = nullptr;
  int width = 0, height = 0, pending_width = 0, pending_height = 0;
  bool configured = false, closed = false, announced = false, still = false;
  long frame = 0;
};

void on_ping(void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBase = {on_ping};

void on_global(void* data, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t) {
  auto* p = static_cast<Painter*>(data);
  if (!std::strcmp(iface, wl_compositor_interface.name)) {
    p->compositor = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
  } else if (!std::strcmp(iface, wl_shm_interface.name)) {
    p->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
  } else if (!std::strcmp(iface, xdg_wm_base_interface.name)) {
    p->wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(p->wm_base, &kWmBase, p);
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

void on_release(void*, wl_buffer* b) { wl_buffer_destroy(b); }
const wl_buffer_listener kBuffer = {on_release};

void draw(Painter& p);

void on_frame(void* data, wl_callback* cb, std::uint32_t) {
  wl_callback_destroy(cb);
  auto* p = static_cast<Painter*>(data);
  if (!p->announced && p->width > 0) {
    p->announced = true;
    std::printf("ready %dx%d\n", p->width, p->height);
    std::fflush(stdout);
  }
  draw(*p);
}
const wl_callback_listener kFrame = {on_frame};

void draw(Painter& p) {
  const int stride = p.width * 4;
  const std::size_t size = static_cast<std::size_t>(stride) * p.height;
  int fd = memfd_create("quorvan-wayland-busy-painter", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    p.closed = true;
    return;
  }
  auto* px = static_cast<std::uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (px == MAP_FAILED) {
    close(fd);
    p.closed = true;
    return;
  }
  constexpr int cell = 40;
  const int cols = (p.width + cell - 1) / cell, rows = (p.height + cell - 1) / cell;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const double t = static_cast<double>(p.frame) * (0.02 + 0.003 * ((r * 7 + c * 13) % 11));
      const auto ch = [&](double phase) {
        return static_cast<std::uint32_t>(127.5 + 127.5 * std::sin(t + phase + 0.35 * c + 0.21 * r));
      };
      const std::uint32_t pixel = 0xff000000u | (ch(0) << 16) | (ch(2.1) << 8) | ch(4.2);
      for (int y = r * cell; y < std::min(p.height, (r + 1) * cell); ++y) {
        std::uint32_t* row = px + static_cast<std::size_t>(y) * p.width;
        for (int x = c * cell; x < std::min(p.width, (c + 1) * cell); ++x) row[x] = pixel;
      }
    }
  }
  munmap(px, size);
  wl_shm_pool* pool = wl_shm_create_pool(p.shm, fd, static_cast<std::int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, p.width, p.height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_buffer_add_listener(buffer, &kBuffer, nullptr);
  wl_surface_attach(p.surface, buffer, 0, 0);
  wl_surface_damage(p.surface, 0, 0, p.width, p.height);
  wl_callback_add_listener(wl_surface_frame(p.surface), &kFrame, &p);
  wl_surface_commit(p.surface);
  if (!p.still) ++p.frame;
}

void on_surface_configure(void* data, xdg_surface* s, std::uint32_t serial) {
  auto* p = static_cast<Painter*>(data);
  xdg_surface_ack_configure(s, serial);
  const int w = p->pending_width > 0 ? p->pending_width : 640;
  const int h = p->pending_height > 0 ? p->pending_height : 480;
  const bool first = !p->configured;
  p->configured = true;
  if (w != p->width || h != p->height) p->announced = false;
  p->width = w;
  p->height = h;
  if (first) draw(*p);  // then every frame callback draws the next
}
const xdg_surface_listener kSurface = {on_surface_configure};

void on_toplevel_configure(void* data, xdg_toplevel*, std::int32_t w, std::int32_t h, wl_array*) {
  auto* p = static_cast<Painter*>(data);
  p->pending_width = w;
  p->pending_height = h;
}
void on_close(void* data, xdg_toplevel*) { static_cast<Painter*>(data)->closed = true; }
const xdg_toplevel_listener kToplevel = {on_toplevel_configure, on_close};

}  // namespace

int main(int argc, char** argv) {
  Painter p;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--still") == 0) {
      p.still = true;
    } else {
      std::fprintf(stderr, "quorvan-wayland-busy-painter: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "quorvan-wayland-busy-painter: cannot connect to the Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &p);
  wl_display_roundtrip(display);
  if (!p.compositor || !p.shm || !p.wm_base) return 1;
  p.surface = wl_compositor_create_surface(p.compositor);
  xdg_surface* xs = xdg_wm_base_get_xdg_surface(p.wm_base, p.surface);
  xdg_surface_add_listener(xs, &kSurface, &p);
  xdg_toplevel* top = xdg_surface_get_toplevel(xs);
  xdg_toplevel_add_listener(top, &kToplevel, &p);
  xdg_toplevel_set_title(top, "Quorvan busy painter");
  xdg_toplevel_set_fullscreen(top, nullptr);
  wl_surface_commit(p.surface);
  const int fd = wl_display_get_fd(display);
  while (!p.closed) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      wl_display_cancel_read(display);
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(display) != 0) break;
    } else {
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) break;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[64];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  wl_display_disconnect(display);
  return 0;
}
