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

// The folders of the projects directory whose manifest loads, in listing order; those holding a
// project.json that does not load go to `damaged` with the reason.
struct WalkedProject {
  fs::path dir;
  models::ProjectManifest manifest;
};
struct DamagedProject {
  fs::path dir;
  std::string reason;
};

// The folders of the projects directory in listing order: no link, only folders (d_type, or lstat
// where the file system does not say).
std::vector<fs::path> project_folders(const fs::path& projects) {
  std::vector<fs::path> out;
  DIR* d = ::opendir(projects.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // A project folder that is a symbolic link is not a project of this folder: it could lead anywhere.
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) out.push_back(projects / name);
  }
  ::closedir(d);
  return out;
}

// Runs `work(i)` for every i below n on a few threads (each folder is independent of the others).
template <typename F>
void for_each_index(std::size_t n, F&& work) {
  const std::size_t threads = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, n / 64 + 1});
  std::atomic<std::size_t> next{0};
  auto loop = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(loop);
  loop();
  for (auto& t : pool) t.join();
}

std::vector<WalkedProject> walk_projects(std::vector<DamagedProject>* damaged = nullptr) {
  const std::vector<fs::path> dirs = project_folders(settings::get_projects_dir());
  // Each folder's manifest, loaded on the pool and then taken in listing order.
  std::vector<std::optional<Result<models::ProjectManifest>>> loaded(dirs.size());
  for_each_index(dirs.size(), [&](std::size_t i) {
    if (!stat_ok(dirs[i] / project::MANIFEST_FILE)) return;
    loaded[i] = project::load_manifest(dirs[i]);
  });
  std::vector<WalkedProject> out;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (!loaded[i]) continue;
    if (!*loaded[i]) {
      if (damaged) damaged->push_back({dirs[i], std::move(loaded[i]->error())});
      continue;
    }
    out.push_back({dirs[i], std::move(**loaded[i])});
  }
  return out;
}

std::string folder_id(const fs::path& dir) {
  fs::path clean;
  for (const auto& c : path_components(dir)) clean /= c;
  return clean.has_filename() ? path_text(clean.filename()) : std::string();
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

std::uint64_t count_segment_files(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (is_segment_file_name(e->d_name)) ++n;
  }
  ::closedir(d);
  return n;
}

bool segments_dir_has_recording(const fs::path& dir) {
  // Only regular files of the folder's own count: an init.mp4 or segments that are links, FIFOs or
  // devices make no recording, nor segments without one whole fragment (only box headers are read).
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstatat(fd, "init.mp4", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    if (!is_segment_file_name(e->d_name)) continue;
    const int seg = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    found = seg >= 0 && ::fstat(seg, &st) == 0 && S_ISREG(st.st_mode) &&
            platform::media::scan_fragments_fd(seg, static_cast<std::uint64_t>(st.st_size)).fragments > 0;
    if (seg >= 0) ::close(seg);
    if (found) break;
  }
  ::closedir(d);
  return found;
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

std::vector<RecentProjectSummary> list_recent_projects() {
  std::vector<RecentProjectSummary> out;
  std::vector<DamagedProject> damaged;
  for (auto& p : walk_projects(&damaged)) {
    const auto& m = p.manifest;
    if (!m.media.screen_preview || !stat_ok(p.dir / *m.media.screen_preview) || m.merging) continue;
    const std::string id = folder_id(p.dir);
    out.push_back(RecentProjectSummary{
        .id = id,
        .display_name = id,
        .path = path_text(p.dir),
        .created_at = m.created_at,
        .modified_at = m.modified_at,
        .duration_seconds = m.recording.duration_seconds,
        .original_width = m.recording.original_width,
        .original_height = m.recording.original_height,
        .source_name = m.recording.source_name,
        .source_type = m.recording.source_type,
    });
  }
  for (auto& d : damaged) {
    // The folder's own times stand in for the manifest's.
    struct stat st {};
    const bool known = ::stat(d.dir.c_str(), &st) == 0;
    const auto at = [&](const timespec& t) {
      return known ? models::rfc3339_utc(models::TimePoint(std::chrono::duration_cast<models::TimePoint::duration>(
                         std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec))))
                   : std::string();
    };
    const std::string id = folder_id(d.dir);
    out.push_back(RecentProjectSummary{
        .id = id,
        .display_name = id,
        .path = path_text(d.dir),
        .created_at = at(st.st_mtim),
        .modified_at = at(st.st_mtim),
        .source_type = "screen",
        .damaged = shared::lossy_utf8(d.reason),
    });
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.modified_at > b.modified_at; });
  return out;
}

std::vector<RecoverableProject> list_recoverable_projects() {
  const std::vector<WalkedProject> walked = walk_projects();
  // The tracks of each take are looked at on the pool too; the entries keep the listing's order.
  std::vector<std::optional<RecoverableProject>> entries(walked.size());
  for_each_index(walked.size(), [&](std::size_t i) {
    const auto& p = walked[i];
    const auto& media = p.manifest.media;
    if (media.screen_preview && stat_ok(p.dir / *media.screen_preview)) return;
    const fs::path screen = p.dir / media.screen_segments_dir;
    if (!segments_dir_has_recording(screen)) return;
    auto has = [&](const std::optional<std::string>& d) { return d && segments_dir_has_recording(p.dir / *d); };
    entries[i] = RecoverableProject{
        .id = folder_id(p.dir),
        .path = path_text(p.dir),
        .created_at = p.manifest.created_at,
        .screen_segment_count = count_segment_files(screen),
        .has_webcam = has(media.webcam_segments_dir),
        .has_mic = has(media.mic_segments_dir),
    };
  });
  std::vector<RecoverableProject> out;
  for (auto& e : entries) {
    if (e) out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  return out;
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
