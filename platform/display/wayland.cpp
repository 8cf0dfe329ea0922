// The display facility on a Wayland session: the compositor's outputs (wl_output, with xdg-output for
// their places in the compositor's layout and their names). Wayland tells clients neither the other
// clients' windows nor where the pointer is: the window list holds one entry that stands for the
// window the screen-cast portal lets the user choose when a recording starts, and the pointer's
// position is an error (the pointer facility knows it from a screen-cast stream while one records).
//
// Every listing is made on a connection of its own, and every wait for the compositor has a time
// limit, so a compositor that stops answering makes the listing fail instead of hanging its caller.
#include "platform/display/wayland.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace quorvan::platform::display::wayland {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAnswerWait = std::chrono::seconds(3);

struct Output {
  std::uint32_t global = 0;  // the registry name: stays the same while the output exists
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name;          // xdg-output's name (or wl_output's, version 4)
  std::int32_t x = 0;        // wl_output geometry: position in the compositor's layout
  std::int32_t y = 0;
  std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
  std::int32_t mode_width = 0;   // the current mode, pixels, before the transform
  std::int32_t mode_height = 0;
  std::int32_t refresh_mhz = 0;
  std::int32_t int_scale = 1;
  bool has_logical = false;      // xdg-output told the logical place
  std::int32_t logical_x = 0;
  std::int32_t logical_y = 0;
  std::int32_t logical_width = 0;
  std::int32_t logical_height = 0;
};

struct Listing {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zxdg_output_manager_v1* xdg_manager = nullptr;
  std::vector<std::unique_ptr<Output>> outputs;
  bool synced = false;
  // For the keymap only.
  bool want_seat = false;
  wl_seat* seat = nullptr;
  std::uint32_t seat_caps = 0;
  wl_keyboard* keyboard = nullptr;
  std::optional<std::string> keymap;

  ~Listing() {
    if (keyboard) {
      if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) wl_keyboard_release(keyboard);
      else wl_keyboard_destroy(keyboard);
    }
    if (seat) {
      if (wl_seat_get_version(seat) >= WL_SEAT_RELEASE_SINCE_VERSION) wl_seat_release(seat);
      else wl_seat_destroy(seat);
    }
    for (auto& o : outputs) {
      if (o->xdg) zxdg_output_v1_destroy(o->xdg);
      if (o->output) {
        if (wl_output_get_version(o->output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) wl_output_release(o->output);
        else wl_output_destroy(o->output);
      }
    }
    if (xdg_manager) zxdg_output_manager_v1_destroy(xdg_manager);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
};

// wl_output events.
void on_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t,
                 const char*, const char*, std::int32_t transform) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
  o->transform = transform;
}
void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
             std::int32_t refresh) {
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  auto* o = static_cast<Output*>(data);
  o->mode_width = width;
  o->mode_height = height;
  o->refresh_mhz = refresh;
}
void on_done(void*, wl_output*) {}
void on_scale(void* data, wl_output*, std::int32_t factor) { static_cast<Output*>(data)->int_scale = factor; }
void on_output_name(void* data, wl_output*, const char* name) {
  auto* o = static_cast<Output*>(data);
  if (o->name.empty() && name) o->name = name;
}
void on_description(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {on_geometry, on_mode, on_done, on_scale, on_output_name, on_description};

// xdg-output events.
void on_logical_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->has_logical = true;
  o->logical_x = x;
  o->logical_y = y;
}
void on_logical_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  auto* o = static_cast<Output*>(data);
  o->has_logical = true;
  o->logical_width = width;
  o->logical_height = height;
}
void on_xdg_done(void*, zxdg_output_v1*) {}
void on_xdg_name(void* data, zxdg_output_v1*, const char* name) {
  if (name) static_cast<Output*>(data)->name = name;  // xdg-output's name wins over wl_output's
}
void on_xdg_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener = {on_logical_position, on_logical_size, on_xdg_done, on_xdg_name,
                                                     on_xdg_description};

