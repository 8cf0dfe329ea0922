#pragma once
// Monitors of the X server for tests (see xlib_monitors.cpp).
#include <string>

namespace quorvan::testing {
// A monitor named `name` over the given root-window area; with_output takes the screen's first
// output, which replaces that output's automatic monitor.
bool set_monitor(const std::string& name, bool primary, int x, int y, int w, int h, bool with_output);
bool delete_monitor(const std::string& name);
}  // namespace quorvan::testing
