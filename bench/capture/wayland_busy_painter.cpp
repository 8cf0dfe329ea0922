// quorvan-wayland-busy-painter: keeps a Wayland output busy for the capture benchmark, as
// quorvan-busy-painter does for an X display: one window (the compositor lays it out over the output)
// repainted at every frame callback as a grid of cells whose colours drift at different speeds, so
// every frame differs from the last everywhere. Prints "ready <w>x<h>" once the first frame is up
// (and again, with the count started over, when the compositor gives the window another size, as sway
// does for a full-screen window after a first frame at 640x480). For every line on its standard input it prints "painted <pictures> <seconds>": the pictures
// it has committed since "ready" and the seconds since. Ends when its standard input closes.
//
//   quorvan-wayland-busy-painter [--still]
//
// With --still the colours stand still: the same picture is painted and committed (all of it
// damaged) at every frame callback, as a client does that redraws without change.
//
// So that the compositor's 60 frames a second are not held back by the painting, the pictures go
// into a few shared-memory buffers made once (one pool) and reused as the compositor releases them,
// and a picture is painted one band of cells at a time: a band's first row is worked out and copied
// down the band.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "xdg-shell-client-protocol.h"

namespace {

constexpr int kBuffers = 4;

struct Painter;

struct Buffer {
  Painter* owner = nullptr;
  wl_buffer* buffer = nullptr;
  std::uint32_t* px = nullptr;
  bool busy = false;
};

struct Painter {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wl_surface* surface = nullptr;
  int width = 0, height = 0, pending_width = 0, pending_height = 0;
  bool configured = false, closed = false, announced = false, still = false;
  bool waiting_for_buffer = false;  // a frame callback came while every buffer was the compositor's
  long frame = 0;
  long painted = 0;  // pictures committed since "ready"
  std::chrono::steady_clock::time_point ready_at;
  // The buffers, all in one pool of `pool_size` bytes mapped at `pool_px`.
  std::array<Buffer, kBuffers> buffers;
  void* pool_px = nullptr;
  std::size_t pool_size = 0;
  int buffer_width = 0, buffer_height = 0;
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

void draw(Painter& p);

void on_release(void* data, wl_buffer*) {
  auto* b = static_cast<Buffer*>(data);
  b->busy = false;
  if (b->owner->waiting_for_buffer) {
    b->owner->waiting_for_buffer = false;
    draw(*b->owner);
  }
}
const wl_buffer_listener kBuffer = {on_release};

void on_frame(void* data, wl_callback* cb, std::uint32_t) {
  wl_callback_destroy(cb);
  auto* p = static_cast<Painter*>(data);
  if (!p->announced && p->width > 0 && p->width == p->buffer_width && p->height == p->buffer_height) {
    p->announced = true;
    p->painted = 0;
    p->ready_at = std::chrono::steady_clock::now();
    std::printf("ready %dx%d\n", p->width, p->height);
    std::fflush(stdout);
  }
  draw(*p);
}
const wl_callback_listener kFrame = {on_frame};

void drop_buffers(Painter& p) {
  for (auto& b : p.buffers) {
    if (b.buffer) wl_buffer_destroy(b.buffer);
    b = Buffer{};
  }
  if (p.pool_px) munmap(p.pool_px, p.pool_size);
  p.pool_px = nullptr;
  p.pool_size = 0;
  p.buffer_width = p.buffer_height = 0;
}

// The buffers for the surface's size, made when the size changed; false when they cannot be made.
bool ensure_buffers(Painter& p) {
  if (p.pool_px && p.buffer_width == p.width && p.buffer_height == p.height) return true;
  drop_buffers(p);
  const int stride = p.width * 4;
  const std::size_t one = static_cast<std::size_t>(stride) * p.height;
  const std::size_t size = one * kBuffers;
  const int fd = memfd_create("quorvan-wayland-busy-painter", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  void* px = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (px == MAP_FAILED) {
    close(fd);
    return false;
  }
  wl_shm_pool* pool = wl_shm_create_pool(p.shm, fd, static_cast<std::int32_t>(size));
  close(fd);
  p.pool_px = px;
  p.pool_size = size;
  for (int i = 0; i < kBuffers; ++i) {
    Buffer& b = p.buffers[static_cast<std::size_t>(i)];
    b.owner = &p;
    b.px = reinterpret_cast<std::uint32_t*>(static_cast<char*>(px) + one * static_cast<std::size_t>(i));
    b.buffer = wl_shm_pool_create_buffer(pool, static_cast<std::int32_t>(one * static_cast<std::size_t>(i)), p.width,
                                         p.height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_buffer_add_listener(b.buffer, &kBuffer, &b);
  }
  wl_shm_pool_destroy(pool);
  p.buffer_width = p.width;
  p.buffer_height = p.height;
  return true;
}

// Picture number `frame` into px: cells of 40x40, each band of cells worked out on its first row
// and copied down the band.
void paint(std::uint32_t* px, int width, int height, long frame) {
  constexpr int cell = 40;
  const int cols = (width + cell - 1) / cell, rows = (height + cell - 1) / cell;
  for (int r = 0; r < rows; ++r) {
    std::uint32_t* first = px + static_cast<std::size_t>(r) * cell * width;
    for (int c = 0; c < cols; ++c) {
      const double t = static_cast<double>(frame) * (0.02 + 0.003 * ((r * 7 + c * 13) % 11));
      const auto ch = [&](double phase) {
        return static_cast<std::uint32_t>(127.5 + 127.5 * std::sin(t + phase + 0.35 * c + 0.21 * r));
      };
      const std::uint32_t pixel = 0xff000000u | (ch(0) << 16) | (ch(2.1) << 8) | ch(4.2);
      std::fill(first + c * cell, first + std::min(width, (c + 1) * cell), pixel);
    }
    for (int y = r * cell + 1; y < std::min(height, (r + 1) * cell); ++y) {
      std::memcpy(px + static_cast<std::size_t>(y) * width, first, static_cast<std::size_t>(width) * 4);
    }
  }
}

void draw(Painter& p) {
  if (!ensure_buffers(p)) {
    p.closed = true;
    return;
  }
  Buffer* free = nullptr;
  for (auto& b : p.buffers) {
    if (!b.busy) {
      free = &b;
      break;
    }
  }
  if (!free) {  // the next release paints
    p.waiting_for_buffer = true;
    return;
  }
  paint(free->px, p.width, p.height, p.frame);
  free->busy = true;
  wl_surface_attach(p.surface, free->buffer, 0, 0);
  wl_surface_damage(p.surface, 0, 0, p.width, p.height);
  wl_callback_add_listener(wl_surface_frame(p.surface), &kFrame, &p);
  wl_surface_commit(p.surface);
  ++p.painted;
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

// Dispatches the display's events until the painter closes, its display fails or stdin closes.
void print_count(const Painter& p) {
  const double seconds =
      p.announced ? std::chrono::duration<double>(std::chrono::steady_clock::now() - p.ready_at).count() : 0;
  std::printf("painted %ld %.6f\n", p.painted, seconds);
  std::fflush(stdout);
}

void run(wl_display* display, Painter& p) {
  const int fd = wl_display_get_fd(display);
  while (!p.closed) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      wl_display_cancel_read(display);
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(display) != 0) return;
    } else {
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) return;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[64];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') print_count(p);
      }
    }
  }
}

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
  run(display, p);
  drop_buffers(p);
  wl_display_disconnect(display);
  return 0;
}
