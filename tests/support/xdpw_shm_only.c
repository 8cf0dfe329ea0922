// Loaded into xdg-desktop-portal-wlr for the tests' headless session (LD_PRELOAD). Version 0.7.0 of
// that portal refuses to cast an output unless the compositor also offers a DMA-BUF format for it,
// which a compositor without a GPU (sway with the pixman renderer) never does, although the
// shared-memory format it offers is all the portal needs here (it has no GPU to allocate DMA-BUFs
// with either, so it streams shared memory). This answers the missing DMA-BUF format in the
// compositor's place, with the shared-memory buffer's size, and changes nothing else.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <wayland-client-core.h>

// The events of zwlr_screencopy_frame_v1, version 3, in their order.
struct frame_listener {
  void (*buffer)(void*, void*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*flags)(void*, void*, uint32_t);
  void (*ready)(void*, void*, uint32_t, uint32_t, uint32_t);
  void (*failed)(void*, void*);
  void (*damage)(void*, void*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*linux_dmabuf)(void*, void*, uint32_t, uint32_t, uint32_t);
  void (*buffer_done)(void*, void*);
};

static const struct frame_listener* original;
static uint32_t shm_format, shm_width, shm_height;
static int dmabuf_offered;

static void on_buffer(void* d, void* f, uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
  shm_format = format;
  shm_width = w;
  shm_height = h;
  dmabuf_offered = 0;
  original->buffer(d, f, format, w, h, stride);
}
static void on_flags(void* d, void* f, uint32_t flags) { original->flags(d, f, flags); }
static void on_ready(void* d, void* f, uint32_t hi, uint32_t lo, uint32_t ns) { original->ready(d, f, hi, lo, ns); }
static void on_failed(void* d, void* f) { original->failed(d, f); }
static void on_damage(void* d, void* f, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  original->damage(d, f, x, y, w, h);
}
static void on_linux_dmabuf(void* d, void* f, uint32_t format, uint32_t w, uint32_t h) {
  dmabuf_offered = 1;
  original->linux_dmabuf(d, f, format, w, h);
}
static void on_buffer_done(void* d, void* f) {
  // wl_shm's ARGB8888 and XRGB8888 are 0 and 1; every other wl_shm format is its DRM fourcc.
  const uint32_t fourcc = shm_format == 0 ? 0x34325241u : shm_format == 1 ? 0x34325258u : shm_format;
  if (!dmabuf_offered) original->linux_dmabuf(d, f, fourcc, shm_width, shm_height);
  original->buffer_done(d, f);
}

static const struct frame_listener wrapped = {on_buffer, on_flags, on_ready, on_failed,
                                              on_damage, on_linux_dmabuf, on_buffer_done};

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
  static int (*real)(struct wl_proxy*, void (**)(void), void*);
  if (!real) real = (int (*)(struct wl_proxy*, void (**)(void), void*))dlsym(RTLD_NEXT, "wl_proxy_add_listener");
  if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0 && wl_proxy_get_version(proxy) >= 3) {
    original = (const struct frame_listener*)implementation;
    return real(proxy, (void (**)(void))&wrapped, data);
  }
  return real(proxy, implementation, data);
}
