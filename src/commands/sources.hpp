#pragma once
// What can be recorded and where things are on screen: the recording bar's source list (displays,
// windows and connected phones), the window picker's window layout, the displays for placing the
// picker overlays, and the first display's size for the default input-tracking bounds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command_table.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::commands::sources {

// One entry of the source list. `id` is a capture source id: "screen:{}:0", "window:{}:0" or
// "iphone:{}".
struct CaptureSource {
  std::string id;
  std::string name;
  std::string thumbnail;             // always empty
  std::optional<std::string> app_icon;  // always none
  bool is_screen = false;
};

struct WindowLayoutEntry {
  std::string id;  // "window:{}:0"
  std::string title;
  std::string app_name;
  double x = 0, y = 0, width = 0, height = 0;
};

struct DisplayInfo {
  std::string id;  // "screen:{}:0"
  double x = 0, y = 0, width = 0, height = 0;
};

struct PrimaryDisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 2.0;
};

// Errors: "Failed to get sources".
Result<std::vector<CaptureSource>> get_sources();
// Errors: "Failed to enumerate on-screen windows".
Result<std::vector<WindowLayoutEntry>> get_window_layout();
// Errors: "CGGetActiveDisplayList failed with error {}".
Result<std::vector<DisplayInfo>> get_screen_displays();
// Errors: "Failed to get sources", "No displays found".
Result<PrimaryDisplaySize> get_primary_display_size();

}  // namespace quorvan::commands::sources

namespace quorvan::commands {
void register_sources_commands(core::CommandTable& table);
}  // namespace quorvan::commands

template <>
struct quorvan::json::Record<quorvan::commands::sources::CaptureSource> {
  using T = quorvan::commands::sources::CaptureSource;
  static constexpr std::string_view name = "CaptureSource";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("name", &T::name),
      required("thumbnail", &T::thumbnail),
      optional("appIcon", &T::app_icon),
      required("isScreen", &T::is_screen),
  };
};

template <>
struct quorvan::json::Record<quorvan::commands::sources::WindowLayoutEntry> {
  using T = quorvan::commands::sources::WindowLayoutEntry;
  static constexpr std::string_view name = "WindowLayoutEntry";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),       required("title", &T::title), required("appName", &T::app_name),
      required("x", &T::x),         required("y", &T::y),         required("width", &T::width),
      required("height", &T::height),
  };
};

template <>
struct quorvan::json::Record<quorvan::commands::sources::DisplayInfo> {
  using T = quorvan::commands::sources::DisplayInfo;
  static constexpr std::string_view name = "DisplayInfo";
  static constexpr auto fields = std::tuple{
      required("id", &T::id), required("x", &T::x), required("y", &T::y), required("width", &T::width),
      required("height", &T::height),
  };
};

template <>
struct quorvan::json::Record<quorvan::commands::sources::PrimaryDisplaySize> {
  using T = quorvan::commands::sources::PrimaryDisplaySize;
  static constexpr std::string_view name = "PrimaryDisplaySize";
  static constexpr auto fields = std::tuple{
      required("width", &T::width),
      required("height", &T::height),
      required("scale_factor", &T::scale_factor),
  };
};
