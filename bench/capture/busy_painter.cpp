// quorvan-busy-painter: keeps a whole X display busy for the capture benchmark. It covers the screen
// with one window and repaints it 60 times a second as a grid of cells whose colours drift at
// different speeds, so every frame differs from the last everywhere (as a video playing full screen
// would). Prints "ready" once the first frame is up; ends when its standard input closes.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int w = screen->width_in_pixels, h = screen->height_in_pixels;
  xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);

  constexpr int cell = 40;
  const int cols = (w + cell - 1) / cell, rows = (h + cell - 1) / cell;
  std::vector<xcb_rectangle_t> rect(1);
  const auto period = std::chrono::nanoseconds(16'666'667);
  auto next = std::chrono::steady_clock::now();
  bool announced = false;
  for (long frame = 0;; ++frame) {
    // One colour per cell; neighbouring cells drift at different rates.
    for (int r = 0; r < rows; ++r) {
      for (int col = 0; col < cols; ++col) {
        const double t = static_cast<double>(frame) * (0.02 + 0.003 * ((r * 7 + col * 13) % 11));
        const auto ch = [&](double phase) {
          return static_cast<std::uint32_t>(127.5 + 127.5 * std::sin(t + phase + 0.35 * col + 0.21 * r));
        };
        const std::uint32_t pixel = (ch(0) << 16) | (ch(2.1) << 8) | ch(4.2);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &pixel);
        rect[0] = {static_cast<std::int16_t>(col * cell), static_cast<std::int16_t>(r * cell), cell, cell};
        xcb_poly_fill_rectangle(c, win, gc, 1, rect.data());
      }
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the frame is drawn
    if (xcb_connection_has_error(c)) return 1;
    if (!announced) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced = true;
    }
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  xcb_disconnect(c);
  return 0;
}