// wl_seat and wl_keyboard events, for the keymap.
void on_seat_capabilities(void* data, wl_seat*, std::uint32_t caps) { static_cast<Listing*>(data)->seat_caps = caps; }
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {on_seat_capabilities, on_seat_name};

void on_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
  auto* l = static_cast<Listing*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size < (64u << 20)) {
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      const char* text = static_cast<const char*>(map);
      l->keymap = std::string(text, strnlen(text, size));
      munmap(map, size);
    }
  }
  close(fd);
}
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboardListener = {on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat_info};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* l = static_cast<Listing*>(data);
  if (l->want_seat) {
    if (!l->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
      l->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
      wl_seat_add_listener(l->seat, &kSeatListener, l);
    }
    return;
  }
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto o = std::make_unique<Output>();
    o->global = name;
    o->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
    wl_output_add_listener(o->output, &kOutputListener, o.get());
    l->outputs.push_back(std::move(o));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    l->xdg_manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_sync_done(void* data, wl_callback* callback, std::uint32_t) {
  static_cast<Listing*>(data)->synced = true;
  wl_callback_destroy(callback);
}
const wl_callback_listener kSyncListener = {on_sync_done};

// Sends what is queued and handles events until the compositor has answered everything asked so far,
// for at most kAnswerWait. False when it did not answer in time or the connection broke.
bool roundtrip(Listing& l) {
  l.synced = false;
  wl_callback* sync = wl_display_sync(l.display);
  wl_callback_add_listener(sync, &kSyncListener, &l);
  const auto deadline = Clock::now() + kAnswerWait;
  bool broken = false;
  while (!l.synced && !broken) {
    if (wl_display_prepare_read(l.display) != 0) {
      broken = wl_display_dispatch_pending(l.display) < 0;
      continue;
    }
    if (wl_display_flush(l.display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(l.display);
      broken = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{wl_display_get_fd(l.display), POLLIN, 0};
    const int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (n <= 0) {
      wl_display_cancel_read(l.display);
      if (n < 0 && errno == EINTR) continue;
      broken = true;  // no answer in time
      break;
    }
    broken = wl_display_read_events(l.display) != 0 || wl_display_dispatch_pending(l.display) < 0;
  }
  if (!l.synced) wl_callback_destroy(sync);  // on success the callback destroyed itself
  return l.synced;
}

// The mode's size as the output shows it (a quarter turn swaps width and height).
void shown_size(const Output& o, std::int32_t* w, std::int32_t* h) {
  const bool turned = (o.transform % 2) == 1;  // 90, 270 and their flipped forms
  *w = turned ? o.mode_height : o.mode_width;
  *h = turned ? o.mode_width : o.mode_height;
}

}  // namespace

std::vector<Display> arrange(const std::vector<OutputFacts>& outputs) {
  std::vector<Display> displays;
  if (outputs.empty()) return displays;
  // The compositor names no primary output: the main display is the one at the layout's origin, else
  // the top-most of the left-most ones.
  std::size_t main = 0;
  bool at_origin = false;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& o = outputs[i];
    if (o.x <= 0 && o.y <= 0 && o.x + o.width > 0 && o.y + o.height > 0) {
      main = i;
      at_origin = true;
      break;
    }
  }
  if (!at_origin) {
    for (std::size_t i = 1; i < outputs.size(); ++i) {
      const auto& a = outputs[i];
      const auto& b = outputs[main];
      if (a.x < b.x || (a.x == b.x && a.y < b.y)) main = i;
    }
  }
  const double origin_x = outputs[main].x;
  const double origin_y = outputs[main].y;
  auto make = [&](const OutputFacts& o, bool is_main) {
    Display d;
    d.id = o.id;
    d.name = o.name;
    d.bounds = {o.x - origin_x, o.y - origin_y, o.width, o.height};
    d.native_bounds = {o.x, o.y, static_cast<double>(o.pixel_width), static_cast<double>(o.pixel_height)};
    d.scale = o.width > 0 && o.pixel_width > 0 ? o.pixel_width / o.width : 1.0;
    d.refresh_hz = o.refresh_mhz > 0 ? o.refresh_mhz / 1000.0 : 60.0;
    d.main = is_main;
    return d;
  };
  displays.push_back(make(outputs[main], true));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (i != main) displays.push_back(make(outputs[i], false));
  }
  return displays;
}

