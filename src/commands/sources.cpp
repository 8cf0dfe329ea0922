#include "commands/sources.hpp"

#include <fmt/format.h>

#include "native/av_capture.hpp"
#include "native/screen_capture.hpp"

namespace quorvan::commands::sources {

namespace sc = native::screen_capture;

Result<std::vector<CaptureSource>> get_sources() {
  auto entries = sc::list_sources();
  if (!entries) return fail(entries.error());
  std::vector<CaptureSource> out;
  int displays = 0;
  for (const auto& e : *entries) {
    CaptureSource s;
    s.is_screen = e.is_display;
    if (e.is_display) {
      ++displays;
      s.id = fmt::format("screen:{}:0", e.id);
      s.name = displays == 1 ? std::string("Main Display") : fmt::format("Display {}", displays);
    } else {
      s.id = fmt::format("window:{}:0", e.id);
      s.name = e.app_name.empty() ? e.name : fmt::format("{} - {}", e.app_name, e.name);
    }
    sc::log()->info("[ScreenCapture] Found {}: {} ({}x{})", e.is_display ? "display" : "window", e.id, e.width,
                    e.height);
    out.push_back(std::move(s));
  }
  sc::log()->info("[ScreenCapture] Found {} total sources", out.size());
  for (auto& phone : native::av_capture::get_iphone_sources()) {
    out.push_back({std::move(phone.id), std::move(phone.name), "", std::nullopt, false});
  }
  return out;
}

Result<std::vector<WindowLayoutEntry>> get_window_layout() {
  auto windows = sc::window_layout();
  if (!windows) return fail(windows.error());
  std::vector<WindowLayoutEntry> out;
  out.reserve(windows->size());
  for (auto& w : *windows) {
    out.push_back({fmt::format("window:{}:0", w.window_number), std::move(w.title), std::move(w.owner_name), w.x, w.y,
                   w.width, w.height});
  }
  sc::log()->info("[ScreenCapture] Window layout: {} windows", out.size());
  return out;
}

Result<std::vector<DisplayInfo>> get_screen_displays() {
  auto displays = sc::active_displays(16);
  if (!displays) return fail(displays.error());
  std::vector<DisplayInfo> out;
  for (const auto& d : *displays) out.push_back({fmt::format("screen:{}:0", d.id), d.x, d.y, d.width, d.height});
  return out;
}

Result<PrimaryDisplaySize> get_primary_display_size() {
  auto entries = sc::list_sources();
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries) {
    if (e.is_display) return PrimaryDisplaySize{e.width, e.height, 2.0};
  }
  return fail("No displays found");
}

}  // namespace quorvan::commands::sources

namespace quorvan::commands {

void register_sources_commands(app::CommandTable& table) {
  using app::Runs;
  using namespace sources;
  table.add("get_sources", Runs::Task, &get_sources);
  table.add("get_window_layout", Runs::Main, &get_window_layout);
  table.add("get_screen_displays", Runs::Main, &get_screen_displays);
  table.add("get_primary_display_size", Runs::Main, &get_primary_display_size);
}

}  // namespace quorvan::commands
