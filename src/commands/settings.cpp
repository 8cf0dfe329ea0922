#include "commands/settings.hpp"
#include "commands/shared.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/command_table.hpp"
#include "base/json/record.hpp"
#include "platform/system/atomic_file.hpp"
#include "platform/system/log.hpp"
#include "platform/system/utf8.hpp"
#include "platform/system/user_dirs.hpp"

namespace quorvan::commands::settings {

namespace fs = std::filesystem;
namespace sys = quorvan::platform::system;
using shared::create_dir_all;
using shared::has_nul;
using shared::is_valid_utf8;
using shared::library_logger;
using shared::os_error;
using shared::path_text;
using shared::read_file_bytes;

namespace {

std::shared_ptr<spdlog::logger> log() { return library_logger("settings"); }

std::string settings_text(const AppSettings& s) { return json::to_pretty(s); }

// The target always holds either its old or its new whole content.
std::error_code write_atomically(const fs::path& target, std::string_view bytes) {
  if (has_nul(target)) return std::make_error_code(std::errc::invalid_argument);
  auto written = sys::write_file_atomically(target, bytes, 0666);
  if (!written) return {written.error().error, std::generic_category()};
  return {};
}

}  // namespace

// ---- library operations ----

fs::path settings_path() {
  if (auto cfg = sys::config_dir()) return *cfg / "quorvan" / "settings.json";
  return sys::temp_dir() / "quorvan" / "settings.json";
}

AppSettings default_settings() {
  if (auto videos = sys::videos_dir()) return {(*videos / "Quorvan").native()};
  return {(sys::temp_dir() / "quorvan_projects").native()};
}

AppSettings load_settings() {
  const fs::path path = settings_path();
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    if (bytes.error().value() != ENOENT) {
      log()->warn("[Settings] Ignoring unreadable settings file {}: {}; using the defaults", path_text(path),
                  os_error(bytes.error()));
    }
    return default_settings();
  }
  if (!is_valid_utf8(*bytes)) {
    log()->warn("[Settings] Ignoring settings file {}: stream did not contain valid UTF-8; using the defaults",
                path_text(path));
    return default_settings();
  }
  auto parsed = json::from_text<AppSettings>(*bytes);
  if (!parsed) {
    log()->warn("[Settings] Ignoring broken settings file {}: {}; using the defaults", path_text(path),
                parsed.error());
    return default_settings();
  }
  return std::move(*parsed);
}

fs::path get_projects_dir() {
  const fs::path dir = load_settings().recordings_dir;
  struct stat st{};
  if (!has_nul(dir) && ::stat(dir.c_str(), &st) == 0) return dir;
  (void)create_dir_all(dir);  // a failure shows when the directory is used
  return dir;
}

Result<DiskSpaceInfo> get_projects_disk_space() {
  const std::string text = path_text(get_projects_dir());
  if (const auto nul = text.find('\0'); nul != std::string::npos) {
    return fail(fmt::format("Invalid projects path: {}",
                            fmt::format("nul byte found in provided data at position: {}", nul)));
  }
  struct statvfs st{};
  if (::statvfs(text.c_str(), &st) != 0) return fail("Failed to query disk space (statvfs)");
  const auto frsize = static_cast<std::uint64_t>(st.f_frsize);
  return DiskSpaceInfo{frsize * static_cast<std::uint64_t>(st.f_bavail),
                       frsize * static_cast<std::uint64_t>(st.f_blocks)};
}

// ---- command bodies ----

Result<AppSettings> get_settings() {
  AppSettings s = load_settings();
  if (!is_valid_utf8(s.recordings_dir)) return fail("path contains invalid UTF-8 characters");
  return s;
}

Result<AppSettings> set_recordings_dir(std::string path) {
  if (path.empty()) return fail("Recordings directory cannot be empty");
  const fs::path dir = path;
  // A relative path would name a folder in whatever folder the process runs in ("-y" made ./-y).
  if (!dir.is_absolute()) return fail(fmt::format("Recordings directory must be an absolute path: {}", path_text(dir)));
  if (auto ec = create_dir_all(dir)) return fail(fmt::format("Cannot use {}: {}", path_text(dir), os_error(ec)));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(fmt::format("{} is not a directory", path_text(dir)));
  }
  AppSettings settings = load_settings();
  settings.recordings_dir = path;
  const fs::path file = settings_path();
  if (file.has_parent_path()) {
    if (auto ec = create_dir_all(file.parent_path())) {
      return fail(fmt::format("Failed to create settings dir {}: {}", path_text(file.parent_path()), os_error(ec)));
    }
  }
  if (!is_valid_utf8(settings.recordings_dir)) {
    return fail("Failed to serialize settings: path contains invalid UTF-8 characters");
  }
  const std::string text = settings_text(settings);
  if (auto ec = write_atomically(file, text)) {
    return fail(fmt::format("Failed to write {}: {}", path_text(file), os_error(ec)));
  }
  return settings;
}

Result<std::string> resolve_project_path(std::string project_path, std::string relative_path) {
  return path_text(fs::path(project_path) / fs::path(relative_path));
}

}  // namespace quorvan::commands::settings

namespace quorvan::commands {

void register_settings_commands(core::CommandTable& table) {
  using core::Runs;
  using core::arg;
  using core::path_arg;
  table.add("get_settings", Runs::Main, [] { return settings::get_settings(); });
  // The recordings folder widens what the pages may reach: the page may name only a folder it reaches
  // already (the one the user picked in the chooser, or one inside the program's places).
  table.add("set_recordings_dir", Runs::Main,
            [](std::string path) -> Result<settings::AppSettings> {
              if (!path.empty() && std::filesystem::path(path).is_absolute())
                if (auto p = shared::page_path(path); !p) return fail(std::move(p.error()));
              return settings::set_recordings_dir(std::move(path));
            },
            core::path_part_arg("path"));
  table.add("get_projects_disk_space", Runs::Main, [] { return settings::get_projects_disk_space(); });
  table.add("resolve_project_path", Runs::Main,
            [](std::string project_path, std::string relative_path) {
              return settings::resolve_project_path(std::move(project_path), std::move(relative_path));
            },
            path_arg("projectPath"), core::path_part_arg("relativePath"));
}

}  // namespace quorvan::commands
