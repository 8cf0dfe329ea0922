// The permission commands through the command table: granted under the test setup (a private X
// server, the test's sound server, the simulated camera), refused when the display or the device is
// absent; the settings pages through a replaceable launcher and through the real one.
#include "commands/permissions.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_table.hpp"
#include "input/x_input.hpp"
#include "base/json/value.hpp"
#include "platform/devices/devices.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = quorvan::json;
namespace perm = quorvan::commands::permissions;
using quorvan::core::Answer;
using quorvan::testing::ScopedEnv;
using quorvan::testing::wait_until;

namespace {

class Permissions : public ::testing::Test {
 protected:
  void SetUp() override { quorvan::commands::register_permissions_commands(table_); }
  void TearDown() override { perm::set_settings_launcher({}); }

  Answer call(std::string_view name, std::string_view args = "{}") {
    const auto* def = table_.find(name);
    if (!def) return quorvan::fail("no command " + std::string(name));
    auto payload = json::parse(args);
    if (!payload) return quorvan::fail("bad test arguments");
    return def->invoke(quorvan::core::Payload{*payload}, states_);
  }
  std::string answer(std::string_view name, std::string_view args = "{}") {
    auto a = call(name, args);
    return a ? *a : "error: " + a.error();
  }

  quorvan::core::CommandTable table_;
  quorvan::core::States states_;
};

fs::path temp_dir(const std::string& tag) { return quorvan::testing::make_temp_dir(tag); }

TEST_F(Permissions, ScreenRecordingAndAccessibilityNeedAReachableDisplay) {
  X_TEST_SETUP();
  struct Row {
    const char* display;  // "ours", "dead" or "none"
    const char* granted;
  };
  for (const Row& r : {Row{"ours", "true"}, Row{"dead", "false"}, Row{"none", "false"}}) {
    SCOPED_TRACE(r.display);
    ScopedEnv env;
    if (std::string_view(r.display) == "dead") env.set("DISPLAY", quorvan::testing::dead_display());
    if (std::string_view(r.display) == "none") env.unset("DISPLAY");
    EXPECT_EQ(answer("check_permissions"), r.granted);
    EXPECT_EQ(answer("check_accessibility"), r.granted);
    // Requests only ask; they answer true whatever the checks find.
    EXPECT_EQ(answer("request_permissions"), "true");
    EXPECT_EQ(answer("request_accessibility"), "true");
  }
}

TEST_F(Permissions, TheCameraIsGrantedWhenACameraOpens) {
  ScopedEnv env;
  env.set("QUORVAN_SIMULATED_CAMERA", "1");
  EXPECT_EQ(answer("check_camera_permission"), "true");
  EXPECT_EQ(answer("request_camera_permission"), "true");
  env.unset("QUORVAN_SIMULATED_CAMERA");
  if (!quorvan::platform::devices::discover_cameras().empty()) GTEST_SKIP() << "this machine has a camera";
  EXPECT_EQ(answer("check_camera_permission"), "false");
  EXPECT_EQ(answer("request_camera_permission"), "false");
}

TEST_F(Permissions, TheMicrophoneIsGrantedWhenTheSoundServerOpensOne) {
  {
    ScopedEnv env;
    env.set("PULSE_SERVER", "unix:" + (temp_dir("nopulse") / "native").string());
    EXPECT_EQ(answer("check_microphone_permission"), "false");
    EXPECT_EQ(answer("request_microphone_permission"), "false");
  }
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server offered (PULSE_SERVER is not set)";
  EXPECT_EQ(answer("check_microphone_permission"), "true");
  EXPECT_EQ(answer("request_microphone_permission"), "true");
}

TEST_F(Permissions, EachSectionOpensItsSettingsPageAndOtherTextsAreUnknown) {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> started;
  std::optional<std::string> launch_error;
  perm::set_settings_launcher([&](const std::string& program, const std::string& argument) -> quorvan::Result<void> {
    std::lock_guard<std::mutex> g(m);
    started.emplace_back(program, argument);
    if (launch_error) return quorvan::fail(*launch_error);
    return quorvan::ok();
  });
  struct Row {
    std::string section;
    std::string page;  // empty: unknown section
  };
  const std::vector<Row> rows = {
      {"camera", "camera"},
      {"microphone", "microphone"},
      {"accessibility", "privacy"},
      {"screen-recording", "sharing"},
      {"Camera", ""},
      {"screen_recording", ""},
      {"Privacy_Camera", ""},
      {" camera", ""},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.section);
    started.clear();
    const std::string got = answer("open_system_settings", fmt::format(R"({{"section":{}}})", json::quote(r.section)));
    if (r.page.empty()) {
      EXPECT_EQ(got, "error: Unknown settings section: " + r.section);
      EXPECT_TRUE(started.empty());
    } else {
      EXPECT_EQ(got, "null");
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0], std::make_pair(std::string("gnome-control-center"), r.page));
    }
  }
  launch_error = "No such file or directory (os error 2)";
  EXPECT_EQ(answer("open_system_settings", R"({"section":"microphone"})"),
            "error: Failed to open System Settings: No such file or directory (os error 2)");

  // The section is a required text.
  EXPECT_EQ(answer("open_system_settings", "{}"),
            "error: invalid args `section` for command `open_system_settings`: command open_system_settings missing "
            "required key section");
  EXPECT_EQ(answer("open_system_settings", R"({"section":3})"),
            "error: invalid args `section` for command `open_system_settings`: invalid type: integer `3`, expected a "
            "string");
}

TEST_F(Permissions, TheSystemLauncherStartsTheSettingsProgramFromPathOrSaysWhyNot) {
  const fs::path bin = temp_dir("settings-bin");
  const fs::path out = bin / "opened.txt";
  {
    std::ofstream script(bin / "gnome-control-center");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << ".tmp' && mv '" << out.string() << ".tmp' '"
           << out.string() << "'\n";
  }
  ::chmod((bin / "gnome-control-center").c_str(), 0755);
  ScopedEnv env;
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(answer("open_system_settings", R"({"section":"screen-recording"})"), "null");
  ASSERT_TRUE(wait_until([&] { return fs::exists(out); }));
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "sharing");

  // A desktop without the program: the start fails and the command says so.
  const fs::path empty = temp_dir("settings-none");
  env.set("PATH", empty.string());
  EXPECT_EQ(answer("open_system_settings", R"({"section":"camera"})"),
            "error: Failed to open System Settings: No such file or directory (os error 2)");
  fs::remove_all(bin);
  fs::remove_all(empty);
}

}  // namespace
