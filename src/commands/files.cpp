#include "commands/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/identity.hpp"
#include "core/command_table.hpp"
#include "commands/project.hpp"
#include "commands/settings.hpp"
#include "commands/shared.hpp"
#include "platform/system/fd_io.hpp"
#include "platform/system/log.hpp"
#include "platform/system/page_access.hpp"
#include "platform/system/thread_group.hpp"
#include "platform/system/user_dirs.hpp"

#ifndef QUORVAN_DEV_RESOURCES_DIR
#error "QUORVAN_DEV_RESOURCES_DIR must name the source tree's resources folder"
#endif

namespace quorvan::commands::files {

namespace sys = quorvan::platform::system;

namespace {

std::shared_ptr<spdlog::logger> log() { return sys::module_logger("quorvan::commands::files"); }

// The legal documents' lines go to the core's root module.
std::shared_ptr<spdlog::logger> root_log() { return sys::module_logger("quorvan"); }

using shared::is_dir;
using shared::is_regular;
using shared::lossy_utf8;
using shared::os_error;
using shared::path_text;
using shared::read_text;
using shared::stat_ok;
using shared::trim_ws;

std::string debug_quoted(const fs::path& p) { return json::quote(path_text(p)); }

// The first root under which `relative` is accepted.
template <class Accept>
std::optional<fs::path> find_resource(const ResourceRoots& roots, std::string_view relative,
                                      std::string_view dev_relative, Accept accept) {
  if (roots.resource_dir) {
    fs::path p = *roots.resource_dir / fs::path(std::string(relative));
    if (accept(p)) return p;
  }
  fs::path p = roots.dev_root / fs::path(std::string(dev_relative));
  if (accept(p)) return p;
  return std::nullopt;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The text after the last dot of a file name; a name that only begins with a dot has none.
std::optional<std::string> extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// ---- recorded input helpers ----

namespace recorded = native_media::input_recorder;

std::optional<double> number_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->as_number();
}

// Bounds that can place a position: all four numbers, width and height above 0.
std::optional<RecordingBounds> usable_bounds(const json::Value& v) {
  auto b = json::from_value<RecordingBounds>(v);
  if (!b || !(b->width > 0) || !(b->height > 0)) return std::nullopt;
  return *b;
}

// The time of any of the three event records, in milliseconds on the caller's timeline.
template <class R>
std::uint64_t record_time(const R& rec, double process_start, double offset) {
  const double t = rec.recording_time_ms ? *rec.recording_time_ms : rec.process_time_ms - process_start;
  double v = t + offset;
  if (!(v > 0)) v = 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The bounds used to turn points into fractions, chosen once per call.
struct BoundsChoice {
  std::optional<RecordingBounds> file, metadata;
  RecordingBounds caller;
  std::optional<RecordingBounds> pick() const {
    if (file) return file;
    if (metadata) return metadata;
    if (caller.width > 0 && caller.height > 0) return caller;
    return std::nullopt;
  }
};

// y_up: the recorded y grows upward (cursor samples), so the fraction is flipped.
std::pair<double, double> position(double x, double y, const BoundsChoice& choice, bool y_up) {
  const auto fraction = [](double v) { return v >= -0.01 && v <= 1.01; };
  if (!(fraction(x) && fraction(y))) {
    if (auto b = choice.pick()) {
      x = (x - b->x) / b->width;
      y = y_up ? 1.0 - (y - b->y) / b->height : (y - b->y) / b->height;
    }
  }
  return {std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)};
}

// Reads one event file's records. Errors: "Failed to read {}: {}" and the record reader's.
Result<std::vector<json::Value>> read_event_records(const fs::path& file) {
  auto text = shared::read_text_nofollow(file, shared::MAX_INPUT_FILE_BYTES);
  if (!text) return fail(fmt::format("Failed to read {}: {}", path_text(file), text.error()));
  return read_json_records(*text);
}

}  // namespace

// ---------------------------------------------------------------- resources

fs::path development_root() { return fs::path(QUORVAN_DEV_RESOURCES_DIR); }

ResourceRoots resource_roots(const core::AppHandle& app) {
  ResourceRoots r;
  if (!app.resource_dir.empty()) r.resource_dir = app.resource_dir;
  r.dev_root = development_root();
  return r;
}

Result<fs::path> wallpapers_dir(const ResourceRoots& roots) {
  if (auto p = find_resource(roots, "wallpapers", "wallpapers", is_dir)) return *p;
  return fail("Wallpapers directory not found");
}

Result<fs::path> devices_dir(const ResourceRoots& roots) {
  if (auto p = find_resource(roots, "devices", "devices", is_dir)) return *p;
  return fail("Devices directory not found");
}

Result<std::string> get_cursors_dir(const ResourceRoots& roots) {
  if (roots.resource_dir) {
    const fs::path bundled = *roots.resource_dir / "cursors";
    if (stat_ok(bundled)) {
      log()->info("[Cursors] Found bundled cursors at: {}", debug_quoted(bundled));
      return path_text(bundled);
    }
    log()->debug("[Cursors] Bundled path not found: {}", debug_quoted(bundled));
  }
  const fs::path dev = roots.dev_root / "cursors";
  if (stat_ok(dev)) {
    log()->info("[Cursors] Found dev cursors at: {}", debug_quoted(dev));
    return path_text(dev);
  }
  log()->warn("[Cursors] Dev path not found: {}", debug_quoted(dev));
  return fail("Cursors directory not found");
}

Result<std::string> get_cursors_dir(const core::AppHandle& app) { return get_cursors_dir(resource_roots(app)); }

Result<std::vector<DeviceFrame>> load_device_frames(const ResourceRoots& roots) {
  auto dir = devices_dir(roots);
  if (!dir) return fail(std::move(dir.error()));
  auto text = read_text(*dir / "devices.json");
  if (!text) return fail(fmt::format("Failed to read devices.json: {}", text.error()));
  auto frames = json::from_text<std::vector<DeviceFrame>>(*text);
  if (!frames) return fail(fmt::format("Failed to parse devices.json: {}", frames.error()));
  for (auto& f : *frames) {
    f.image = path_text(*dir / fs::path(f.image));
    f.screen_mask = path_text(*dir / fs::path(f.screen_mask));
  }
  return std::move(*frames);
}

Result<std::vector<DeviceFrame>> load_device_frames(const core::AppHandle& app) {
  return load_device_frames(resource_roots(app));
}

Result<fs::path> legal_document_path(const ResourceRoots& roots, std::string_view relative,
                                     std::string_view dev_relative) {
  if (auto p = find_resource(roots, relative, dev_relative, is_regular)) return *p;
  return fail(fmt::format("Bundled legal document not found: {}", relative));
}

std::optional<fs::path> rnnoise_model_path(const ResourceRoots& roots) {
  return find_resource(roots, "rnnoise/sh.rnnn", "rnnoise/sh.rnnn", is_regular);
}

std::optional<fs::path> rnnoise_model_path(const core::AppHandle& app) { return rnnoise_model_path(resource_roots(app)); }

// ---------------------------------------------------------------- resource commands

Result<std::vector<WallpaperEntry>> list_wallpapers(const ResourceRoots& roots) {
  auto dir = wallpapers_dir(roots);
  if (!dir) return fail(std::move(dir.error()));
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return fail(fmt::format("Failed to read wallpapers: {}", os_error(ec)));
  std::vector<WallpaperEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error(ec));
    const std::string name = it->path().filename().string();
    const auto ext = extension_of(name);
    if (!ext || !shared::is_valid_utf8(*ext)) continue;
    const std::string lower = ascii_lower(*ext);
    if (lower != "jpg" && lower != "jpeg" && lower != "png" && lower != "webp") continue;
    if (!shared::is_valid_utf8(name)) continue;
    out.push_back({name, path_text(*dir / name)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return ascii_lower(a.name) < ascii_lower(b.name); });
  return out;
}

