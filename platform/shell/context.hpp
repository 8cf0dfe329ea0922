#pragma once
// What the application hands its shell once, at start: the configuration (identity, windows, security,
// plug-in settings), the package description, the default window icon, the embedded page files and the
// access authority for the plug-in commands. Plain data: nothing here touches the toolkit.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "platform/shell/acl.hpp"

namespace quorvan::platform::shell {

enum class TitleBarStyle { Visible, Transparent, Overlay };

// One window the shell creates at start (or the page creates at run time).
struct WindowSpec {
  std::string label;
  std::string title;          // empty: the shell's default title
  std::string page = "index.html";
  double width = 800, height = 600;  // logical pixels, inner size
  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool prevent_overflow = false;
  bool center = false;
  bool resizable = true;
  bool maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool focus = true;      // takes the keyboard focus when shown the first time
  bool focusable = true;  // can take it at all
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  // Transparent on a screen without a compositing manager (where its clear parts would be black): a
  // still of the desktop beneath, taken as the window is made, is painted under the page instead.
  bool desktop_still = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool hidden_title = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool create = true;     // made when the application starts
  bool drag_drop = true;  // files dropped on the window are handled by the window layer
};

struct SecuritySettings {
  // Sent as the Content-Security-Policy header with every page of the app scheme.
  std::string csp;
  // Paths the "asset" scheme may serve (glob patterns, "**" crossing folders); deny wins.
  std::vector<std::string> asset_scope_allow;
  std::vector<std::string> asset_scope_deny;
  bool freeze_prototype = false;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  SecuritySettings security;
  bool private_window_api = true;
  bool global_script_object = false;
  std::string frontend_dist;
  std::string dev_url;
  bool bundle_active = true;
  std::vector<std::string> bundle_icons;
  // Plug-in name -> its settings object ("shell", "updater").
  std::map<std::string, json::Value, std::less<>> plugins;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  auto operator<=>(const SemVer&) const = default;
};
// "1.2.3", optionally with "-pre" and "+build"; none for anything else.
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence order of semantic versions (build metadata ignored; a pre-release sorts before its release).
int compare_semver(const SemVer& a, const SemVer& b);

struct PackageDescription {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct EmbeddedFile {
  std::string_view path;  // relative, "index.html", "src/main.js"
  std::span<const std::uint8_t> data;
};

struct EmbeddedFiles {
  std::vector<EmbeddedFile> files;
  const EmbeddedFile* find(std::string_view path) const {
    for (const auto& f : files)
      if (f.path == path) return &f;
    return nullptr;
  }
};

struct ApplicationContext {
  AppConfiguration config;
  EmbeddedFiles assets;
  std::optional<Icon> default_window_icon;
  PackageDescription package;
  std::shared_ptr<const AccessAuthority> authority;
};

}  // namespace quorvan::platform::shell
