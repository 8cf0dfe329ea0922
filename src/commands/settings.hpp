#pragma once
// Settings and the projects directory.
//
// The settings live in "settings.json" in the folder "quorvan" of the user's configuration folder
// (XDG_CONFIG_HOME when absolute, else $HOME/.config; with HOME unset, "quorvan/settings.json" in the
// temporary directory). The file is read anew on every use; nothing is cached. Reading never fails:
// a missing file gives the defaults silently, a broken one gives them with a warning. Only
// set_recordings_dir writes the file, atomically (temporary file, sync, rename, folder sync).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <memory>
#include <tuple>

#include <spdlog/logger.h>

#include "base/json/record.hpp"
#include "base/result.hpp"


namespace quorvan::core {
class CommandTable;
}

namespace quorvan::commands {
void register_settings_commands(core::CommandTable& table);
}

namespace quorvan::commands::settings {

struct AppSettings {
  std::string recordings_dir;  // the projects directory, as path bytes
  bool operator==(const AppSettings&) const = default;
};

struct DiskSpaceInfo {
  std::uint64_t available_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const DiskSpaceInfo&) const = default;
};

// ---- library operations ----

// Path of settings.json; touches nothing.
std::filesystem::path settings_path();

// The record used whenever no valid settings file exists: "Quorvan" in the user's videos folder,
// or "quorvan_projects" in the temporary directory when HOME is unset.
AppSettings default_settings();

// The settings file's record, or the defaults. Never fails.
AppSettings load_settings();

// The projects directory (from the settings), created with its parents when nothing exists there;
// a failed creation is ignored. Never fails.
std::filesystem::path get_projects_dir();

// Free and total bytes of the projects directory's volume (statvfs: f_frsize * f_bavail / f_blocks).
// Errors: "Invalid projects path: {}", "Failed to query disk space (statvfs)".
Result<DiskSpaceInfo> get_projects_disk_space();

// ---- command bodies (main thread) ----

// Error: "path contains invalid UTF-8 characters" when the stored or default path is not UTF-8.
Result<AppSettings> get_settings();

// Creates `path` (with parents), checks it is a directory, stores it as recordingsDir.
// Errors: "Recordings directory cannot be empty", "Recordings directory must be an absolute path: {}",
// "Cannot use {}: {}", "{} is not a directory",
// "Failed to create settings dir {}: {}", "Failed to serialize settings: {}", "Failed to write {}: {}".
Result<AppSettings> set_recordings_dir(std::string path);

// `relative_path` joined onto `project_path` by the ordinary path rules; no file-system access.
Result<std::string> resolve_project_path(std::string project_path, std::string relative_path);

}  // namespace quorvan::commands::settings

template <>
struct quorvan::json::Record<quorvan::commands::settings::AppSettings> {
  using T = quorvan::commands::settings::AppSettings;
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields = std::tuple{required("recordingsDir", &T::recordings_dir)};
};

template <>
struct quorvan::json::Record<quorvan::commands::settings::DiskSpaceInfo> {
  using T = quorvan::commands::settings::DiskSpaceInfo;
  static constexpr std::string_view name = "DiskSpaceInfo";
  static constexpr auto fields = std::tuple{
      required("availableBytes", &T::available_bytes),
      required("totalBytes", &T::total_bytes),
  };
};