Result<std::string> apply_project_wallpaper(const ResourceRoots& roots, std::string project_path,
                                            std::string wallpaper_name) {
  if (wallpaper_name.find('/') != std::string::npos || wallpaper_name.find("..") != std::string::npos) {
    return fail("Invalid wallpaper name");
  }
  auto dir = wallpapers_dir(roots);
  if (!dir) return fail(std::move(dir.error()));
  const fs::path source = *dir / wallpaper_name;
  if (!is_regular(source)) return fail(fmt::format("Wallpaper not found: {}", wallpaper_name));
  const fs::path backgrounds = fs::path(project_path) / "backgrounds";
  if (auto ec = shared::create_dir_all(backgrounds)) {
    return fail(fmt::format("Failed to create backgrounds dir: {}", os_error(ec)));
  }
  std::error_code ec;
  fs::copy_file(source, backgrounds / wallpaper_name, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fmt::format("Failed to copy wallpaper: {}", os_error(ec)));
  return fmt::format("backgrounds/{}", wallpaper_name);
}

Result<std::string> get_eula_path(const ResourceRoots& roots) {
  auto p = legal_document_path(roots, EULA_DOCUMENT, EULA_DOCUMENT);
  if (!p) return fail(std::move(p.error()));
  return path_text(*p);
}

