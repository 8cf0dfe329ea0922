#include "commands/permissions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/command_table.hpp"
#include "platform/devices/devices.hpp"
#include "platform/input/input.hpp"
#include "platform/system/opener.hpp"
#include "platform/system/serial_queue.hpp"
#include "platform/system/thread_group.hpp"

namespace quorvan::commands::permissions {

namespace devices = quorvan::platform::devices;

namespace {

// A camera node that opens for reading and writing is one this user may record from. Opening the
// node alone neither streams nor takes the camera from a recording that already uses it.
bool camera_opens(const devices::Device& d) {
  if (d.backend == "v4l2") {
    const int fd = ::open(d.address.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  platform::system::SerialQueue queue("com.quorvan.permissions");
  auto session = devices::open_video_session(d, {0, 0, true, &queue, [](const platform::media::VideoFrame&) {}});
  return session.has_value();
}

bool microphone_opens(const devices::Device& d) {
  platform::system::SerialQueue queue("com.quorvan.permissions");
  auto session = devices::open_audio_session(d, {&queue, [](const platform::media::AudioSampleBuffer&) {}});
  return session.has_value();
}

template <class Opens>
bool any_opens(std::optional<devices::Device> preferred, const std::vector<devices::Device>& all, Opens opens) {
  if (preferred && opens(*preferred)) return true;
  for (const auto& d : all) {
    if (preferred && d.unique_id == preferred->unique_id && d.backend == preferred->backend) continue;
    if (opens(d)) return true;
  }
  return false;
}

std::mutex launcher_lock;
ProgramLauncher& launcher_cell() {
  static ProgramLauncher launcher;
  return launcher;
}

// The checks open devices and ask the sound server and the window server, on the main thread: they run
// on one lane and are waited for no longer than a main-thread command may.
Result<bool> within_main_wait(std::string_view key, std::string_view what, std::function<Result<bool>()> fn) {
  static auto* lane = new platform::system::Lane("permission-ask");  // kept for the process
  auto answered = lane->call<Result<bool>>(key, std::move(fn), platform::system::kMainThreadWait);
  if (!answered) {
    return fail(fmt::format("The {} did not answer within {} ms", what, platform::system::kMainThreadWait.count()));
  }
  return std::move(*answered);
}

ProgramLauncher current_launcher() {
  std::lock_guard<std::mutex> g(launcher_lock);
  if (launcher_cell()) return launcher_cell();
  return [](const std::string& program, const std::string& argument) {
    return platform::system::open_with_program(program, argument);
  };
}

}  // namespace

Result<bool> check_permissions() { return platform::input::screen_readable(); }

Result<bool> request_permissions() {
  platform::input::request_screen_readable();
  return true;
}

Result<bool> check_camera_permission() {
  return within_main_wait("camera", "camera", [] {
    return Result<bool>(any_opens(devices::system_default_camera(), devices::discover_cameras(), camera_opens));
  });
}

Result<bool> request_camera_permission() { return check_camera_permission(); }

Result<bool> check_microphone_permission() {
  return within_main_wait("microphone", "sound server", [] {
    return Result<bool>(
        any_opens(devices::system_default_microphone(), devices::discover_microphones(), microphone_opens));
  });
}

Result<bool> request_microphone_permission() { return check_microphone_permission(); }

Result<bool> check_accessibility() {
  return within_main_wait("input", "window server",
                          [] { return Result<bool>(platform::input::event_source_available()); });
}

Result<bool> request_accessibility() { return true; }

std::optional<SettingsPage> settings_page(std::string_view section) {
  // The desktop's settings program and its privacy and sharing pages.
  static constexpr std::string_view kProgram = "gnome-control-center";
  if (section == "camera") return SettingsPage{std::string(kProgram), "camera"};
  if (section == "microphone") return SettingsPage{std::string(kProgram), "microphone"};
  if (section == "accessibility") return SettingsPage{std::string(kProgram), "privacy"};
  if (section == "screen-recording") return SettingsPage{std::string(kProgram), "sharing"};
  return std::nullopt;
}

void set_settings_launcher(ProgramLauncher launcher) {
  std::lock_guard<std::mutex> g(launcher_lock);
  launcher_cell() = std::move(launcher);
}

bool desktop_without_settings(std::string_view current_desktop) {
  static constexpr std::string_view kWithout[] = {"sway", "hyprland", "river", "wayfire", "labwc", "niri", "wlroots"};
  std::size_t start = 0;
  while (start <= current_desktop.size()) {
    const std::size_t end = std::min(current_desktop.find(':', start), current_desktop.size());
    std::string name(current_desktop.substr(start, end - start));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto w : kWithout) {
      if (name == w) return true;
    }
    start = end + 1;
  }
  return false;
}

Result<void> open_system_settings(const std::string& section) {
  auto page = settings_page(section);
  if (!page) return fail(fmt::format("Unknown settings section: {}", section));
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop && desktop_without_settings(desktop)) {
    return fail("Failed to open System Settings: this desktop has no settings program");
  }
  // Started and left running; how it ends is never read.
  if (auto r = current_launcher()(page->program, page->argument); !r) {
    return fail(fmt::format("Failed to open System Settings: {}", r.error()));
  }
  return ok();
}

}  // namespace quorvan::commands::permissions

namespace quorvan::commands {

void register_permissions_commands(core::CommandTable& table) {
  using core::arg;
  using core::Runs;
  namespace p = permissions;
  table.add("check_permissions", Runs::Task, &p::check_permissions);
  table.add("request_permissions", Runs::Task, &p::request_permissions);
  table.add("check_camera_permission", Runs::Main, &p::check_camera_permission);
  table.add("request_camera_permission", Runs::Main, &p::request_camera_permission);
  table.add("check_microphone_permission", Runs::Main, &p::check_microphone_permission);
  table.add("request_microphone_permission", Runs::Main, &p::request_microphone_permission);
  table.add("check_accessibility", Runs::Main, &p::check_accessibility);
  table.add("request_accessibility", Runs::Main, &p::request_accessibility);
  table.add("open_system_settings", Runs::Main,
            [](std::string section) { return p::open_system_settings(section); }, arg<std::string>("section"));
}

}  // namespace quorvan::commands
