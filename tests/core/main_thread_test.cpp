// What a command on the main thread may wait for. Every command the table runs on the main thread
// (read from quorvan-invoke --describe) is listed here with what it waits on and the bound it keeps;
// each answers within 2 s (or fails with its error), and with a window server that answers nobody
// (another client holds a server grab) the ones that ask it fail within that time, saying so.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/child.hpp"
#include "core/command_list.hpp"
#include "display/x_server.hpp"
#include "support/env.hpp"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Waits {
  Memory,       // state of the process only (short locks)
  LocalFiles,   // the local disk: settings, resources, project files
  Started,      // starts a program and leaves it; nothing is waited for
  DisplayLane,  // the window server, on the display lane: kMainThreadWait
  CursorLane,   // the window server, on the cursor lane: kMainThreadWait
  DeviceLane,   // cameras and the sound server, on the device lane: kMainThreadWait
  CheckLane,    // devices, the sound server or the window server, on the permission lane: kMainThreadWait
  Bus,          // the Secret Service over the session bus: kMainThreadWait in all
  Helper,       // a helper program (xclip, wl-copy), killed at kMainThreadWait
};

struct Bound {
  Waits waits;
  std::string args;  // for the run below ("{DIR}" is a folder of the test's own)
};

// Every main-thread command and the bound it keeps.
const std::map<std::string_view, Bound>& bounds() {
  static const std::map<std::string_view, Bound> table = {
      {"apply_project_wallpaper", {Waits::LocalFiles, R"({"projectPath":"{DIR}/p","wallpaperName":"none.jpg"})"}},
      {"check_accessibility", {Waits::CheckLane, "{}"}},
      {"check_camera_permission", {Waits::CheckLane, "{}"}},
      {"check_microphone_permission", {Waits::CheckLane, "{}"}},
      {"copy_file_to_clipboard", {Waits::Helper, R"({"path":"{DIR}/f.txt"})"}},
      {"get_cameras", {Waits::DeviceLane, "{}"}},
      {"get_cursor_position", {Waits::CursorLane, "{}"}},
      {"get_cursors_dir", {Waits::LocalFiles, "{}"}},
      {"get_eula_path", {Waits::LocalFiles, "{}"}},
      {"get_license_path", {Waits::LocalFiles, "{}"}},
      {"get_mic_level", {Waits::Memory, "{}"}},
      {"get_microphones", {Waits::DeviceLane, "{}"}},
      {"get_primary_display_size", {Waits::DisplayLane, "{}"}},
      {"get_projects_disk_space", {Waits::LocalFiles, "{}"}},
      {"get_recording_elapsed_time", {Waits::Memory, "{}"}},
      {"get_screen_displays", {Waits::DisplayLane, "{}"}},
      {"get_settings", {Waits::LocalFiles, "{}"}},
      {"get_webcam_preview_frame", {Waits::Memory, "{}"}},
      {"get_window_layout", {Waits::DisplayLane, "{}"}},
      {"is_multi_track_recording", {Waits::Memory, "{}"}},
      {"is_webcam_preview_active", {Waits::Memory, "{}"}},
      {"list_device_frames", {Waits::LocalFiles, "{}"}},
      {"list_wallpapers", {Waits::LocalFiles, "{}"}},
      // An unknown section: the run must not open a settings program on the test's desktop.
      {"open_system_settings", {Waits::Started, R"({"section":"nowhere"})"}},
      {"pause_multi_track_recording", {Waits::Memory, "{}"}},
      {"quorvan_account", {Waits::LocalFiles, "{}"}},
      {"quorvan_login_cancel", {Waits::Memory, "{}"}},
      {"quorvan_logout", {Waits::Bus, "{}"}},
      {"request_accessibility", {Waits::Memory, "{}"}},
      {"request_camera_permission", {Waits::CheckLane, "{}"}},
      {"request_microphone_permission", {Waits::CheckLane, "{}"}},
      {"resolve_project_path", {Waits::LocalFiles, R"({"projectPath":"{DIR}/p","relativePath":"a.json"})"}},
      {"resume_multi_track_recording", {Waits::Memory, "{}"}},
      {"set_recordings_dir", {Waits::LocalFiles, R"({"path":"{DIR}/recordings"})"}},
      {"start_mic_level_monitor", {Waits::DeviceLane, "{}"}},
      {"start_webcam_preview", {Waits::DeviceLane, "{}"}},
      {"stop_mic_level_monitor", {Waits::DeviceLane, "{}"}},
      {"stop_webcam_preview", {Waits::DeviceLane, "{}"}},
  };
  return table;
}

