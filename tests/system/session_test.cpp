#include "platform/system/session.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "support/log_capture.hpp"

namespace sys = quorvan::platform::system;

TEST(SessionBackend, FollowsTheSessionVariablesAndTheOverride) {
  struct Case {
    const char* override_value;
    const char* wayland_display;
    const char* display;
    const char* session_type;
    const char* backend;
    const char* reason;
  };
  const Case cases[] = {
      {nullptr, "wayland-0", ":0", "wayland", "wayland", "WAYLAND_DISPLAY is set"},
      {nullptr, "wayland-1", nullptr, nullptr, "wayland", "WAYLAND_DISPLAY is set"},
      {nullptr, nullptr, ":0", "wayland", "wayland", "XDG_SESSION_TYPE is wayland"},
      {nullptr, "", ":0", "x11", "x11", "DISPLAY is set"},
      {nullptr, nullptr, ":3", nullptr, "x11", "DISPLAY is set"},
      {nullptr, nullptr, nullptr, "tty", "x11", "no session variable is set"},
      {nullptr, nullptr, nullptr, nullptr, "x11", "no session variable is set"},
      {"x11", "wayland-0", ":0", "wayland", "x11", "QUORVAN_CAPTURE_BACKEND=x11"},
      {"wayland", nullptr, ":0", "x11", "wayland", "QUORVAN_CAPTURE_BACKEND=wayland"},
      {"", "wayland-0", nullptr, nullptr, "wayland", "WAYLAND_DISPLAY is set"},
      // An unknown value is named in the reason and otherwise ignored.
      {"X11 ", nullptr, ":0", nullptr, "x11",
       "QUORVAN_CAPTURE_BACKEND has the unknown value \"X11 \" (x11 or wayland); DISPLAY is set"},
      {"pipewire", "wayland-0", nullptr, nullptr, "wayland",
       "QUORVAN_CAPTURE_BACKEND has the unknown value \"pipewire\" (x11 or wayland); WAYLAND_DISPLAY is set"},
  };
  for (const auto& c : cases) {
    const auto choice = sys::choose_session_backend(c.override_value, c.wayland_display, c.display, c.session_type);
    EXPECT_EQ(choice.backend, c.backend) << c.reason;
    EXPECT_EQ(choice.reason, c.reason);
  }
}

TEST(SessionBackend, AFacilityWithoutTheSessionsBackendUsesItsFirstAndSaysSo) {
  const std::vector<std::string_view> x11_only{"x11"};
  const std::vector<std::string_view> both{"x11", "wayland"};
  const sys::SessionChoice wayland{"wayland", "WAYLAND_DISPLAY is set"};
  const sys::SessionChoice x11{"x11", "DISPLAY is set"};

  quorvan::testing::LogCapture log("platform.backend");
  EXPECT_EQ(sys::pick_backend("capture", both, wayland, true), 1u);
  EXPECT_EQ(sys::pick_backend("capture", both, x11, true), 0u);
  EXPECT_EQ(sys::pick_backend("pointer", x11_only, wayland, true), 0u);
  EXPECT_EQ(sys::pick_backend("pointer", x11_only, x11, false), 0u);

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << log.all();
  EXPECT_EQ(lines[0], "info [Backend] capture: wayland (WAYLAND_DISPLAY is set)");
  EXPECT_EQ(lines[1], "info [Backend] capture: x11 (DISPLAY is set)");
  EXPECT_EQ(lines[2],
            "warning [Backend] pointer: x11 (no wayland backend; the session asks for it: WAYLAND_DISPLAY is set)");
}

// The process's own choice is made once, from its environment at first use.
TEST(SessionBackend, TheProcessChoiceComesFromItsEnvironmentOnce) {
  ::setenv("QUORVAN_CAPTURE_BACKEND", "wayland", 1);
  const auto& first = sys::session_backend();
  EXPECT_EQ(first.backend, "wayland");
  EXPECT_EQ(first.reason, "QUORVAN_CAPTURE_BACKEND=wayland");
  ::setenv("QUORVAN_CAPTURE_BACKEND", "x11", 1);
  EXPECT_EQ(sys::session_backend().backend, "wayland");
  ::unsetenv("QUORVAN_CAPTURE_BACKEND");
}