Result<std::string> get_license_path(const ResourceRoots& roots) {
  auto p = legal_document_path(roots, LICENSE_DOCUMENT, LICENSE_DOCUMENT);
  if (!p) return fail(std::move(p.error()));
  return path_text(*p);
}

// ---------------------------------------------------------------- plain files and the clipboard

std::vector<sys::PagePlace> program_places(const ResourceRoots& roots) {
  std::vector<sys::PagePlace> out;
  auto add = [&](const fs::path& p) {
    if (!p.empty() && p.is_absolute()) out.push_back({p, true});
  };
  add(settings::load_settings().recordings_dir);
  if (roots.resource_dir) add(*roots.resource_dir);
  add(roots.dev_root);
  if (auto cfg = sys::config_dir()) add(*cfg / "quorvan");
  // Page data and updates live in the data folder under the application's identifier.
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && d[0] == '/') add(fs::path(d) / identity::kIdentifier);
  else if (auto home = sys::home_dir(); home && !home->empty())
    add(fs::path(*home) / ".local/share" / identity::kIdentifier);
  // The temporary folders of the program itself (settings and recordings without a home folder).
  add(sys::temp_dir() / "quorvan");
  add(sys::temp_dir() / "quorvan_projects");
  return out;
}

void install_page_places(const core::AppHandle& app) {
  sys::page_access().set_program_places([roots = resource_roots(app)] { return program_places(roots); });
  // A background picture may also be one of the wallpapers.
  project::set_picture_folders([roots = resource_roots(app)] {
    auto dir = wallpapers_dir(roots);
    return dir ? std::vector<fs::path>{*dir} : std::vector<fs::path>{};
  });
}

