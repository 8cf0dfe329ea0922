#include "native/screen_capture.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "native-media/screen_capture/screen_capture.h"
#include "platform/display/display.hpp"

namespace quorvan::native::screen_capture {

namespace {

// The error number the display list answers when the window server cannot be asked (as a failed
// display query does on the system the texts come from).
constexpr int kDisplayListFailure = 1000;

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

}  // namespace

// Looked up on every use, so that a logger registered later under the same target (by the setup
// step, or by a test) is the one written to.
std::shared_ptr<spdlog::logger> log() {
  static std::mutex creating;
  constexpr const char* kTarget = "quorvan::native::screen_capture";
  std::lock_guard lock(creating);
  if (auto existing = spdlog::get(kTarget)) return existing;
  auto l = std::make_shared<spdlog::logger>(kTarget, std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  const char* text = std::getenv("QUORVAN_LOG");
  std::string word = text ? text : "";
  auto level = spdlog::level::from_str(word == "error" ? "err" : word == "warning" ? "warn" : word);
  l->set_level(level == spdlog::level::off && word != "off" ? spdlog::level::err : level);
  spdlog::register_logger(l);
  return l;
}

std::string text_from_native(const char* field, std::size_t size) {
  if (!field) return {};
  std::size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  std::string_view s(field, n);
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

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
