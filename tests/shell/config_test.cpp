// The compiled-in configuration: identity, windows and plug-in settings.
#include <gtest/gtest.h>

#include "config/app_config.hpp"

namespace {

using namespace quorvan::platform::shell;

TEST(Configuration, IdentityAndPackage) {
  auto ctx = quorvan::config::build_app_context({});
  EXPECT_EQ(ctx.config.product_name, "Quorvan");
  EXPECT_EQ(ctx.config.version, "0.1.5");
  EXPECT_EQ(ctx.config.identifier, "com.dorn.quorvan");
  EXPECT_EQ(ctx.package.name, "Quorvan");
  EXPECT_EQ(ctx.package.package_name, "quorvan");
  auto v = parse_semver(ctx.config.version);
  ASSERT_TRUE(v);
  EXPECT_EQ(compare_semver(ctx.package.version, *v), 0);
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 4096u);
  ASSERT_NE(ctx.authority, nullptr);
  // Every page gets a policy that admits no eval and no remote script.
  EXPECT_NE(ctx.config.security.csp.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(ctx.config.security.csp.find("unsafe-eval"), std::string::npos);
  // Asset addresses admit no path by pattern: only the program's places and the user's picks.
  EXPECT_TRUE(ctx.config.security.asset_scope_allow.empty());
}

TEST(Configuration, PluginSettings) {
  auto c = quorvan::config::app_configuration();
  ASSERT_EQ(c.plugins.size(), 2u);
  ASSERT_TRUE(c.plugins.count("shell"));
  ASSERT_TRUE(c.plugins.count("updater"));
  EXPECT_EQ(*c.plugins.at("shell").find("open"), quorvan::json::Value(true));
  const auto* endpoints = c.plugins.at("updater").find("endpoints");
  ASSERT_TRUE(endpoints && endpoints->is_array());
  ASSERT_EQ(endpoints->as_array().size(), 1u);
  const std::string& url = endpoints->as_array()[0].as_string();
  EXPECT_TRUE(url.starts_with("https://"));
  EXPECT_TRUE(url.ends_with("/latest.json"));
  const auto* key = c.plugins.at("updater").find("pubkey");
  ASSERT_TRUE(key && key->is_string());
  EXPECT_EQ(key->as_string().size(), 152u);
}

struct WindowCase {
  std::string label;
  double width, height;
  bool center, resizable, focus, always_on_top, skip_taskbar, hidden_title;
  TitleBarStyle style;
};
class ConfiguredWindows : public ::testing::TestWithParam<std::pair<std::size_t, WindowCase>> {};
TEST_P(ConfiguredWindows, Attributes) {
  auto [index, e] = GetParam();
  auto windows = quorvan::config::configured_windows();
  ASSERT_EQ(windows.size(), 4u);
  const WindowSpec& w = windows.at(index);
  EXPECT_EQ(w.label, e.label);
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.width, e.width);
  EXPECT_EQ(w.height, e.height);
  EXPECT_EQ(w.center, e.center);
  EXPECT_EQ(w.resizable, e.resizable);
  EXPECT_EQ(w.focus, e.focus);
  EXPECT_EQ(w.always_on_top, e.always_on_top);
  EXPECT_EQ(w.skip_taskbar, e.skip_taskbar);
  EXPECT_EQ(w.hidden_title, e.hidden_title);
  EXPECT_EQ(w.title_bar_style, e.style);
  // Shared by all four.
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.shadow);
  EXPECT_TRUE(w.create);
  EXPECT_TRUE(w.focusable);
  EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.x || w.y || w.min_width || w.max_width);
}
INSTANTIATE_TEST_SUITE_P(
    Four, ConfiguredWindows,
    ::testing::Values(
        std::pair{0u, WindowCase{"main", 1200, 160, true, true, true, false, false, true, TitleBarStyle::Overlay}},
        std::pair{1u, WindowCase{"countdown", 400, 400, false, false, false, true, true, false, TitleBarStyle::Visible}},
        std::pair{2u, WindowCase{"webcam-preview", 320, 260, false, false, false, true, true, false, TitleBarStyle::Visible}},
        std::pair{3u, WindowCase{"recording-controls", 220, 80, false, false, false, true, true, false, TitleBarStyle::Visible}}));

TEST(Configuration, MainIsTitledQuorvan) {
  auto windows = quorvan::config::configured_windows();
  EXPECT_EQ(windows[0].title, "Quorvan");
}

}  // namespace
