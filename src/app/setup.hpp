#pragma once
// The setup step, run once on the main thread when the loop is ready and the configured windows exist:
// the menu bar, the tray (whose two recording items become the state TrayRecordingItems), the logger,
// the removal of unfinished merges, and bringing the application to the front.
#include <string_view>

#include "core/command_table.hpp"
#include "base/result.hpp"
#include "platform/shell/shell.hpp"

namespace quorvan::app {

Result<void> app_setup(platform::shell::App& app, core::States& states);

// The menu bar's and the tray's handlers.
void on_app_menu_event(platform::shell::App& app, const core::States& states, std::string_view item_id);
void on_tray_menu_event(platform::shell::App& app, std::string_view item_id);
// The single-instance plug-in's callback: a second launch brings the main window to the front.
void on_second_instance(platform::shell::App& app, std::vector<std::string> args, std::string cwd);

// The menu bar and the tray's items, as built by the setup step.
std::vector<platform::shell::SubmenuSpec> app_menu_bar();
std::vector<platform::shell::MenuItemSpec> tray_menu_items();

// One process-wide logging set-up: every module's logger writes to standard error, at the level that
// QUORVAN_LOG gives it ("level" for all, or "module=level", the longest matching module wins; errors
// only when unset); QUORVAN_LOG_STYLE "always" or "never" chooses colours (else: when a terminal).
void init_logger();

}  // namespace quorvan::app
