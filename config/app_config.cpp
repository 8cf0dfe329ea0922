#include "config/app_config.hpp"

#include <cmath>
#include <cstdlib>

namespace quorvan::config {

using namespace platform::shell;

std::vector<WindowSpec> configured_windows() {
  auto base = [](std::string label, double w, double h) {
    WindowSpec s;
    s.label = std::move(label);
    s.page = "index.html";
    s.width = w;
    s.height = h;
    s.center = false;
    s.resizable = false;
    s.maximizable = s.minimizable = s.closable = true;
    s.fullscreen = s.maximized = false;
    s.focus = false;
    s.focusable = true;
    s.visible = false;
    s.decorations = false;
    s.transparent = true;
    s.shadow = false;
    s.always_on_top = true;
    s.skip_taskbar = true;
    s.hidden_title = false;
    s.title_bar_style = TitleBarStyle::Visible;
    s.create = true;
    s.drag_drop = true;
    return s;
  };
  WindowSpec main = base("main", 1200, 160);
  main.title = "Quorvan";
  main.center = true;
  main.resizable = true;
  main.focus = true;
  main.always_on_top = false;
  main.skip_taskbar = false;
  main.hidden_title = true;
  main.title_bar_style = TitleBarStyle::Overlay;
  return {main, base("countdown", 400, 400), base("webcam-preview", 320, 260), base("recording-controls", 220, 80)};
}

AppConfiguration app_configuration() {
  AppConfiguration c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.windows = configured_windows();
  // Every page gets a policy: our own scripts only (no eval, nothing remote); media and pictures may
  // also come from local files ("asset:") and from data: and blob: addresses.
  c.security.csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' asset: data: blob:; media-src 'self' asset: data: blob:; font-src 'self' data:; "
      "connect-src 'self' asset:; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'";
  // No pattern: an asset address reaches only what the pages may (the program's places and the
  // files and folders the user picked in a dialog).
  c.security.asset_scope_allow = {};
  c.security.freeze_prototype = false;
  c.private_window_api = true;
  c.global_script_object = false;
  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:1420/";
  c.bundle_active = true;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns"};
  json::Object shell;
  shell["open"] = json::Value(true);
  c.plugins["shell"] = json::Value(std::move(shell));
  json::Object updater;
  // The release host is a placeholder until releases are published; the key's private half is kept
  // outside the repository by whoever signs releases.
  updater["endpoints"] = json::Value(json::Array{json::Value("https://releases.quorvan.invalid/latest.json")});
  updater["pubkey"] = json::Value(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjlFMjczN0NDMTBEQ0NERApSV1RkekEzQmZIUGlLZVZ3NGllV2w5"
      "OVllOFFKM1UxTHU3V1RzL3MwOW9XV0JrcE9CMEM4MGhPago=");
  c.plugins["updater"] = json::Value(std::move(updater));
  return c;
}

Icon default_window_icon() {
  // A red recording dot on a dark rounded square, drawn with soft edges.
  Icon icon;
  icon.width = icon.height = 32;
  icon.rgba.resize(32 * 32 * 4);
  auto clamp01 = [](double v) { return v < 0 ? 0.0 : (v > 1 ? 1.0 : v); };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      double px = x + 0.5, py = y + 0.5;
      // rounded square, corner radius 7, 1 px inset
      double qx = std::max(std::abs(px - 16) - 8.0, 0.0), qy = std::max(std::abs(py - 16) - 8.0, 0.0);
      double sq = std::sqrt(qx * qx + qy * qy) - 7.0;
      double square_a = clamp01(0.5 - sq);
      double dot = std::sqrt((px - 16) * (px - 16) + (py - 16) * (py - 16)) - 8.0;
      double dot_a = clamp01(0.5 - dot);
      double r = 0.13 * (1 - dot_a) + 0.90 * dot_a;
      double g = 0.14 * (1 - dot_a) + 0.22 * dot_a;
      double b = 0.17 * (1 - dot_a) + 0.24 * dot_a;
      std::size_t i = (static_cast<std::size_t>(y) * 32 + static_cast<std::size_t>(x)) * 4;
      icon.rgba[i] = static_cast<std::uint8_t>(std::lround(r * 255));
      icon.rgba[i + 1] = static_cast<std::uint8_t>(std::lround(g * 255));
      icon.rgba[i + 2] = static_cast<std::uint8_t>(std::lround(b * 255));
      icon.rgba[i + 3] = static_cast<std::uint8_t>(std::lround(square_a * 255));
    }
  }
  return icon;
}

ApplicationContext build_app_context(EmbeddedFiles assets) {
  ApplicationContext ctx;
  ctx.config = app_configuration();
  ctx.assets = std::move(assets);
  ctx.default_window_icon = default_window_icon();
  ctx.package.name = kProductName;
  auto v = parse_semver(kVersion);
  if (!v) std::abort();  // a constant of the program
  ctx.package.version = *v;
  ctx.package.authors = "dorn";
  ctx.package.description = "Screen recorder for macOS";
  ctx.package.package_name = "quorvan";
  ctx.authority = std::make_shared<AccessAuthority>(permission_catalogue(), command_access_table());
  return ctx;
}

}  // namespace quorvan::config
