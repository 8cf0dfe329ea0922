#pragma once
// What recording needs of the desktop, checked and requested: reading the screen, the camera, the
// microphone and listening to input (the accessibility permission), and the desktop's own settings
// for them.
//
// Linux asks no questions of the user for these: a request answers at once with what a check finds.
// Screen recording is granted when the display can be reached and its pixels read; the camera and the
// microphone when a device of the kind can be opened; accessibility when the input event source can be
// opened. On a Wayland session that means: screen recording when the screen-cast portal answers and
// the user accepted its dialog once (a restore token is kept), accessibility when input devices can be
// read (membership of the `input` group).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::core {
class CommandTable;
}

namespace quorvan::commands {
void register_permissions_commands(core::CommandTable& table);
}

namespace quorvan::commands::permissions {

Result<bool> check_permissions();
// Always true, at once; on a Wayland session whose screen-cast portal was never accepted it makes the
// portal show its dialog (the check counts the permission as granted once the user accepts).
Result<bool> request_permissions();
Result<bool> check_camera_permission();
Result<bool> request_camera_permission();
Result<bool> check_microphone_permission();
Result<bool> request_microphone_permission();
Result<bool> check_accessibility();
// Always true.
Result<bool> request_accessibility();

// The desktop settings page for a section ("camera", "microphone", "accessibility",
// "screen-recording"): the settings program and the argument that opens the page.
struct SettingsPage {
  std::string program;
  std::string argument;
  bool operator==(const SettingsPage&) const = default;
};
// None for any other text (compared exactly).
std::optional<SettingsPage> settings_page(std::string_view section);

// Starts a program with one argument and leaves it running; the start error "{message} (os error {})".
using ProgramLauncher = std::function<Result<void>(const std::string& program, const std::string& argument)>;
// The launcher open_system_settings uses (the system's own unless a test installed another); an empty
// function puts the system's own back.
void set_settings_launcher(ProgramLauncher launcher);

// Whether the desktop named by XDG_CURRENT_DESKTOP (a colon-separated list) is one that has no
// settings program of its own: the compositors set up through their configuration files (sway,
// Hyprland, river, Wayfire, labwc, niri and other wlroots ones).
bool desktop_without_settings(std::string_view current_desktop);

// Errors: "Unknown settings section: {}", "Failed to open System Settings: {}" (on a desktop without
// a settings program: "... this desktop has no settings program").
Result<void> open_system_settings(const std::string& section);

}  // namespace quorvan::commands::permissions