Result<std::vector<OutputFacts>> list_outputs() {
  Listing l;
  l.display = wl_display_connect(nullptr);
  if (!l.display) return fail("Cannot open display");
  l.registry = wl_display_get_registry(l.display);
  wl_registry_add_listener(l.registry, &kRegistryListener, &l);
  if (!roundtrip(l)) return fail("The Wayland compositor did not answer");
  if (l.xdg_manager) {
    for (auto& o : l.outputs) {
      o->xdg = zxdg_output_manager_v1_get_xdg_output(l.xdg_manager, o->output);
      zxdg_output_v1_add_listener(o->xdg, &kXdgOutputListener, o.get());
    }
  }
  // The outputs' own events (and xdg-output's) come with the answer to this second round.
  if (!roundtrip(l)) return fail("The Wayland compositor did not answer");

  std::vector<OutputFacts> facts;
  for (const auto& o : l.outputs) {
    std::int32_t pw = 0;
    std::int32_t ph = 0;
    shown_size(*o, &pw, &ph);
    if (pw <= 0 || ph <= 0) continue;  // no current mode: not showing anything
    OutputFacts f;
    f.id = o->global;
    f.name = o->name.empty() ? "output-" + std::to_string(o->global) : o->name;
    f.pixel_width = pw;
    f.pixel_height = ph;
    f.refresh_mhz = o->refresh_mhz;
    if (o->has_logical && o->logical_width > 0 && o->logical_height > 0) {
      f.x = o->logical_x;
      f.y = o->logical_y;
      f.width = o->logical_width;
      f.height = o->logical_height;
    } else {
      // Without xdg-output: the geometry's position and the mode divided by the output's scale.
      const double s = o->int_scale > 0 ? o->int_scale : 1;
      f.x = o->x;
      f.y = o->y;
      f.width = std::floor(pw / s);
      f.height = std::floor(ph / s);
    }
    facts.push_back(std::move(f));
  }
  return facts;
}

Result<std::string> keyboard_keymap() {
  Listing l;
  l.want_seat = true;
  l.display = wl_display_connect(nullptr);
  if (!l.display) return fail("Cannot open display");
  l.registry = wl_display_get_registry(l.display);
  wl_registry_add_listener(l.registry, &kRegistryListener, &l);
  if (!roundtrip(l)) return fail("The Wayland compositor did not answer");
  if (!l.seat) return fail("The compositor offers no keyboard");
  if (!roundtrip(l)) return fail("The Wayland compositor did not answer");  // the seat's capabilities
  if (!(l.seat_caps & WL_SEAT_CAPABILITY_KEYBOARD)) return fail("The compositor offers no keyboard");
  l.keyboard = wl_seat_get_keyboard(l.seat);
  wl_keyboard_add_listener(l.keyboard, &kKeyboardListener, &l);
  if (!roundtrip(l)) return fail("The Wayland compositor did not answer");
  if (!l.keymap || l.keymap->empty()) return fail("The compositor offers no keyboard");
  return std::move(*l.keymap);
}

Result<std::vector<Display>> list_displays() {
  auto outputs = list_outputs();
  if (!outputs) return fail(std::move(outputs.error()));
  return arrange(*outputs);
}

Window portal_choice_window(const Display& main) {
  Window w;
  w.id = kPortalChoiceWindowId;
  w.title = kPortalChoiceTitle;
  w.bounds = main.bounds;
  w.layer = kLayerNormal;
  w.on_screen = true;
  return w;
}

Result<std::vector<Window>> list_windows() {
  auto displays = list_displays();
  if (!displays) return fail(std::move(displays.error()));
  auto main = main_display(*displays);
  if (!main) return std::vector<Window>{};
  return std::vector<Window>{portal_choice_window(*main)};
}

Result<Point> cursor_position() { return fail(std::string(kNoPointerPosition)); }

}  // namespace quorvan::platform::display::wayland
