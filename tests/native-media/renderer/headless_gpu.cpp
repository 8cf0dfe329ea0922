// The renderer's tests use the GPU without any display: Mesa's surfaceless platform, no X server.
#include <cstdlib>

namespace {
const bool headless = [] {
  setenv("EGL_PLATFORM", "surfaceless", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  return true;
}();
}  // namespace
