#include "commands/library.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/command_table.hpp"
#include "commands/process_util.hpp"
#include "commands/project.hpp"
#include "commands/settings.hpp"
#include "commands/shared.hpp"
#include "platform/media/segment_files.hpp"
#include "base/json/value.hpp"
#include "platform/system/atomic_file.hpp"
#include "platform/system/log.hpp"

namespace quorvan::commands::library {

namespace {

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::commands::library"); }

using shared::os_error;
using shared::path_text;
using shared::stat_ok;

// A path as a debug form writes it: between double quotes, with backslash escapes.
std::string debug_quoted(const fs::path& p) {
  const std::string text = path_text(p);
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Opens a directory without following a link at its last component.
int open_dir_nofollow(int parent_fd, const char* name) {
  return ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes `name` in the directory `parent_fd`: a directory with all it holds, anything else
// (a symbolic link included) by unlinking it. Answers 0 or an errno.
int remove_at(int parent_fd, const char* name) {
  struct stat st {};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent_fd, name, 0) == 0 ? 0 : errno;
  const int fd = open_dir_nofollow(parent_fd, name);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if ((err = remove_at(::dirfd(d), e->d_name)) != 0) break;
  }
  ::closedir(d);
  if (err != 0) return err;
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Makes room for a copy at `target`: a symbolic link there is removed so that nothing is written
// through it.
std::error_code clear_link(const fs::path& target) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::error_code() : ec;
  if (fs::is_symlink(st)) fs::remove(target, ec);
  return ec;
}

}  // namespace

// ---------------------------------------------------------------- track directories

namespace {
// A segment file's name; a segment still being made when the take ended (".seg_N.m4s.partial") counts
// too: recovery keeps its complete fragments, so a take killed before its first segment was done is
// offered.
bool is_segment_file_name(std::string_view name) {
  if (!shared::is_valid_utf8(name)) return false;
  return (name.starts_with("seg_") && name.ends_with(".m4s")) ||
         (name.starts_with(".seg_") && name.ends_with(".m4s.partial"));
}
}  // namespace

namespace {
// Calls `each(entry)` for every entry of the folder open at `fd` (which it closes) but "." and "..", in
// listing order, through `buffer`, until `each` answers false. False when the folder cannot be listed.
template <typename F>
bool for_each_entry(int fd, std::vector<char>& buffer, F&& each) {
  const shared::Fd held(fd);
  if (buffer.size() < 32768) buffer.resize(32768);
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n <= 0) return n == 0;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!each(*e)) return true;
    }
  }
}

// What a track folder holds: whether it is a recording ("init.mp4" a regular file, not a link, and at
// least one segment file a regular file holding a whole fragment, of which only box headers are read)
// and, with `count`, its segment files by name.
struct TrackLook {
  bool recording = false;
  std::uint64_t segments = 0;
};

