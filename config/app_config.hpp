#pragma once
// The application's configuration, compiled in: identity, windows, security, plug-in settings, the
// updater's endpoint and public key, and the access table of the shell's plug-in commands.
// It configures the shell, so it sits above it; the identity it names is base/identity.hpp.
#include "base/identity.hpp"
#include "platform/shell/acl.hpp"
#include "platform/shell/context.hpp"

namespace quorvan::config {

using identity::kIdentifier;
using identity::kProductName;
using identity::kVersion;

// The four windows made at start, in this order: main, countdown, webcam-preview, recording-controls.
std::vector<platform::shell::WindowSpec> configured_windows();

// The plug-ins' published permissions, and the grants of this application against them.
platform::shell::PermissionCatalogue permission_catalogue();
platform::shell::CommandAccessTable command_access_table();

// 32 x 32 RGBA.
platform::shell::Icon default_window_icon();

platform::shell::AppConfiguration app_configuration();

// The whole context the shell takes at start; `assets` are the embedded page files.
platform::shell::ApplicationContext build_app_context(platform::shell::EmbeddedFiles assets);

}  // namespace quorvan::config
