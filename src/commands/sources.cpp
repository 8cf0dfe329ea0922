#include "commands/sources.hpp"

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "commands/devices.hpp"
#include "native-media/screen_capture/screen_capture.hpp"
#include "platform/system/log.hpp"
#include "platform/system/thread_group.hpp"
#include "platform/system/utf8.hpp"

namespace quorvan::commands::sources {

namespace sc = native_media::screen_capture;

namespace {

// The logger of the source lines (target "quorvan::native::screen_capture").
std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::native::screen_capture"); }

// A name or title as the page shows it: invalid UTF-8 replaced by U+FFFD.
std::string shown(std::string_view text) { return platform::system::lossy_utf8(text); }

}  // namespace

Result<std::vector<CaptureSource>> get_sources() {
  std::vector<CaptureSource> out;
  int displays = 0;
  for (const auto& e : sc::sc_get_sources()) {
    CaptureSource s;
    s.is_screen = e.is_display;
    if (e.is_display) {
      ++displays;
      s.id = fmt::format("screen:{}:0", e.id);
      s.name = displays == 1 ? std::string("Main Display") : fmt::format("Display {}", displays);
    } else {
      s.id = fmt::format("window:{}:0", e.id);
      s.name = e.app_name.empty() ? shown(e.name) : fmt::format("{} - {}", shown(e.app_name), shown(e.name));
    }
    log()->info("[ScreenCapture] Found {}: {} ({}x{})", e.is_display ? "display" : "window", e.id, e.width,
                    e.height);
    out.push_back(std::move(s));
  }
  log()->info("[ScreenCapture] Found {} total sources", out.size());
  for (auto& phone : devices::get_iphone_sources()) {
    out.push_back({std::move(phone.id), std::move(phone.name), "", std::nullopt, false});
  }
  return out;
}

Result<std::vector<WindowLayoutEntry>> get_window_layout() {
  auto windows = sc::sc_get_window_layout();
  if (!windows) return fail(windows.error());
  std::vector<WindowLayoutEntry> out;
  out.reserve(windows->size());
  for (auto& w : *windows) {
    out.push_back({fmt::format("window:{}:0", w.window_number), shown(w.title), shown(w.owner_name), w.x, w.y, w.width,
                   w.height});
  }
  log()->info("[ScreenCapture] Window layout: {} windows", out.size());
  return out;
}

Result<std::vector<DisplayInfo>> get_screen_displays() {
  auto displays = sc::sc_get_active_displays(16);
  if (!displays) return fail(displays.error());
  std::vector<DisplayInfo> out;
  for (const auto& d : *displays) out.push_back({fmt::format("screen:{}:0", d.id), d.x, d.y, d.width, d.height});
  return out;
}

Result<PrimaryDisplaySize> get_primary_display_size() {
  // On the main thread: the listing waits no longer than a main-thread command may.
  for (const auto& e : sc::sc_get_sources(platform::system::kMainThreadWait)) {
    if (e.is_display) return PrimaryDisplaySize{e.width, e.height, 2.0};
  }
  return fail("No displays found");
}

}  // namespace quorvan::commands::sources

namespace quorvan::commands {

void register_sources_commands(core::CommandTable& table) {
  using core::Runs;
  using namespace sources;
  table.add("get_sources", Runs::Task, &get_sources);
  table.add("get_window_layout", Runs::Main, &get_window_layout);
  table.add("get_screen_displays", Runs::Main, &get_screen_displays);
  table.add("get_primary_display_size", Runs::Main, &get_primary_display_size);
}

}  // namespace quorvan::commands