Result<std::vector<std::uint8_t>> read_file(std::string path) {
  if (shared::has_nul(path)) return fail(fmt::format("Failed to read file: {}", os_error(EINVAL)));
  // Non-blocking, so that a FIFO without a writer does not hold the call; the kind and the number of
  // names are checked on what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to read file: {}", os_error(errno)));
  const auto refused = [fd](const std::string& why) {
    ::close(fd);
    return fail(fmt::format("Failed to read file: {}", why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refused(os_error(errno));
  if (S_ISDIR(st.st_mode)) return refused(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return refused(os_error(shared::not_regular_file()));
  if (auto one = sys::single_link(st, path); !one) {
    ::close(fd);
    return fail(std::move(one.error()));
  }
  std::string bytes;
  const int e = sys::read_all(fd, bytes);
  ::close(fd);
  if (e != 0) return fail(fmt::format("Failed to read file: {}", os_error(e)));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Result<void> write_file(std::string path, std::vector<std::uint8_t> data) {
  // Only a regular file (new or existing) with one name is written: a FIFO would block the call
  // forever, a device is not a file the page can mean, and a second name reaches a file elsewhere.
  // The kind is checked before the open (so that a FIFO without a reader answers clearly) and again on
  // what was opened, which is truncated only then.
  const auto not_regular = [] { return fail(fmt::format("Failed to write file: {}", os_error(shared::not_regular_file()))); };
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("Failed to write file: {}", os_error(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_regular();
  }
  if (auto one = sys::single_link(st, path); !one) {
    ::close(fd);
    return fail(std::move(one.error()));
  }
  if (::ftruncate(fd, 0) != 0 ||
      !sys::write_all(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
    const int e = errno ? errno : ENOSPC;
    ::close(fd);
    return fail(fmt::format("Failed to write file: {}", os_error(e)));
  }
  if (::close(fd) != 0) return fail(fmt::format("Failed to write file: {}", os_error(errno)));
  return ok();
}

Result<void> copy_file_to_clipboard(std::string path) {
  return copy_file_to_clipboard(std::move(path), sys::clipboard_helper_for_session());
}

Result<void> copy_file_to_clipboard(std::string path, const sys::ClipboardHelper& helper) {
  if (!stat_ok(fs::path(path))) return fail(fmt::format("File not found: {}", path));
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) absolute = fs::path(path);
  const fs::path files[] = {absolute.lexically_normal()};
  const auto run = sys::run_clipboard_helper(helper, sys::uri_list(files));
  if (!run.started) return fail(fmt::format("Failed to run {}: {}", helper.name, run.start_error));
  if (run.timed_out) {
    return fail(fmt::format("Could not copy file to clipboard: {} did not finish within {} ms", helper.name,
                            sys::kMainThreadWait.count()));
  }
  if (!run.success) {
    return fail(fmt::format("Could not copy file to clipboard: {}", trim_ws(lossy_utf8(run.stderr_bytes))));
  }
  return ok();
}

// ---------------------------------------------------------------- legal documents

Result<void> open_eula(const ResourceRoots& roots, const sys::Opener& opener) {
  auto p = legal_document_path(roots, EULA_DOCUMENT, EULA_DOCUMENT);
  if (!p) return fail(std::move(p.error()));
  if (auto r = opener(path_text(*p)); !r) return fail(fmt::format("Failed to open EULA: {}", r.error()));
  return ok();
}

Result<void> open_license_document(const ResourceRoots& roots, const sys::Opener& opener) {
  auto p = legal_document_path(roots, LICENSE_DOCUMENT, LICENSE_DOCUMENT);
  if (!p) return fail(std::move(p.error()));
  if (auto r = opener(path_text(*p)); !r) return fail(fmt::format("Failed to open license: {}", r.error()));
  return ok();
}

bool handle_legal_menu_item(std::string_view menu_id, const core::AppHandle& app, const sys::Opener& opener) {
  Result<void> r;
  if (menu_id == "open_eula") {
    r = open_eula(resource_roots(app), opener);
  } else if (menu_id == "open_license") {
    r = open_license_document(resource_roots(app), opener);
  } else {
    return false;
  }
  if (!r) root_log()->error("[Legal] {}", r.error());
  return true;
}

// ---------------------------------------------------------------- recorded input

std::optional<fs::path> find_event_file(const fs::path& dir, std::string_view event_name) {
  const fs::path plain = dir / fmt::format("{}.json", event_name);
  if (stat_ok(plain)) return plain;
  const std::string prefix = fmt::format("{}-", event_name);
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (shared::is_valid_utf8(name) && name.starts_with(prefix) && name.ends_with(".json")) {
      candidates.push_back(it->path());
    }
  }
  if (candidates.empty()) return std::nullopt;
  return *std::min_element(candidates.begin(), candidates.end(),
                           [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
}

Result<std::vector<json::Value>> read_json_records(std::string_view text, BadLines bad_lines) {
  const std::string_view trimmed = trim_ws(text);
  std::vector<json::Value> out;
  if (trimmed.empty()) return out;
  if (trimmed.front() == '[') {
    auto v = json::parse(trimmed);
    if (!v) return fail(fmt::format("Failed to parse JSON array: {}", v.error()));
    if (!v->is_array()) return fail("Failed to parse JSON array: invalid type: expected a sequence");
    return std::move(v->as_array());
  }
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    const auto nl = trimmed.find('\n', start);
    const std::string_view line = trim_ws(trimmed.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) {
      auto v = json::parse(line);
      if (v) out.push_back(std::move(*v));
      else if (bad_lines == BadLines::Fail) return fail(fmt::format("Failed to parse NDJSON: {}", v.error()));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<RecordingBounds> read_recording_bounds(const fs::path& dir) {
  auto text = shared::read_text_nofollow(dir / "recording_bounds.json", shared::MAX_MANIFEST_BYTES);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return usable_bounds(*v);
}

std::optional<json::Value> read_recorder_metadata(const fs::path& dir) {
  fs::path file = dir / "metadata.json";
  if (!stat_ok(file)) file = dir.parent_path() / "metadata.json";
  auto text = shared::read_text_nofollow(file, shared::MAX_MANIFEST_BYTES);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

double process_time_start_from_metadata(const std::optional<json::Value>& metadata) {
  if (!metadata) return 0.0;
  const auto first_start = [](const json::Value& holder) -> std::optional<double> {
    const json::Value* sessions = holder.find("sessions");
    if (!sessions || !sessions->is_array() || sessions->as_array().empty()) return std::nullopt;
    return number_at(sessions->as_array().front(), "processTimeStartMs");
  };
  if (auto v = first_start(*metadata)) return *v;
  if (const json::Value* recorders = metadata->find("recorders"); recorders && recorders->is_array()) {
    for (const auto& r : recorders->as_array()) {
      if (auto v = first_start(r)) return *v;
    }
  }
  return 0.0;
}

std::optional<RecordingBounds> display_bounds_from_metadata(const std::optional<json::Value>& metadata) {
  if (!metadata) return std::nullopt;
  const json::Value* recorders = metadata->find("recorders");
  if (!recorders || !recorders->is_array()) return std::nullopt;
  for (const auto& r : recorders->as_array()) {
    const json::Value* type = r.find("type");
    if (!type || !type->is_string()) return std::nullopt;
    if (type->as_string() != "display") continue;
    const json::Value* sessions = r.find("sessions");
    if (!sessions || !sessions->is_array() || sessions->as_array().empty()) return std::nullopt;
    const json::Value* b = sessions->as_array().front().find("bounds");
    if (!b) return std::nullopt;
    auto bounds = json::from_value<RecordingBounds>(*b);
    if (!bounds) return std::nullopt;
    if (bounds->width > 0 && bounds->height > 0) return *bounds;
  }
  return std::nullopt;
}

Result<std::vector<models::CursorSample>> load_cursor_data(const fs::path& dir, const RecordingBounds& bounds,
                                                          double offset_ms) {
  std::vector<models::CursorSample> out;
  const auto file = find_event_file(dir, "mousemoves");
  if (!file || !stat_ok(*file)) return out;
  const auto metadata = read_recorder_metadata(dir);
  const BoundsChoice choice{read_recording_bounds(dir), display_bounds_from_metadata(metadata), bounds};
  const double start = process_time_start_from_metadata(metadata);
  auto records = read_event_records(*file);
  if (!records) return fail(std::move(records.error()));
  out.reserve(records->size());
  for (const auto& rec : *records) {
    const auto m = json::from_value_loosely<recorded::MouseMoveRecord>(rec);
    const auto [x, y] = position(m.x, m.y, choice, true);
    out.push_back({x, y, record_time(m, start, offset_ms), models::cursor_type_from_name(m.cursor_id)});
  }
  return out;
}

Result<std::vector<models::InputEvent>> load_input_events(const fs::path& dir, const RecordingBounds& bounds,
                                                         double offset_ms) {
  const auto metadata = read_recorder_metadata(dir);
  const double start = process_time_start_from_metadata(metadata);
  const BoundsChoice choice{read_recording_bounds(dir), display_bounds_from_metadata(metadata), bounds};
  std::vector<models::InputEvent> out;

  if (auto file = find_event_file(dir, "mouseclicks")) {
    auto records = read_event_records(*file);
    if (!records) return fail(std::move(records.error()));
    for (const auto& rec : *records) {
      const auto c = json::from_value_loosely<recorded::MouseClickRecord>(rec);
      models::InputEvent e;
      if (c.type == "mouseDown") e.type = models::InputEventType::MouseDown;
      else if (c.type == "mouseUp") e.type = models::InputEventType::MouseUp;
      else continue;
      e.timestamp = record_time(c, start, offset_ms);
      std::tie(e.x, e.y) = position(c.x, c.y, choice, false);
      out.push_back(std::move(e));
    }
  }
  if (auto file = find_event_file(dir, "keystrokes")) {
    auto records = read_event_records(*file);
    if (!records) return fail(std::move(records.error()));
    for (const auto& rec : *records) {
      auto k = json::from_value_loosely<recorded::KeystrokeRecord>(rec);
      models::InputEvent e;
      if (k.type == "keyDown") e.type = models::InputEventType::KeyDown;
      else if (k.type == "keyUp") e.type = models::InputEventType::KeyUp;
      else if (k.type == "keypress") e.type = models::InputEventType::Keypress;
      else continue;
      e.timestamp = record_time(k, start, offset_ms);
      e.x = 0.5;
      e.y = 0.5;
      e.character = std::move(k.character);
      e.has_command = k.active_modifiers.command;
      e.has_control = k.active_modifiers.control;
      e.has_option = k.active_modifiers.option;
      e.has_shift = k.active_modifiers.shift;
      e.is_a_repeat = k.is_a_repeat;
      out.push_back(std::move(e));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
  return out;
}

Result<std::vector<models::InputEvent>> get_project_input_events(std::string project_path,
                                                                 double session_start_time_ms) {
  const fs::path dir{project_path};
  auto manifest = project::load_manifest(dir);
  if (!manifest) return fail(std::move(manifest.error()));
  if (!manifest->media.input_dir) return std::vector<models::InputEvent>{};
  const RecordingBounds bounds{0, 0, static_cast<double>(manifest->recording.original_width),
                               static_cast<double>(manifest->recording.original_height)};
  return load_input_events(dir / *manifest->media.input_dir, bounds, session_start_time_ms);
}

}  // namespace quorvan::commands::files

namespace quorvan::commands {

void register_files_commands(core::CommandTable& table) {
  using core::AppHandle;
  using core::arg;
  using core::path_arg;
  using core::Runs;
  using core::state;
  namespace f = files;
  table.add("list_wallpapers", Runs::Main, [](AppHandle& app) { return f::list_wallpapers(f::resource_roots(app)); },
            state<AppHandle>());
  table.add("apply_project_wallpaper", Runs::Main,
            [](std::string project_path, std::string name, AppHandle& app) {
              return f::apply_project_wallpaper(f::resource_roots(app), std::move(project_path), std::move(name));
            },
            path_arg("projectPath"), core::path_part_arg("wallpaperName"), state<AppHandle>());
  table.add("list_device_frames", Runs::Main, [](AppHandle& app) { return f::load_device_frames(app); },
            state<AppHandle>());
  table.add("get_cursors_dir", Runs::Main, [](AppHandle& app) { return f::get_cursors_dir(app); },
            state<AppHandle>());
  table.add("get_eula_path", Runs::Main, [](AppHandle& app) { return f::get_eula_path(f::resource_roots(app)); },
            state<AppHandle>());
  table.add("get_license_path", Runs::Main,
            [](AppHandle& app) { return f::get_license_path(f::resource_roots(app)); }, state<AppHandle>());
  // The paths the page names are held to what the pages may reach, and used in their resolved form.
  table.add("read_file", Runs::Task,
            [](std::string path) -> Result<std::vector<std::uint8_t>> {
              auto p = shared::page_path(path);
              if (!p) return fail(std::move(p.error()));
              return f::read_file(p->native());
            },
            path_arg("path"));
  table.add("write_file", Runs::Task,
            [](std::string path, std::vector<std::uint8_t> data) -> Result<void> {
              auto p = shared::page_path(path);
              if (!p) return fail(std::move(p.error()));
              return f::write_file(p->native(), std::move(data));
            },
            path_arg("path"), arg<std::vector<std::uint8_t>>("data"));
  table.add("copy_file_to_clipboard", Runs::Main,
            [](std::string path) -> Result<void> { return f::copy_file_to_clipboard(std::move(path)); },
            path_arg("path"));
  table.add("get_project_input_events", Runs::Task,
            [](std::string project_path, double start_ms) -> Result<std::vector<models::InputEvent>> {
              return f::get_project_input_events(std::move(project_path), start_ms);
            },
            path_arg("projectPath"), arg<double>("sessionStartTimeMs"));
  // The editor reads these files of the cursor folder itself, through read_file.
  table.describe_record<native_media::input_recorder::MouseMoveRecord>();
  table.describe_record<native_media::input_recorder::RecordingBounds>();
  table.describe_record<native_media::input_recorder::CursorMetadataEntry>();
}

}  // namespace quorvan::commands