TrackLook look_at_track(int at_fd, const char* dir, bool count, std::vector<char>& buffer) {
  TrackLook out;
  const int fd = ::openat(at_fd, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstatat(fd, "init.mp4", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  for_each_entry(fd, buffer, [&](const dirent64& e) {
    if (!is_segment_file_name(e.d_name)) return true;
    ++out.segments;
    if (!out.recording) {
      // Opened without following a link and without waiting on a FIFO.
      const int seg = ::openat(fd, e.d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      out.recording = seg >= 0 && ::fstat(seg, &st) == 0 && S_ISREG(st.st_mode) &&
                      platform::media::scan_fragments_fd(seg, static_cast<std::uint64_t>(st.st_size)).fragments > 0;
      if (seg >= 0) ::close(seg);
    }
    return count || !out.recording;
  });
  if (!out.recording) out.segments = 0;
  return out;
}
}  // namespace

std::uint64_t count_segment_files(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<char> buffer;
  std::uint64_t n = 0;
  for_each_entry(fd, buffer, [&](const dirent64& e) {
    if (is_segment_file_name(e.d_name)) ++n;
    return true;
  });
  return n;
}

bool segments_dir_has_recording(const fs::path& dir) {
  // Only regular files of the folder's own count: an init.mp4 or segments that are links, FIFOs or
  // devices make no recording, nor segments without one whole fragment.
  std::vector<char> buffer;
  return look_at_track(AT_FDCWD, dir.c_str(), false, buffer).recording;
}

// ---------------------------------------------------------------- paths

std::vector<std::string> path_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool is_inside_by_components(const fs::path& path, const fs::path& dir, bool strictly) {
  const auto pc = path_components(path);
  const auto dc = path_components(dir);
  if (std::find(pc.begin(), pc.end(), "..") != pc.end()) return false;
  if (pc.size() < dc.size() + (strictly ? 1 : 0)) return false;
  return std::equal(dc.begin(), dc.end(), pc.begin());
}

std::error_code remove_tree_nofollow(const fs::path& dir) {
  fs::path clean;
  for (const auto& c : path_components(dir)) clean /= c;
  if (dir.is_absolute()) clean = dir.root_path() / clean;
  if (!clean.has_filename() || clean.filename() == "..") return std::make_error_code(std::errc::invalid_argument);
  const fs::path parent = clean.parent_path().empty() ? fs::path(".") : clean.parent_path();
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return {errno, std::system_category()};
  const int err = remove_at(parent_fd, clean.filename().c_str());
  ::close(parent_fd);
  return err ? std::error_code(err, std::system_category()) : std::error_code();
}

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  if (!stat_ok(destination)) {
    if (auto ec = shared::create_dir_all(destination)) {
      return fail(fmt::format("Failed to create dir {}: {}", debug_quoted(destination), os_error(ec)));
    }
  }
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(fmt::format("Failed to read dir: {}", os_error(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("Failed to read entry: {}", os_error(ec)));
    const fs::path from = it->path();
    const fs::path target = destination / from.filename();
    auto copy_failed = [&](const std::error_code& e) {
      return fail(fmt::format("Failed to copy {}: {}", debug_quoted(from), os_error(e)));
    };
    std::error_code st_ec;
    const fs::file_status st = fs::symlink_status(from, st_ec);
    if (st_ec) return copy_failed(st_ec);
    if (fs::is_symlink(st)) {
      // A link is copied as the same link: following it could leave the tree or loop forever.
      std::error_code e;
      const fs::path link = fs::read_symlink(from, e);
      if (e) return copy_failed(e);
      if (fs::exists(fs::symlink_status(target, e)) && !fs::is_directory(fs::symlink_status(target, e))) {
        fs::remove(target, e);
        if (e) return copy_failed(e);
      }
      fs::create_symlink(link, target, e);
      if (e) return copy_failed(e);
      continue;
    }
    if (fs::is_directory(st)) {
      if (auto e = clear_link(target)) return copy_failed(e);
      auto r = copy_dir_recursive(from, target);
      if (!r) return r;
      continue;
    }
    if (auto e = clear_link(target)) return copy_failed(e);
    std::error_code e;
    fs::copy_file(from, target, fs::copy_options::overwrite_existing, e);
    if (e) return copy_failed(e);
  }
  return ok();
}

// ---------------------------------------------------------------- listings

namespace {

// The folders of the projects folder in listing order: no link, only folders (d_type, or lstat where
// the file system does not say). The names are kept in one block, each ended by a NUL.
struct FolderNames {
  std::string text;
  std::vector<std::uint32_t> starts;
};

FolderNames folder_names(int projects_fd) {
  FolderNames out;
  std::vector<char> buffer;
  // Listed through a descriptor of its own: the workers keep using projects_fd.
  const int fd = ::openat(projects_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  for_each_entry(fd, buffer, [&](const dirent64& e) {
    // A project folder that is a symbolic link is not a project of this folder: it could lead anywhere.
    bool dir = e.d_type == DT_DIR;
    if (e.d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(projects_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) {
      out.starts.push_back(static_cast<std::uint32_t>(out.text.size()));
      out.text.append(e.d_name).push_back('\0');
    }
    return true;
  });
  return out;
}

// Runs `work(i)` for every i below n on a few threads (each folder is independent of the others),
// handing the indices out in short runs.
template <typename F>
void for_each_index(std::size_t n, F&& work) {
  constexpr std::size_t run = 16;
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, n / (4 * run) + 1});
  std::atomic<std::size_t> next{0};
  auto loop = [&] {
    for (std::size_t from; (from = next.fetch_add(run, std::memory_order_relaxed)) < n;) {
      for (std::size_t i = from; i < std::min(n, from + run); ++i) work(i);
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(loop);
  loop();
  for (auto& t : pool) t.join();
}

// What a worker keeps between folders, so that reading one allocates nothing new.
struct Scratch {
  std::string text;
  std::vector<char> entries;
};

// A folder of the projects folder as a listing takes it. The quick way: the folder opened once (never
// through a link) and everything below looked at relative to it; its project.json a regular file of
// at most MAX_MANIFEST_BYTES, valid UTF-8, of the current schema, read straight into the record, its
// media paths inside the folder. Whatever the quick way cannot take as it is (no folder to open, a
// manifest that is a link, too large, damaged, of another schema, with media paths to resolve or
// refuse) goes the way a project is opened: by its path through load_manifest, which migrates,
// restores from the backup and says what is wrong.
class ListedFolder {
 public:
  enum class Is { NoManifest, Open, ByPath };

  ListedFolder(int projects_fd, const char* name, fs::path path, Scratch& scratch) : path_(std::move(path)) {
    dir_ = shared::Fd(::openat(projects_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_) is_ = read_manifest(scratch.text);
    if (is_ != Is::ByPath) return;
    dir_ = shared::Fd();
    // As stat(2) of project.json says (a link followed), then as the loader finds it.
    if (!stat_ok(path_ / project::MANIFEST_FILE)) {
      is_ = Is::NoManifest;
      return;
    }
    loaded_ = project::load_manifest(path_);
  }

  Is is() const { return is_; }
  const fs::path& path() const { return path_; }
  // Open: the manifest; ByPath: the loader's answer.
  const models::ProjectManifest* manifest() const {
    if (manifest_) return &*manifest_;
    return loaded_ && *loaded_ ? &**loaded_ : nullptr;
  }
  const std::string* load_error() const { return loaded_ && !*loaded_ ? &loaded_->error() : nullptr; }

  // Whether a media path of the manifest names something, links followed (as stat(2) says).
  bool exists(const std::string& rel) const {
    struct stat st {};
    if (is_ == Is::Open) return ::fstatat(dir_.get(), rel.c_str(), &st, 0) == 0;
    return stat_ok(path_ / rel);
  }
  bool preview_exists() const {
    const auto& preview = manifest()->media.screen_preview;
    if (!preview) return false;
    return preview_seen_ ? *preview_seen_ : exists(*preview);
  }
  TrackLook track(const std::string& rel, bool count, Scratch& scratch) const {
    if (is_ == Is::Open) return look_at_track(dir_.get(), rel.c_str(), count, scratch.entries);
    return look_at_track(AT_FDCWD, (path_ / rel).c_str(), count, scratch.entries);
  }

 private:
  Is read_manifest(std::string& text) {
    const int fd = ::openat(dir_.get(), project::MANIFEST_FILE.data(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Is::NoManifest : Is::ByPath;
    const shared::Fd held(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > shared::MAX_MANIFEST_BYTES)
      return Is::ByPath;
    // project.json is only ever replaced whole (renamed into place), never written in place: the
    // size it had when it was opened is its size. A read that gives less is taken by path.
    const auto size = static_cast<std::size_t>(st.st_size);
    text.resize(size);
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = ::read(fd, text.data() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Is::ByPath;
      got += static_cast<std::size_t>(n);
    }
    if (!shared::is_valid_utf8(text)) return Is::ByPath;
    // Read straight from the text, a manifest is what parsing it and reading the value would give;
    // any failure is left to the loader, for its texts and its repairs.
    auto parsed = json::from_text<models::ProjectManifest>(text);
    if (!parsed || parsed->version != project::CURRENT_SCHEMA_VERSION) return Is::ByPath;
    auto checked = project::check_media_paths_at(dir_.get(), path_, parsed->media);
    if (!checked) return Is::ByPath;
    manifest_ = std::move(*parsed);
    preview_seen_ = *checked;
    return Is::Open;
  }

  Is is_ = Is::ByPath;
  fs::path path_;
  shared::Fd dir_;
  std::optional<models::ProjectManifest> manifest_;
  std::optional<bool> preview_seen_;
  std::optional<Result<models::ProjectManifest>> loaded_;
};

// Each folder of the projects folder that holds a project.json, looked at on the pool by
// `look(folder, scratch)`: what the listing needs of it (an entry or none), in listing order. Nothing
// else of a folder is kept.
template <typename T, typename Look>
std::vector<std::optional<T>> walk_projects(Look&& look) {
  const fs::path projects = settings::get_projects_dir();
  const int projects_fd = ::open(projects.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (projects_fd < 0) return {};
  const shared::Fd held(projects_fd);
  const FolderNames names = folder_names(projects_fd);
  std::vector<std::optional<T>> slots(names.starts.size());
  for_each_index(slots.size(), [&](std::size_t i) {
    thread_local Scratch scratch;
    const char* name = names.text.data() + names.starts[i];
    const ListedFolder folder(projects_fd, name, projects / name, scratch);
    if (folder.is() != ListedFolder::Is::NoManifest) slots[i] = look(folder, scratch);
  });
  return slots;
}

// The order of a listing: by the key, newest (greatest, byte by byte) first, equal keys in the order
// given; the entries are moved into their places. The sort compares the keys' first bytes held side
// by side (the whole keys only when those are equal), not the entries scattered in memory.
template <typename T, typename Key>
std::vector<T> newest_first(std::vector<T*> kept, Key key) {
  constexpr std::size_t kHead = 32;
  struct SortKey {
    char head[kHead];
    std::size_t size;
    const std::string* whole;
    T* entry;
  };
  std::vector<SortKey> keys(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string& k = key(*kept[i]);
    keys[i].size = k.size();
    keys[i].whole = &k;
    keys[i].entry = kept[i];
    std::memcpy(keys[i].head, k.data(), std::min(kHead, k.size()));
  }
  std::stable_sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    const std::size_t n = std::min({a.size, b.size, kHead});
    if (const int c = std::memcmp(a.head, b.head, n); c != 0) return c > 0;
    if (a.size <= kHead || b.size <= kHead) return a.size > b.size;  // one is a prefix of the other
    return *a.whole > *b.whole;
  });
  std::vector<T> out;
  out.reserve(keys.size());
  for (const SortKey& k : keys) out.push_back(std::move(*k.entry));
  return out;
}

RecentProjectSummary recent_summary(const ListedFolder& folder, const models::ProjectManifest& m) {
  std::string id = path_text(folder.path().filename());
  return RecentProjectSummary{
      .id = id,
      .display_name = std::move(id),
      .path = path_text(folder.path()),
      .created_at = m.created_at,
      .modified_at = m.modified_at,
      .duration_seconds = m.recording.duration_seconds,
      .original_width = m.recording.original_width,
      .original_height = m.recording.original_height,
      .source_name = m.recording.source_name,
      .source_type = m.recording.source_type,
  };
}

// A take whose project.json cannot be read: the folder's own times stand in for the manifest's.
RecentProjectSummary damaged_summary(const fs::path& dir, const std::string& reason) {
  struct stat st {};
  const bool known = ::stat(dir.c_str(), &st) == 0;
  const auto at = [&](const timespec& t) {
    return known ? models::rfc3339_utc(models::TimePoint(std::chrono::duration_cast<models::TimePoint::duration>(
                       std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec))))
                 : std::string();
  };
  std::string id = path_text(dir.filename());
  return RecentProjectSummary{
      .id = id,
      .display_name = std::move(id),
      .path = path_text(dir),
      .created_at = at(st.st_mtim),
      .modified_at = at(st.st_mtim),
      .source_type = "screen",
      .damaged = shared::lossy_utf8(reason),
  };
}

}  // namespace

std::vector<RecentProjectSummary> list_recent_projects() {
  auto slots = walk_projects<RecentProjectSummary>(
      [](const ListedFolder& folder, Scratch&) -> std::optional<RecentProjectSummary> {
        if (const auto* m = folder.manifest()) {
          if (!m->media.screen_preview || m->merging || !folder.preview_exists()) return std::nullopt;
          return recent_summary(folder, *m);
        }
        if (const auto* reason = folder.load_error()) return damaged_summary(folder.path(), *reason);
        return std::nullopt;
      });
  // The finished projects in listing order, then the damaged ones, before the sort.
  std::vector<RecentProjectSummary*> kept;
  for (const bool damaged : {false, true}) {
    for (auto& s : slots)
      if (s && s->damaged.has_value() == damaged) kept.push_back(&*s);
  }
  return newest_first(std::move(kept),
                      [](const RecentProjectSummary& e) -> const std::string& { return e.modified_at; });
}

std::vector<RecoverableProject> list_recoverable_projects() {
  auto slots = walk_projects<RecoverableProject>(
      [](const ListedFolder& folder, Scratch& scratch) -> std::optional<RecoverableProject> {
        const auto* m = folder.manifest();
        if (!m || folder.preview_exists()) return std::nullopt;
        const auto& media = m->media;
        const TrackLook screen = folder.track(media.screen_segments_dir, true, scratch);
        if (!screen.recording) return std::nullopt;
        auto has = [&](const std::optional<std::string>& d) { return d && folder.track(*d, false, scratch).recording; };
        return RecoverableProject{
            .id = path_text(folder.path().filename()),
            .path = path_text(folder.path()),
            .created_at = m->created_at,
            .screen_segment_count = screen.segments,
            .has_webcam = has(media.webcam_segments_dir),
            .has_mic = has(media.mic_segments_dir),
        };
      });
  std::vector<RecoverableProject*> kept;
  for (auto& s : slots)
    if (s) kept.push_back(&*s);
  return newest_first(std::move(kept), [](const RecoverableProject& e) -> const std::string& { return e.created_at; });
}

// ---------------------------------------------------------------- recovery

namespace {

// The cursor and input files a take killed before its stop lacks, from the journals the input
// recorder kept as it ran: each whole line one element of the file's array (a line cut short by the
// crash is dropped). Written owner-only, like every file of the cursor folder.
void rebuild_input_files(const fs::path& cursor_dir) {
  static constexpr std::pair<const char*, const char*> lists[] = {{"mousemoves.json", "mousemoves.journal"},
                                                                  {"mouseclicks.json", "mouseclicks.journal"},
                                                                  {"keystrokes.json", "keystrokes.journal"}};
  for (const auto& [file, journal] : lists) {
    // A list the take wrote is kept; anything else at its name (a link left there) is replaced below.
    if (struct stat st{}; ::lstat((cursor_dir / file).c_str(), &st) == 0 && S_ISREG(st.st_mode)) continue;
    auto bytes = shared::read_file_nofollow(cursor_dir / journal, shared::MAX_INPUT_FILE_BYTES);
    if (!bytes) continue;
    std::string text = "[";
    std::size_t from = 0, kept = 0;
    while (from < bytes->size()) {
      const std::size_t end = bytes->find('\n', from);
      if (end == std::string::npos) break;
      const std::string_view line(bytes->data() + from, end - from);
      from = end + 1;
      if (auto v = json::parse(line); !v || !v->is_object()) continue;
      if (kept++ > 0) text += ',';
      text += line;
    }
    text += ']';
    // Replaced whole (a link left at the name is not followed), as the recorder writes its files.
    if (!platform::system::write_file_atomically(cursor_dir / file, text, 0600, platform::system::FileMode::Exact))
      continue;
    log()->info("[Recover] Rebuilt {} with {} records from its journal", file, kept);
  }
}

// What recovery finds in a track folder before it changes anything: whether its init.mp4 is a regular
// file, how many of its segments (finished or left unfinished) are regular files holding a whole
// fragment, and the names of those that are no regular files (a symbolic link, dangling or not, a
// FIFO, a device, a folder). No link is followed.
struct TrackCheck {
  bool init_regular = false;
  std::size_t usable = 0;
  std::vector<std::string> unusable;
};

TrackCheck check_track(const shared::ProjectDir& folder, const std::string& track) {
  TrackCheck out;
  auto fd = folder.open(track, O_RDONLY | O_DIRECTORY);
  if (!fd) return out;
  struct stat st {};
  out.init_regular = ::fstatat(fd->get(), "init.mp4", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  DIR* d = ::fdopendir(fd->get());
  if (!d) return out;
  (void)fd->release();  // the listing owns it now
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!is_segment_file_name(name)) continue;
    // Opened without following a link and without waiting on a FIFO; only the boxes' headers are read.
    const int seg = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    const bool regular = seg >= 0 && ::fstat(seg, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular) {
      out.unusable.emplace_back(name);
    } else if (platform::media::scan_fragments_fd(seg, static_cast<std::uint64_t>(st.st_size)).fragments > 0) {
      ++out.usable;
    }
    if (seg >= 0) ::close(seg);
  }
  ::closedir(d);
  std::sort(out.unusable.begin(), out.unusable.end());
  return out;
}

}  // namespace

Result<RecoveredProject> recover_project(std::string project_path) {
  return recover_project(std::move(project_path), preview::MediaTools{});
}

Result<RecoveredProject> recover_project(std::string project_path, const preview::MediaTools& tools) {
  const fs::path dir{project_path};
  auto loaded = project::load_manifest(dir);
  if (!loaded) return fail(std::move(loaded.error()));
  models::ProjectManifest m = std::move(*loaded);
  auto folder = shared::ProjectDir::open(dir);
  if (!folder) {
    if (folder.error() == std::errc::too_many_symbolic_link_levels) return fail(shared::ProjectDir::link_refusal(dir));
    return fail(fmt::format("Failed to open project folder {}: {}", path_text(dir), os_error(folder.error())));
  }

  // Everything is checked before anything changes: a track's files that are no regular files of the
  // folder's own are left out like damaged segments, and without a usable screen track nothing is
  // touched. A segment left unfinished counts as a recording (its complete fragments are kept below).
  const TrackCheck screen = check_track(*folder, m.media.screen_segments_dir);
  if (!screen.init_regular || screen.usable == 0) return fail("No screen segments to recover in this project");
  std::vector<std::string> no_files;  // "{track}/{name}" of each segment that is no regular file
  for (const std::optional<std::string>& track : {std::optional<std::string>(m.media.screen_segments_dir),
                                                  m.media.webcam_segments_dir, m.media.mic_segments_dir}) {
    if (!track) continue;
    for (const auto& name : check_track(*folder, *track).unusable) {
      no_files.push_back(fmt::format("{}/{}", shared::lossy_utf8(*track), shared::lossy_utf8(name)));
      log()->warn("[Recover] {} is not a regular file; left out", no_files.back());
    }
  }
  rebuild_input_files(dir / m.media.cursor_dir);
  ::unlink((dir / project::kSpaceReserveName).c_str());
  // What the stop would have handed over, from the journal the take kept as it ran: the first
  // timestamps place the camera, the microphone and the cursor against the screen, the pauses are
  // cut out of the first edit. The track runs on to where the recording ended.
  const auto journal = project::read_take_journal(dir);
  auto& firsts = m.recording.track_first_timestamps;
  for (auto [slot, kept] : {std::pair{&firsts.screen, journal.first_timestamps.screen},
                            std::pair{&firsts.webcam, journal.first_timestamps.webcam},
                            std::pair{&firsts.mic, journal.first_timestamps.mic},
                            std::pair{&firsts.cursor, journal.first_timestamps.cursor}}) {
    if (*slot <= 0 && kept > 0) *slot = kept;
  }
  take::TakeTimes times;
  times.session_start_ns = m.recording.session_start_time_ns;
  times.pauses = journal.paused_intervals;
  times.open_pause_start_ns = journal.open_pause_start_ns;
  auto done = take::finalise(dir, std::move(m), times, {log(), "[Recover]"}, tools);
  if (!done) return fail(std::move(done.error()));
  for (const auto& w : done->warnings) log()->warn("[Recover] {}", w);
  log()->info("[Recover] Recovered project at {}", project_path);
  // The answer names every segment left out: those the previews could not use, and those that were no
  // file to use at all (an unfinished one among them is gone before the previews look).
  RecoveredProject out{std::move(done->manifest), std::move(done->warnings)};
  for (auto& path : no_files) {
    if (std::find(done->left_out.begin(), done->left_out.end(), path) != done->left_out.end()) continue;
    out.warnings.push_back(fmt::format("{} is not a regular file and was left out", path));
  }
  return out;
}

// ---------------------------------------------------------------- deletion and copying

Result<void> delete_project(std::string project_path) {
  const fs::path projects = settings::get_projects_dir();
  const fs::path target{project_path};
  const auto refuse = [&] { return fail(fmt::format("Refusing to delete path outside of projects dir: {}", project_path)); };
  if (!is_inside_by_components(target, projects, true)) return refuse();

  // The components say "inside"; make sure the file system agrees: no link on the way may lead out,
  // and the folder itself must not be a link.
  fs::path clean = target.root_path();
  for (const auto& c : path_components(target)) clean /= c;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(clean, ec);
  if (!ec && fs::is_symlink(st)) return fail(fmt::format("Refusing to delete symbolic link: {}", project_path));
  const fs::path projects_real = fs::canonical(projects, ec);
  if (ec) return refuse();
  const fs::path parent_real = fs::canonical(clean.parent_path(), ec);
  if (ec) return fail(fmt::format("Failed to delete project: {}", os_error(ec)));
  if (!is_inside_by_components(parent_real / clean.filename(), projects_real, true)) return refuse();

  if (project::take_is_being_recorded(parent_real / clean.filename())) {
    return fail(fmt::format("Refusing to delete a take that is being recorded: {}", project_path));
  }
  const int parent_fd = ::open(parent_real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent_fd < 0) return fail(fmt::format("Failed to delete project: {}", os_error(errno)));
  struct stat lst {};
  int err = 0;
  if (::fstatat(parent_fd, clean.filename().c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
  } else if (S_ISLNK(lst.st_mode)) {
    ::close(parent_fd);
    return fail(fmt::format("Refusing to delete symbolic link: {}", project_path));
  } else if (!S_ISDIR(lst.st_mode)) {
    err = ENOTDIR;
  } else {
    err = remove_at(parent_fd, clean.filename().c_str());
  }
  ::close(parent_fd);
  if (err != 0) return fail(fmt::format("Failed to delete project: {}", os_error(err)));
  return ok();
}

Result<std::string> copy_project(std::string source_path, std::string dest_path) {
  // A project folder that is a link could be anything anywhere: it is not copied.
  if (shared::is_symlink_nofollow(source_path)) {
    return fail(shared::ProjectDir::link_refusal(source_path));
  }
  // A take that is being recorded is not whole yet: a copy of it would be a broken project.
  if (project::take_is_being_recorded(fs::path(source_path))) {
    return fail(fmt::format("Refusing to copy a take that is being recorded: {}", source_path));
  }
  // A destination inside the source would be copied into itself again and again.
  std::error_code ec;
  const fs::path source_real = fs::canonical(fs::path(source_path), ec);
  if (!ec) {
    const fs::path dest_real = fs::weakly_canonical(fs::absolute(fs::path(dest_path)), ec);
    if (!ec && is_inside_by_components(dest_real, source_real, false)) {
      return fail(fmt::format("Refusing to copy a project into itself: {}", dest_path));
    }
  }
  // The copy goes into a folder it makes itself: whatever is at the destination already (a project,
  // a folder, a file, a link to any of them) is left as it is.
  const fs::path dest(dest_path);
  if (struct stat st {}; ::lstat(dest.c_str(), &st) == 0) {
    return fail(fmt::format("Refusing to copy onto an existing path: {}", dest_path));
  }
  if (dest.has_parent_path()) {
    if (auto e = shared::create_dir_all(dest.parent_path())) {
      return fail(fmt::format("Failed to create destination directory: {}", os_error(e)));
    }
  }
  if (::mkdir(dest.c_str(), 0777) != 0) {
    if (errno == EEXIST) return fail(fmt::format("Refusing to copy onto an existing path: {}", dest_path));
    return fail(fmt::format("Failed to create destination directory: {}", os_error(errno)));
  }
  if (auto r = copy_dir_recursive(fs::path(source_path), dest); !r) {
    (void)remove_tree_nofollow(dest);  // the folder is the copy's own: a failed copy leaves none
    return fail(std::move(r.error()));
  }
  return dest_path;
}

}  // namespace quorvan::commands::library

namespace quorvan::commands {

void register_library_commands(core::CommandTable& table) {
  using core::arg;
  using core::path_arg;
  using core::Runs;
  namespace lib = library;
  table.add("list_recent_projects", Runs::Task,
            [] { return Result<std::vector<lib::RecentProjectSummary>>(lib::list_recent_projects()); });
  table.add("list_recoverable_projects", Runs::Task,
            [] { return Result<std::vector<lib::RecoverableProject>>(lib::list_recoverable_projects()); });
  table.add("recover_project", Runs::Task,
            [](std::string project_path) { return lib::recover_project(std::move(project_path)); },
            path_arg("projectPath"));
  table.add("delete_project", Runs::Task, &lib::delete_project, path_arg("projectPath"));
  table.add("copy_project", Runs::Task,
            [](std::string source_path, std::string dest_path) -> Result<std::string> {
              return lib::copy_project(std::move(source_path), std::move(dest_path));
            },
            path_arg("sourcePath"), path_arg("destPath"));
}

}  // namespace quorvan::commands