std::string with_dir(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find("{DIR}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

TEST(MainThread, EveryCommandOnTheMainThreadHasItsBound) {
  std::set<std::string_view> main;
  for (const auto& c : kCommands)
    if (c.runs == Runs::Main) main.insert(c.name);
  std::set<std::string_view> listed;
  for (const auto& [name, bound] : bounds()) listed.insert(name);
  EXPECT_EQ(main, listed) << "a main-thread command without a bound here, or a bound of one that is gone";
}

// A folder, a home and a configuration of the test's own for the runs.
class Runs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvan-main-thread-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "p");
    std::ofstream(dir_ / "f.txt") << "x";
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home" / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "home" / ".local" / "share").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The answer's line and how long the whole run took (the tool's start and end included).
  std::pair<ChildRun, std::chrono::milliseconds> run(std::string_view name, const std::string& args) {
    const auto before = std::chrono::steady_clock::now();
    ChildRun r = run_child({QUORVAN_INVOKE, std::string(name), with_dir(args, dir_.string())}, {}, 20s);
    return {r, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before)};
  }
  fs::path dir_;
};

TEST_F(Runs, EveryMainThreadCommandAnswersWithinTwoSeconds) {
  X_TEST_SETUP();
  // The tool's own start and end (measured on a command that waits for nothing) are not the command's.
  const auto tool = run("is_multi_track_recording", "{}").second;
  for (const auto& [name, bound] : bounds()) {
    SCOPED_TRACE(std::string(name));
    auto [r, took] = run(name, bound.args);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(took - tool, 2s) << r.out << r.err;
    EXPECT_FALSE(r.out.empty());  // an answer or an error line
  }
}

// Holds a server grab: until it goes, the server answers no other client.
class ServerGrab {
 public:
  ServerGrab() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_grab_server(c_);
    // A round trip of our own: the grab is in place once it has come back.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    held_ = true;
  }
  ~ServerGrab() {
    if (held_) xcb_ungrab_server(c_);
    xcb_flush(c_);
    xcb_disconnect(c_);
  }
  bool held() const { return held_; }

 private:
  xcb_connection_t* c_ = nullptr;
  bool held_ = false;
};

TEST_F(Runs, AWindowServerThatAnswersNobodyCostsTheMainThreadLessThanTwoSeconds) {
  X_TEST_SETUP();  // a private server: the grab stops nobody else's tests
  const std::string silent = "The window server did not answer within 1500 ms";
  struct Case {
    std::string_view name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"get_window_layout", silent},
      {"get_screen_displays", silent},
      {"get_cursor_position", silent},
      {"check_accessibility", silent},
      {"get_primary_display_size", "No displays found"},
  };
  const auto tool = run("is_multi_track_recording", "{}").second;
  ServerGrab grab;
  ASSERT_TRUE(grab.held());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto [r, took] = run(c.name, bounds().at(c.name).args);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.answer + "\n");
    // The answer comes at the limit; the tool then ends what still waits after a short grace (500 ms);
    // what it does past them (its end) takes longer in a slower run.
    EXPECT_LT(took - tool, 2000ms + scaled(500ms));
  }
}

}  // namespace
}  // namespace quorvan::testing
