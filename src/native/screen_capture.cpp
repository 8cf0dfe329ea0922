#include "native/screen_capture.hpp"


#include <cstdlib>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "native-media/screen_capture/screen_capture.h"
#include "platform/display/display.hpp"
#include "platform/system/log.hpp"

namespace quorvan::native::screen_capture {

namespace {

// The error number the display list answers when the window server cannot be asked (as a failed
// display query does on the system the texts come from).
constexpr int kDisplayListFailure = 1000;


}  // namespace

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::native::screen_capture"); }


Result<std::vector<SourceEntry>> list_sources() {
  const std::int32_t count = sc_get_sources_count();
  if (count < 0) return fail("Failed to get sources");
  std::vector<SourceEntry> out;
  for (std::int32_t i = 0; i < count; ++i) {
    ScSourceInfo info{};
    if (!sc_get_source_at_index(i, &info)) continue;
    out.push_back({info.id, text_from_native(info.name, sizeof info.name),
                   text_from_native(info.app_name, sizeof info.app_name), info.width, info.height, info.is_display});
  }
  return out;
}

Result<std::vector<WindowEntry>> window_layout() {
  const std::int32_t count = sc_get_window_layout_count();
  if (count < 0) return fail("Failed to enumerate on-screen windows");
  std::vector<WindowEntry> out;
  for (std::int32_t i = 0; i < count; ++i) {
    ScWindowInfo info{};
    if (!sc_get_window_at_index(i, &info)) continue;
    out.push_back({info.window_number, text_from_native(info.title, sizeof info.title),
                   text_from_native(info.owner_name, sizeof info.owner_name), info.x, info.y, info.width,
                   info.height});
  }
  return out;
}

Result<std::vector<DisplayBounds>> active_displays(std::size_t room) {
  auto displays = platform::display::list_displays();
  if (!displays) return fail(fmt::format("CGGetActiveDisplayList failed with error {}", kDisplayListFailure));
  std::vector<DisplayBounds> out;
  for (const auto& d : *displays) {
    if (out.size() >= room) break;
    out.push_back({d.id, d.bounds.x, d.bounds.y, d.bounds.width, d.bounds.height});
  }
  return out;
}

}  // namespace quorvan::native::screen_capture
