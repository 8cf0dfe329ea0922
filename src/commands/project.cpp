#include "commands/project.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/command_table.hpp"
#include "base/utf8.hpp"
#include "commands/settings.hpp"
#include "commands/shared.hpp"
#include "base/json/record.hpp"
#include "platform/system/atomic_file.hpp"
#include "platform/system/fd_io.hpp"
#include "platform/system/page_access.hpp"

namespace quorvan::commands::project {

using shared::os_error;
using shared::path_text;

namespace {

// Called per line: a logger a test registers under "project" is picked up at once.
std::shared_ptr<spdlog::logger> log() { return shared::library_logger("project"); }

bool entry_exists(const fs::path& p) {
  struct stat st{};
  return !shared::has_nul(p) && ::stat(p.c_str(), &st) == 0;
}

// `bytes` as the whole new content of `target`, through the fresh file `temp` beside it (synced and
// renamed into place); a path with a NUL byte is refused at the Create step.
std::expected<void, platform::system::AtomicWriteError> write_new_file(const fs::path& target, const fs::path& temp,
                                                                       std::string_view bytes) {
  using platform::system::AtomicWriteError;
  if (shared::has_nul(temp) || shared::has_nul(target)) {
    return std::unexpected(AtomicWriteError{AtomicWriteError::Step::Create, temp, EINVAL});
  }
  return platform::system::write_file_atomically_via(target, temp, bytes, 0666);
}

// mkdir(2) with the same refusal.
int make_dir(const fs::path& p) {
  if (shared::has_nul(p)) {
    errno = EINVAL;
    return -1;
  }
  return ::mkdir(p.c_str(), 0777);
}

// ---- parse ----

enum class ParseFailure { Other, NewerSchema };

struct ParseError {
  ParseFailure kind;
  std::string text;
};

std::unexpected<ParseError> parse_error(std::string text, ParseFailure kind = ParseFailure::Other) {
  return std::unexpected(ParseError{kind, std::move(text)});
}

void add_missing(json::Object& obj, std::string_view key, json::Value v) {
  if (obj.find(key) == obj.end()) obj.emplace(std::string(key), std::move(v));
}

std::expected<void, ParseError> migrate_v2_to_v3(json::Object& root, const fs::path& project_dir) {
  add_missing(root, "recording", json::to_value(models::RecordingMetadata{}));
  add_missing(root, "media", json::to_value(models::MediaPaths{}));
  add_missing(root, "editing", json::to_value(models::EditingState{}));
  add_missing(root, "appVersion", json::Value(std::string(models::kAppVersion)));
  if (root.find("modifiedAt") == root.end()) {
    auto created = root.find("createdAt");
    root.emplace("modifiedAt", created != root.end() ? created->second : json::Value(models::now_rfc3339()));
  }

  auto media = root.find("media");
  if (!media->second.is_object()) return parse_error("Invalid manifest: `media` must be a JSON object");
  auto& media_obj = media->second.as_object();
  if (media_obj.find("inputDir") == media_obj.end()) {
    if (auto name = find_input_dir_name(project_dir)) media_obj.emplace("inputDir", json::Value(*name));
  }

  auto editing = root.find("editing");
  if (!editing->second.is_object()) return parse_error("Invalid manifest: `editing` must be a JSON object");
  auto& ed = editing->second.as_object();
  add_missing(ed, "segments", json::Array{});
  add_missing(ed, "zoomKeyframes", json::Array{});
  add_missing(ed, "masks", json::Array{});
  if (ed.find("videoStyle") == ed.end()) ed.emplace("videoStyle", json::to_value(models::default_video_style()));
  if (ed.find("cursorSettings") == ed.end()) {
    ed.emplace("cursorSettings", json::to_value(models::default_cursor_settings()));
  }
  add_missing(ed, "zoomEnabled", true);
  add_missing(ed, "playheadPosition", 0.0);
  add_missing(ed, "zoomSettings", nullptr);
  add_missing(ed, "shortcutOverlay", nullptr);
  add_missing(ed, "motionBlur", nullptr);

  root["version"] = json::Value(static_cast<std::uint64_t>(CURRENT_SCHEMA_VERSION));
  return {};
}

std::expected<ParsedManifest, ParseError> parse(std::string_view text, const fs::path& project_dir) {
  auto value = json::parse(text);
  if (!value) return parse_error(fmt::format("Failed to parse manifest JSON: {}", value.error()));
  if (!value->is_object()) return parse_error("Invalid manifest: root must be a JSON object");
  const json::Value* version = value->find("version");
  if (!version || version->type() != json::Value::Type::UInt) {
    return parse_error("Invalid manifest: missing numeric `version`");
  }
  const std::uint64_t v = version->as_uint();
  if (v > CURRENT_SCHEMA_VERSION) {
    return parse_error(fmt::format("Unsupported manifest schema version {} (max supported {})", v,
                                   CURRENT_SCHEMA_VERSION),
                       ParseFailure::NewerSchema);
  }
  if (v < 2) {
    return parse_error(fmt::format("Unsupported manifest schema version {} (migration path unavailable)", v));
  }
  bool migrated = false;
  if (v == 2) {
    if (auto m = migrate_v2_to_v3(value->as_object(), project_dir); !m) return std::unexpected(m.error());
    migrated = true;
  }
  auto manifest = json::from_value<models::ProjectManifest>(*value);
  if (!manifest) return parse_error(fmt::format("Failed to deserialize manifest: {}", manifest.error()));
  return ParsedManifest{std::move(*manifest), migrated};
}

// A file "{stem}.json", or one named "{stem}-*.json", in `dir`.
bool has_event_file(const fs::path& dir, std::string_view stem) {
  if (entry_exists(dir / fmt::format("{}.json", stem))) return true;
  DIR* d = shared::has_nul(dir) ? nullptr : ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  const std::string prefix = fmt::format("{}-", stem);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (!shared::is_valid_utf8(n)) continue;
    if (n.size() >= prefix.size() + 5 && n.starts_with(prefix) && n.ends_with(".json")) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// ---- names ----

bool is_replaced(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

std::u32string sanitise(std::u32string s) {
  for (char32_t& c : s) {
    if (is_replaced(c)) c = U' ';
  }
  std::u32string joined;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_unicode_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_unicode_space(s[i])) ++i;
    if (i > start) {
      if (!joined.empty()) joined.push_back(U' ');
      joined.append(s, start, i - start);
    }
  }
  while (!joined.empty() && joined.back() == U'.') joined.pop_back();
  std::size_t b = 0, e = joined.size();
  while (b < e && is_unicode_space(joined[b])) ++b;
  while (e > b && is_unicode_space(joined[e - 1])) --e;
  return joined.substr(b, e - b);
}

constexpr std::size_t kMaxNameChars = 80;

bool ends_a_cut(char32_t c) {
  return is_unicode_space(c) || c == U'.' || c == U',' || c == U';' || c == U'-' || c == U'\u2013' || c == U'\u2014';
}

// The source's part of a name, at most `room` characters: a longer one ends at the last word boundary
// that fits (inside one long word, at `room`), without the spaces and separators before the cut.
std::u32string shorten_source_part(std::u32string base, std::size_t room) {
  if (base.size() <= room) return base;
  std::size_t cut = room;
  if (!is_unicode_space(base[room])) {
    std::size_t space = room;
    while (space > 0 && !is_unicode_space(base[space - 1])) --space;
    if (space > 0) cut = space;
  }
  base.resize(cut);
  while (base.size() > 1 && ends_a_cut(base.back())) base.pop_back();
  return base;
}

// The candidates for a name, in order: n = 1 is the name itself, then "{} (2)" to "{} (999)".
fs::path numbered(const fs::path& projects_dir, std::string_view name, int n) {
  if (n < 2) return projects_dir / std::string(name);
  return projects_dir / fmt::format("{} ({})", name, n);
}

fs::path with_uuid(const fs::path& projects_dir, std::string_view name) {
  return projects_dir / fmt::format("{} {}", name, shared::random_uuid_v4());
}

}  // namespace

// ---- the manifest file ----

Result<ParsedManifest> parse_manifest(std::string_view text, const fs::path& project_dir) {
  auto r = parse(text, project_dir);
  if (!r) return fail(std::move(r.error().text));
  return std::move(*r);
}

std::optional<std::string> find_input_dir_name(const fs::path& project_dir) {
  for (const char* sub : {"cursor", "input"}) {
    for (const char* stem : {"mouseclicks", "keystrokes"}) {
      if (has_event_file(project_dir / sub, stem)) return std::string(sub);
    }
  }
  return std::nullopt;
}

namespace {
// The manifest as the file (or its backup) holds it, before its media paths are checked.
Result<models::ProjectManifest> load_manifest_text(const fs::path& project_dir);
}  // namespace

namespace {
// Tells whether relative media paths stay inside the open folder `dir_fd` without a link on the way:
// every part a plain name, each one that exists not a symbolic link (the walk stops where the path
// stops existing, since nothing below a missing name can lead out). Each part is looked at once for
// all the paths of a manifest (they share "media" and "media/screen").
class PlainPaths {
 public:
  explicit PlainPaths(int dir_fd) : dir_fd_(dir_fd) {}

