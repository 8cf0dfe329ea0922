// The permission checks on a Wayland session: screen recording is granted when the screen-cast
// portal answers and the user accepted its dialog once (a restore token is kept in the settings
// folder) or accepts it when asked; accessibility when input devices can be read. The backends are picked once per process,
// so this program has one test, which points the process at the session before anything asks.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/command_table.hpp"
#include "commands/permissions.hpp"
#include "base/json/value.hpp"
#include "platform/input/evdev.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/wayland_session.hpp"

namespace fs = std::filesystem;
namespace perm = quorvan::commands::permissions;
using quorvan::testing::ScopedEnv;
using quorvan::testing::WaylandSession;

namespace {

std::string answer(quorvan::core::CommandTable& table, std::string_view name) {
  quorvan::core::States states;
  auto payload = quorvan::json::parse("{}");
  auto a = table.find(name)->invoke(quorvan::core::Payload{*payload}, states);
  return a ? *a : "error: " + a.error();
}

TEST(WaylandPermissions, ScreenRecordingNeedsThePortalAndAKeptToken) {
  WaylandSession session;
  if (!session.start()) {
    if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
    FAIL() << session.error();
  }
  session.export_environment();
  const fs::path config = quorvan::testing::make_temp_dir("wayland-perm-config");
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", config.string());
  quorvan::core::CommandTable table;
  quorvan::commands::register_permissions_commands(table);

  const fs::path folder = config / "quorvan";
  const fs::path token = folder / "screencast-monitor.token";
  fs::create_directories(folder);
  struct Row {
    const char* what;
    std::function<void()> arrange;
    const char* granted;
  };
  const std::vector<Row> rows = {
      {"no token yet: the user has not accepted", [] {}, "false"},
      {"a token the portal gave", [&] { std::ofstream(token) << "8f0c1b6e-3c4d-4c1e-9a43-7e5b2f1d0a99\n"; }, "true"},
      {"an empty token file", [&] { std::ofstream(token, std::ios::trunc); }, "false"},
      {"a token with a NUL byte and blanks is not one the portal makes",
       [&] { std::ofstream(token, std::ios::binary | std::ios::trunc) << std::string("ab\0 cd", 6); }, "false"},
      {"a link in the token's place is not followed",
       [&] {
         fs::remove(token);
         std::ofstream(folder / "elsewhere") << "8f0c1b6e";
         fs::create_symlink(folder / "elsewhere", token);
       },
       "false"},
      {"a folder in the token's place", [&] {
         fs::remove(token);
         fs::create_directory(token);
       },
       "false"},
      {"the window source's token counts too", [&] {
         fs::remove(token);
         std::ofstream(folder / "screencast-window.token") << "restore-7";
       },
       "true"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.arrange();
    EXPECT_EQ(answer(table, "check_permissions"), r.granted);
  }

  // Never accepted: the request answers at once and makes the portal ask; this session's portal
  // picks the output without asking, so the answer comes, its token is kept, and the check agrees.
  fs::remove_all(folder);
  EXPECT_EQ(answer(table, "check_permissions"), "false");
  EXPECT_EQ(answer(table, "request_permissions"), "true");
  EXPECT_EQ(answer(table, "request_permissions"), "true");  // one question at a time
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(token) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(token)) << "the portal's answer left no restore token";
  EXPECT_EQ(fs::status(token).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_EQ(answer(table, "check_permissions"), "true");
  // Accepted once: asking again shows nothing and changes nothing.
  const auto kept = fs::last_write_time(token);
  EXPECT_EQ(answer(table, "request_permissions"), "true");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fs::last_write_time(token), kept);

  // Accessibility: the input devices this user may read.
  EXPECT_EQ(answer(table, "check_accessibility"),
            quorvan::platform::input::wayland::readable_devices().empty() ? "false" : "true");

  // Without the portal a kept token grants nothing.
  session.stop();
  WaylandSession bare;
  quorvan::testing::WaylandSessionOptions options;
  options.portal = false;
  ASSERT_TRUE(bare.start(options)) << bare.error();
  bare.export_environment();
  EXPECT_EQ(answer(table, "check_permissions"), "false");
  fs::remove_all(config);
}

TEST(WaylandPermissions, DesktopsWithoutASettingsProgramSaySoInsteadOfStartingAnother) {
  struct Row {
    const char* desktop;
    bool without;
  };
  const Row rows[] = {{"sway", true},    {"Hyprland", true}, {"river", true},  {"wlroots:sway", true},
                      {"GNOME", false},  {"ubuntu:GNOME", false}, {"KDE", false}, {"", false},
                      {"swayfx", false}, {"X-Cinnamon", false}};
  for (const auto& r : rows) EXPECT_EQ(perm::desktop_without_settings(r.desktop), r.without) << r.desktop;

  std::vector<std::string> started;
  perm::set_settings_launcher([&](const std::string& program, const std::string&) -> quorvan::Result<void> {
    started.push_back(program);
    return quorvan::ok();
  });
  ScopedEnv env;
  env.set("XDG_CURRENT_DESKTOP", "sway");
  auto r = perm::open_system_settings("screen-recording");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open System Settings: this desktop has no settings program");
  EXPECT_TRUE(started.empty());
  // An unknown section is still named as such first.
  EXPECT_EQ(perm::open_system_settings("Camera").error(), "Unknown settings section: Camera");
  env.set("XDG_CURRENT_DESKTOP", "GNOME");
  EXPECT_TRUE(perm::open_system_settings("screen-recording"));
  EXPECT_EQ(started, std::vector<std::string>{"gnome-control-center"});
  perm::set_settings_launcher({});
}

}  // namespace