  // False when this cannot be told so simply: the caller then resolves the path with its links. When
  // true, `exists` says whether the path names an entry (the walk reached its last part).
  bool inside(const std::string& rel, bool& exists) {
    exists = false;
    if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos) return false;
    std::string at;
    bool any = false;
    for (std::size_t from = 0; from <= rel.size();) {
      std::size_t end = rel.find('/', from);
      if (end == std::string::npos) end = rel.size();
      const std::string_view part(rel.data() + from, end - from);
      from = end + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") return false;
      if (!at.empty()) at += '/';
      at += part;
      any = true;
      const Seen& seen = look(at);
      if (seen.error != 0) return seen.error == ENOENT;
      if (S_ISLNK(seen.mode)) return false;
      if (!S_ISDIR(seen.mode) && from <= rel.size()) return false;  // a file with more parts after it
    }
    exists = any;
    return any;
  }

 private:
  struct Seen {
    std::string at;
    int error = 0;  // of fstatat, or 0
    mode_t mode = 0;
  };

  const Seen& look(const std::string& at) {
    for (const Seen& s : seen_)
      if (s.at == at) return s;
    struct stat st {};
    Seen s{at};
    if (::fstatat(dir_fd_, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) s.error = errno;
    s.mode = st.st_mode;
    return seen_.emplace_back(std::move(s));
  }

  int dir_fd_;
  std::vector<Seen> seen_;
};
}  // namespace

Result<void> check_media_paths(const fs::path& project_dir, const models::MediaPaths& media) {
  // The common case, every path plain and free of links, is told from the open folder alone.
  const auto dir = shared::open_dir_nofollow(project_dir);
  auto checked = check_media_paths_at(dir ? dir->get() : -1, project_dir, media);
  if (!checked) return fail(std::move(checked.error()));
  return {};
}

Result<std::optional<bool>> check_media_paths_at(int dir_fd, const fs::path& project_dir,
                                                 const models::MediaPaths& media) {
  if (dir_fd >= 0) {
    PlainPaths plain(dir_fd);
    bool exists = false, preview_exists = false;
    const std::optional<std::string>* optional_paths[] = {&media.webcam_segments_dir, &media.webcam_preview,
                                                          &media.mic_segments_dir, &media.mic_preview,
                                                          &media.input_dir};
    bool all = plain.inside(media.screen_segments_dir, exists) && plain.inside(media.cursor_dir, exists) &&
               (!media.screen_preview || plain.inside(*media.screen_preview, preview_exists));
    for (const auto* value : optional_paths) all = all && (!*value || plain.inside(**value, exists));
    if (all) return media.screen_preview ? std::optional<bool>(preview_exists) : std::nullopt;
  }
  const fs::path manifest = project_dir / MANIFEST_FILE;
  std::error_code ec;
  const fs::path absolute_dir = fs::absolute(project_dir, ec);
  auto folder = platform::system::resolve_links(ec ? project_dir.native() : absolute_dir.native());
  const std::pair<std::string_view, const std::optional<std::string>*> optional_paths[] = {
      {"screenPreview", &media.screen_preview}, {"webcamSegmentsDir", &media.webcam_segments_dir},
      {"webcamPreview", &media.webcam_preview}, {"micSegmentsDir", &media.mic_segments_dir},
      {"micPreview", &media.mic_preview},       {"inputDir", &media.input_dir},
  };
  std::vector<std::pair<std::string_view, const std::string*>> paths = {
      {"screenSegmentsDir", &media.screen_segments_dir}, {"cursorDir", &media.cursor_dir}};
  for (const auto& [key, value] : optional_paths)
    if (*value) paths.emplace_back(key, &**value);
  for (const auto& [key, value] : paths) {
    const fs::path rel(*value);
    bool inside = !value->empty() && value->find('\0') == std::string::npos && rel.is_relative();
    for (const auto& part : rel)
      if (part == "..") inside = false;
    if (inside && folder) {
      // Resolved with every link on the way: a link inside the project must not lead out of it.
      auto where = platform::system::resolve_links(((ec ? project_dir : absolute_dir) / rel).native());
      inside = where && platform::system::lies_in(*where, *folder, true) && *where != *folder;
    }
    if (!inside) {
      return fail(fmt::format("Media path `{}` of {} leaves the project folder: {}", key, path_text(manifest),
                              shared::lossy_utf8(*value)));
    }
  }
  return std::optional<bool>();
}

Result<models::ProjectManifest> load_manifest(const fs::path& project_dir) {
  auto loaded = load_manifest_text(project_dir);
  if (!loaded) return loaded;
  if (auto checked = check_media_paths(project_dir, loaded->media); !checked) return fail(std::move(checked.error()));
  return loaded;
}

namespace {
// A manifest file of the folder as text: opened relative to the folder without following a link, and
// at most MAX_MANIFEST_BYTES.
std::expected<std::string, std::string> read_manifest_file(const shared::ProjectDir& folder, std::string_view name) {
  auto bytes = folder.read(std::string(name), shared::MAX_MANIFEST_BYTES);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large) {
      return std::unexpected(fmt::format("the file is larger than {} MiB", shared::MAX_MANIFEST_BYTES >> 20));
    }
    if (bytes.error() == std::errc::too_many_symbolic_link_levels) {
      return std::unexpected(std::string("the file is a symbolic link"));
    }
    return std::unexpected(os_error(bytes.error()));
  }
  if (!shared::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

Result<models::ProjectManifest> load_manifest_text(const fs::path& project_dir) {
  const fs::path primary = project_dir / MANIFEST_FILE;
  auto folder = shared::ProjectDir::open(project_dir);
  if (!folder) {
    if (folder.error() == std::errc::too_many_symbolic_link_levels)
      return fail(shared::ProjectDir::link_refusal(project_dir));
    return fail(fmt::format("Failed to read {}: {}", path_text(primary), os_error(folder.error())));
  }
  auto text = read_manifest_file(*folder, MANIFEST_FILE);
  if (!text) return fail(fmt::format("Failed to read {}: {}", path_text(primary), text.error()));

  auto parsed = parse(*text, project_dir);
  if (parsed) {
    if (parsed->migrated) {
      log()->info("[Project] Migrated manifest to schema v{} at {}", CURRENT_SCHEMA_VERSION, path_text(primary));
      if (auto saved = save_manifest(project_dir, parsed->manifest, true); !saved) {
        log()->warn("[Project] Failed to persist migrated manifest: {}", saved.error());
      }
    }
    return std::move(parsed->manifest);
  }
  // A manifest written by a newer program is not broken: restoring the older backup over it would
  // throw away that program's work.
  if (parsed.error().kind == ParseFailure::NewerSchema) return fail(std::move(parsed.error().text));

  const std::string& primary_error = parsed.error().text;
  const fs::path backup = project_dir / BACKUP_FILE;
  auto backup_text = read_manifest_file(*folder, BACKUP_FILE);
  if (!backup_text) {
    return fail(fmt::format("{}; backup unavailable at {}: {}", primary_error, path_text(backup), backup_text.error()));
  }
  auto restored = parse(*backup_text, project_dir);
  if (!restored) return fail(fmt::format("{}; backup parse failed: {}", primary_error, restored.error().text));

  log()->warn("[Project] Primary manifest invalid at {}. Recovered from backup {}", path_text(primary),
              path_text(backup));
  if (auto saved = save_manifest(project_dir, restored->manifest, false); !saved) {
    log()->warn("[Project] Failed to restore primary manifest from backup: {}", saved.error());
  }
  return std::move(restored->manifest);
}
}  // namespace

Result<void> save_manifest(const fs::path& project_dir, const models::ProjectManifest& manifest, bool make_backup) {
  const std::string text = json::to_pretty(manifest);
  if (!shared::is_valid_utf8(text)) {
    return fail("Failed to serialize manifest: text is not valid UTF-8");
  }
  const fs::path target = project_dir / MANIFEST_FILE;

  if (auto current = shared::read_file_nofollow(target, shared::MAX_MANIFEST_BYTES)) {
    if (*current == text) return {};
    if (make_backup) {
      // Through a file made new and renamed into place: a link standing at the backup's name (in a
      // folder from someone else) is replaced, never written through.
      const fs::path backup = project_dir / BACKUP_FILE;
      const fs::path fresh = project_dir / fmt::format(".project.json.bak.tmp-{}", shared::random_uuid_v4());
      if (auto copied = write_new_file(backup, fresh, *current); !copied) {
        log()->warn("[Project] Failed to create manifest backup {}: {}", path_text(backup),
                    os_error(copied.error().error));
      }
    }
  }

  const fs::path tmp = project_dir / fmt::format(".project.json.tmp-{}", shared::random_uuid_v4());
  auto written = write_new_file(target, tmp, text);
  if (written) return {};
  using Step = platform::system::AtomicWriteError::Step;
  const std::string error = os_error(written.error().error);
  switch (written.error().step) {
    case Step::Create: return fail(fmt::format("Failed to create temp manifest {}: {}", path_text(tmp), error));
    case Step::Hold:
    case Step::Write:
    case Step::Mode:
    case Step::Close: return fail(fmt::format("Failed to write temp manifest {}: {}", path_text(tmp), error));
    case Step::Sync: return fail(fmt::format("Failed to sync temp manifest {}: {}", path_text(tmp), error));
    case Step::Rename: break;
  }
  return fail(fmt::format("Failed to move temp manifest {} to {}: {}", path_text(tmp), path_text(target), error));
}

std::mutex& manifest_lock() {
  static std::mutex MANIFEST_LOCK;
  return MANIFEST_LOCK;
}

// ---- manifest commands ----

Result<models::ProjectManifest> load_project_manifest(std::string project_path) {
  return load_manifest(fs::path(project_path));
}

Result<void> update_project_manifest(std::string project_path, models::ProjectManifest manifest) {
  return update_project_manifest(std::move(project_path), std::move(manifest), models::system_clock());
}

Result<void> update_project_manifest(std::string project_path, models::ProjectManifest manifest,
                                     const models::Clock& clock) {
  std::lock_guard hold(manifest_lock());
  const fs::path dir = project_path;
  if (auto checked = check_media_paths(dir, manifest.media); !checked) return fail(std::move(checked.error()));
  auto current = load_manifest(dir);
  if (!current) return fail(std::move(current.error()));
  current->recording = std::move(manifest.recording);
  current->media = std::move(manifest.media);
  current->modified_at = models::now_rfc3339(clock);
  return save_manifest(dir, *current, true);
}

Result<void> update_project_editing_state(std::string project_path, models::EditingState editing_state) {
  return update_project_editing_state(std::move(project_path), std::move(editing_state), models::system_clock());
}

Result<void> update_project_editing_state(std::string project_path, models::EditingState editing_state,
                                          const models::Clock& clock) {
  const fs::path dir = project_path;
  if (auto picture = background_picture(dir, editing_state.video_style); !picture)
    return fail(std::move(picture.error()));
  std::lock_guard hold(manifest_lock());
  auto current = load_manifest(dir);
  if (!current) return fail(std::move(current.error()));
  current->editing = std::move(editing_state);
  current->modified_at = models::now_rfc3339(clock);
  return save_manifest(dir, *current, true);
}

// ---- project creation ----

LocalDateTime to_local(std::chrono::system_clock::time_point t) {
  ::tzset();  // follow TZ as it is now, not as it was at the first conversion
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string generate_project_name(std::optional<std::string_view> source_name, const LocalDateTime& now) {
  std::u32string base;
  if (source_name) base = sanitise(lossy_code_points(*source_name));
  if (base.empty()) base = U"Recording";
  const std::u32string time = U" " + lossy_code_points(fmt::format("{:04}-{:02}-{:02} {:02}.{:02}", now.year, now.month,
                                                                   now.day, now.hour, now.minute));
  return encode_utf8(shorten_source_part(std::move(base), kMaxNameChars - time.size()) + time);
}

fs::path unique_project_dir(const fs::path& projects_dir, std::string_view name) {
  for (int n = 1; n <= 999; ++n) {
    fs::path candidate = numbered(projects_dir, name, n);
    if (!entry_exists(candidate)) return candidate;
  }
  return with_uuid(projects_dir, name);
}

fs::path create_unique_project_dir(const fs::path& projects_dir, std::string_view name) {
  for (int n = 1; n <= 999; ++n) {
    fs::path candidate = numbered(projects_dir, name, n);
    if (make_dir(candidate) == 0) return candidate;
    if (errno != EEXIST) return candidate;
  }
  for (;;) {
    fs::path candidate = with_uuid(projects_dir, name);
    if (make_dir(candidate) == 0 || errno != EEXIST) return candidate;
  }
}

std::string generate_project_id() { return "proj_" + shared::random_uuid_v4(); }

Result<void> create_project_structure(const fs::path& project_dir) {
  static constexpr std::pair<std::string_view, std::string_view> dirs[] = {
      {"media/screen/segments", "Failed to create screen segments dir: {}"},
      {"media/webcam/segments", "Failed to create webcam segments dir: {}"},
      {"media/mic/segments", "Failed to create mic segments dir: {}"},
      {"cursor/cursors", "Failed to create cursor dir: {}"},
      {"input", "Failed to create input dir: {}"},
      {"backgrounds", "Failed to create backgrounds dir: {}"},
  };
  for (const auto& [rel, text] : dirs) {
    if (auto ec = shared::create_dir_all(project_dir / rel)) {
      return fail(fmt::format(fmt::runtime(text), os_error(ec)));
    }
  }
  // Written whole and on disk before the take's first manifest names the folder, as every file a take
  // keeps through a crash.
  const fs::path image = project_dir / "backgrounds" / "default.jpg";
  const fs::path temp = image.parent_path() / fmt::format(".default.jpg.tmp-{}", shared::random_uuid_v4());
  auto written = write_new_file(image, temp, default_background_jpeg());
  if (written) return {};
  // Making the file, or giving it its name (where a folder may stand), is its creation.
  using Step = platform::system::AtomicWriteError::Step;
  const std::string why = os_error(written.error().error);
  if (written.error().step == Step::Create || written.error().step == Step::Rename) {
    return fail(fmt::format("Failed to create default-bg.jpg: {}", why));
  }
  return fail(fmt::format("Failed to write default-bg.jpg: {}", why));
}

Result<std::string> create_project() { return create_project(models::system_clock()); }

Result<std::string> create_project(const models::Clock& clock) {
  const auto now = clock();
  const fs::path projects_dir = settings::get_projects_dir();
  const std::string name = generate_project_name(std::nullopt, to_local(now));
  const fs::path dir = create_unique_project_dir(projects_dir, name);
  // A project that cannot be made whole (a full disk) is removed again: no folder with a 0-byte
  // background and no manifest is left in the library.
  auto discard = [&dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  if (auto made = create_project_structure(dir); !made) {
    discard();
    return fail(std::move(made.error()));
  }
  const auto manifest = models::ProjectManifest::create([now] { return now; });
  if (auto saved = save_manifest(dir, manifest, true); !saved) {
    discard();
    return fail(std::move(saved.error()));
  }
  return path_text(dir);
}


// ---------------------------------------------------------------- the take journal

TakeJournal::~TakeJournal() { close(); }

bool TakeJournal::open(const fs::path& project_dir) {
  close();
  warned_ = false;
  if (shared::has_nul(project_dir)) return false;
  fd_ = ::open((project_dir / kTakeJournalName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  // Held while the take records: every process that shares the folder sees the take as being recorded.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
    log()->warn("[Project] Could not lock the take journal: {}", std::strerror(errno));
  return true;
}

bool take_is_being_recorded(const fs::path& project_dir) {
  if (shared::has_nul(project_dir)) return false;
  const int fd = ::open((project_dir / kTakeJournalName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also lets our own shared lock go
  return held;
}

void TakeJournal::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TakeJournal::append(const std::string& line) {
  if (fd_ < 0) return;
  const std::string text = line + "\n";
  // One write for the whole line, so that a crash leaves whole lines and at most one cut one.
  const ssize_t n = ::write(fd_, text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size()) || ::fdatasync(fd_) != 0) {
    if (!warned_) log()->warn("[Project] Could not write the take journal: {}", std::strerror(errno));
    warned_ = true;
  }
}

void TakeJournal::first_timestamp(std::string_view track, std::int64_t ns) {
  append(fmt::format("{{\"track\":{},\"firstTimestampNs\":{}}}", json::quote(track), ns));
}
void TakeJournal::pause_started(std::int64_t ns) { append(fmt::format("{{\"pauseStartNs\":{}}}", ns)); }
void TakeJournal::paused_interval(std::int64_t start_ns, std::int64_t end_ns) {
  append(fmt::format("{{\"pausedIntervalNs\":[{},{}]}}", start_ns, end_ns));
}

JournalFacts read_take_journal(const fs::path& project_dir) {
  JournalFacts facts;
  auto bytes = shared::read_file_nofollow(project_dir / kTakeJournalName, shared::MAX_INPUT_FILE_BYTES);
  if (!bytes) return facts;
  auto as_i64 = [](const json::Value& v) -> std::optional<std::int64_t> {
    if (v.type() == json::Value::Type::UInt) return static_cast<std::int64_t>(v.as_uint());
    if (v.type() == json::Value::Type::Int) return v.as_int();
    return std::nullopt;
  };
  std::size_t from = 0;
  while (from < bytes->size()) {
    const std::size_t end = bytes->find('\n', from);
    if (end == std::string::npos) break;  // the last line was cut short
    const std::string_view line(bytes->data() + from, end - from);
    from = end + 1;
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    if (const json::Value* track = v->find("track"); track && track->is_string()) {
      const json::Value* ns = v->find("firstTimestampNs");
      const auto t = ns ? as_i64(*ns) : std::nullopt;
      if (!t || *t <= 0) continue;
      const std::string& name = track->as_string();
      auto& f = facts.first_timestamps;
      std::int64_t* slot = name == "screen" ? &f.screen : name == "webcam" ? &f.webcam : name == "mic" ? &f.mic
                           : name == "cursor" ? &f.cursor : nullptr;
      if (slot && *slot == 0) *slot = *t;
    } else if (const json::Value* iv = v->find("pausedIntervalNs"); iv && iv->is_array() && iv->as_array().size() == 2) {
      const auto a = as_i64(iv->as_array()[0]), b = as_i64(iv->as_array()[1]);
      if (a && b && *a < *b) {
        facts.paused_intervals.emplace_back(*a, *b);
        if (facts.open_pause_start_ns > 0 && *b >= facts.open_pause_start_ns) facts.open_pause_start_ns = 0;
      }
    } else if (const json::Value* ps = v->find("pauseStartNs")) {
      if (const auto t = as_i64(*ps); t && *t > 0) facts.open_pause_start_ns = *t;
    }
  }
  return facts;
}

}  // namespace quorvan::commands::project

namespace quorvan::commands {

void register_project_commands(core::CommandTable& table) {
  using core::Runs;
  using core::arg;
  using core::path_arg;
  table.add("load_project_manifest", Runs::Task,
            [](std::string project_path) -> Result<models::ProjectManifest> {
              return project::load_project_manifest(std::move(project_path));
            },
            path_arg("projectPath"));
  table.add("update_project_manifest", Runs::Task,
            [](std::string project_path, models::ProjectManifest manifest) -> Result<void> {
              return project::update_project_manifest(std::move(project_path), std::move(manifest));
            },
            path_arg("projectPath"), arg<models::ProjectManifest>("manifest"));
  // The document is stored one level below the root of project.json, so it may nest one level less.
  table.add("update_project_editing_state", Runs::Task,
            [](std::string project_path, models::EditingState editing_state) -> Result<void> {
              return project::update_project_editing_state(std::move(project_path), std::move(editing_state));
            },
            path_arg("projectPath"), arg<models::EditingState>("editingState", core::stored_below_root(1)));
  table.add("create_project", Runs::Task, [] { return project::create_project(); });
}

}  // namespace quorvan::commands
