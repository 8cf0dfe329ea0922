#include "commands/preview.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/command_table.hpp"
#include "commands/settings.hpp"
#include "commands/shared.hpp"
#include "platform/media/segment_files.hpp"
#include "platform/system/fd_io.hpp"
#include "platform/system/log.hpp"

namespace quorvan::commands::preview {

namespace {

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::commands::preview"); }

using shared::lossy_utf8;
using shared::os_error;
using shared::is_regular;
using shared::path_text;
using shared::stat_ok;

// A path as ffmpeg is to take it: always a file, also when its name begins with "-" or holds ":"
// (which ffmpeg would read as an option or a protocol).
std::string ffmpeg_file(std::string_view path) { return "file:" + std::string(path); }

using platform::system::write_all;

// The names in a directory, or the listing's errno. Entries are taken as the directory yields them.
std::expected<std::vector<std::string>, int> list_names_of(DIR* d);

std::expected<std::vector<std::string>, int> list_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(errno);
  return list_names_of(d);
}

// The names in the open folder `dir_fd` (which stays open).
std::expected<std::vector<std::string>, int> list_names_at(int dir_fd) {
  const int fd = ::dup(dir_fd);
  if (fd < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  ::rewinddir(d);
  return list_names_of(d);
}

// Takes the listing and closes it.
std::expected<std::vector<std::string>, int> list_names_of(DIR* d) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(err);
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  return names;
}

// The native join's reading of a sequence number: "seg_" and ".m4s" removed wherever they occur,
// then a decimal integer as strtol reads it (leading blanks, one sign); no number gives 0.
long native_sequence_number(std::string name) {
  for (std::string_view token : {std::string_view("seg_"), std::string_view(".m4s")}) {
    for (std::size_t at; (at = name.find(token)) != std::string::npos;) name.erase(at, token.size());
  }
  errno = 0;
  const long v = std::strtol(name.c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : v;
}

std::string fixed6(double v) { return fmt::format("{:.6f}", v); }

}  // namespace

// ---------------------------------------------------------------- segment files

bool is_segment_name(std::string_view name) {
  return name.size() >= 4 && name.starts_with("seg_") && name.ends_with(".m4s");
}

std::int32_t segment_sequence_number(std::string_view name) {
  while (name.starts_with("seg_")) name.remove_prefix(4);
  while (name.ends_with(".m4s")) name.remove_suffix(4);
  if (name.starts_with('+')) {
    name.remove_prefix(1);
    if (name.starts_with('-') || name.starts_with('+')) return 0;
  }
  std::int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || ptr != name.data() + name.size() || name.empty()) return 0;
  return value;
}

std::vector<std::string> sort_segment_names(std::vector<std::string> names) {
  // Names first, so that segments with equal numbers ("seg_01", "seg_1") always come out in the same
  // order rather than in whatever order the file system lists them.
  std::sort(names.begin(), names.end());
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return segment_sequence_number(lossy_utf8(a)) < segment_sequence_number(lossy_utf8(b));
  });
  return names;
}

// ---------------------------------------------------------------- native join

std::string_view native_join_error_text(int code) {
  switch (code) {
    case -1: return "Invalid parameters";
    case -2: return "init.mp4 not found";
    case -3: return "Failed to list directory";
    case -4: return "No segment files found";
    case -5: return "Failed to read init.mp4";
    case -6: return "Failed to write output file";
    default: return "Unknown error";
  }
}

namespace {

// The largest initialisation segment read: it holds the tracks' descriptions, a few hundred bytes.
constexpr std::uint64_t MAX_INIT_BYTES = 16u << 20;

// Copies the first `n` bytes of `from` to `to` in pieces of 1 MiB.
bool copy_prefix(int from, int to, std::uint64_t n) {
  std::vector<char> buf(1u << 20);
  std::uint64_t at = 0;
  while (at < n) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - at));
    const ssize_t r = ::pread(from, buf.data(), want, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (!write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(r)))) return false;
    at += static_cast<std::uint64_t>(r);
  }
  return true;
}

// A segment file of the track folder opened for reading: never through a link, a regular file only.
// The error says why it is left out.
std::expected<shared::Fd, std::string> open_segment(int dir_fd, const std::string& name) {
  auto fd = shared::open_below(dir_fd, name, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error() == std::errc::too_many_symbolic_link_levels) return std::unexpected(std::string("a symbolic link"));
    return std::unexpected(os_error(fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return std::move(*fd);
}

}  // namespace

int native_join_segments(const char* segments_dir, const char* output) {
  if (!segments_dir || !output) {
    log()->error("[ScreenCapture] Remux: invalid parameters");
    return -1;
  }
  const fs::path dir(segments_dir);
  const fs::path out(output);
  log()->info("[ScreenCapture] Concatenating segments from {} to {}", segments_dir, output);
  auto dir_fd = shared::open_dir_nofollow(dir);
  auto init = dir_fd ? open_segment(dir_fd->get(), "init.mp4") : std::unexpected(std::string("no folder"));
  if (!init) {
    log()->error("[ScreenCapture] Remux: init.mp4 not found at {}", path_text(dir / "init.mp4"));
    return -2;
  }
  auto names = list_names(dir);
  if (!names) {
    log()->error("[ScreenCapture] Remux: failed to list directory: {}", os_error(names.error()));
    return -3;
  }
  std::vector<std::string> segments;
  for (auto& n : *names) {
    if (is_segment_name(n)) segments.push_back(std::move(n));
  }
  std::sort(segments.begin(), segments.end());
  std::stable_sort(segments.begin(), segments.end(), [](const std::string& a, const std::string& b) {
    return native_sequence_number(a) < native_sequence_number(b);
  });
  if (segments.empty()) {
    log()->error("[ScreenCapture] Remux: no segment files found");
    return -4;
  }
  log()->info("[ScreenCapture] Found {} segments to concatenate", segments.size());
  ::unlink(out.c_str());
  struct stat ist {};
  if (::fstat(init->get(), &ist) != 0 || static_cast<std::uint64_t>(ist.st_size) > MAX_INIT_BYTES) {
    log()->error("[ScreenCapture] Remux: failed to read init.mp4");
    return -5;
  }
  // The output was removed above: what is opened now is made here, never a link's target.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 || !copy_prefix(init->get(), fd, static_cast<std::uint64_t>(ist.st_size))) {
    log()->error("[ScreenCapture] Remux: failed to write init segment");
    if (fd >= 0) ::close(fd);
    return -6;
  }
  std::uint64_t total = static_cast<std::uint64_t>(ist.st_size);
  for (const auto& name : segments) {
    auto seg = open_segment(dir_fd->get(), name);
    struct stat st {};
    if (!seg || ::fstat(seg->get(), &st) != 0) {
      log()->warn("[ScreenCapture] Remux: failed to read {}", lossy_utf8(name));
      continue;
    }
    if (!copy_prefix(seg->get(), fd, static_cast<std::uint64_t>(st.st_size))) {
      log()->warn("[ScreenCapture] Remux: incomplete write for {}", lossy_utf8(name));
    }
    total += static_cast<std::uint64_t>(st.st_size);
  }
  ::close(fd);
  log()->info("[ScreenCapture] Concatenation complete: {} ({:.2f} MB, {} segments)", output,
              static_cast<double>(total) / 1048576.0, segments.size());
  return 0;
}

// ---------------------------------------------------------------- remux operation

namespace {

// Joins init.mp4 and the segments of the open track folder into `to`: of a damaged segment only its
// whole fragments, a segment that is no regular file of its own (a link, a FIFO, a device) or has no
// whole fragment left out; each named in the log and in the report.
Result<void> join_track(int dir_fd, const std::vector<std::string>& segments, int to, RemuxReport& report) {
  auto init = open_segment(dir_fd, "init.mp4");
  if (!init) {
    // The reason reads as the other readers' refusals do ("Not a regular file").
    std::string why = init.error();
    if (!why.empty() && why[0] >= 'a' && why[0] <= 'z') why[0] = static_cast<char>(why[0] - 'a' + 'A');
    return fail(fmt::format("Failed to read init.mp4: {}", why));
  }
  struct stat ist {};
  if (::fstat(init->get(), &ist) != 0) return fail(fmt::format("Failed to read init.mp4: {}", os_error(errno)));
  if (static_cast<std::uint64_t>(ist.st_size) > MAX_INIT_BYTES) {
    return fail(fmt::format("Failed to read init.mp4: {}", os_error(EFBIG)));
  }
  if (!copy_prefix(init->get(), to, static_cast<std::uint64_t>(ist.st_size))) {
    return fail(fmt::format("Failed to write init data: {}", os_error(errno)));
  }
  for (const auto& name : segments) {
    auto seg = open_segment(dir_fd, name);
    if (!seg) {
      log()->warn("[ScreenCapture] Remux: {} is {}; left out", lossy_utf8(name), seg.error());
      report.left_out.push_back(name);
      continue;
    }
    struct stat st {};
    if (::fstat(seg->get(), &st) != 0) return fail(fmt::format("Failed to read segment: {}", os_error(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A damaged segment (cut short, or with a box that claims more than the file holds) would end the
    // preview there: its whole fragments are kept, the rest of it is left out, and the segments after
    // it follow. Only the boxes' headers are read to find them.
    const auto scan = platform::media::scan_fragments_fd(seg->get(), size);
    std::uint64_t keep = scan.whole && scan.fragments > 0 ? size : scan.complete_end;
    if (keep == 0) {
      log()->warn("[ScreenCapture] Remux: {} is damaged; left out ({} bytes)", lossy_utf8(name), size);
      report.left_out.push_back(name);
      continue;
    }
    if (keep < size) {
      log()->warn("[ScreenCapture] Remux: {} is damaged; kept its {} whole fragment(s), {} of {} bytes",
                  lossy_utf8(name), scan.fragments, keep, size);
    }
    if (!copy_prefix(seg->get(), to, keep)) {
      return fail(fmt::format("Failed to write segment data: {}", os_error(errno)));
    }
    report.kept.push_back({name, keep});
  }
  return ok();
}

}  // namespace

Result<std::string> remux_segments_to_mp4(std::string_view segments_dir, std::string_view output,
                                          const MediaTools& tools, RemuxReport* report_out) {
  const fs::path dir{std::string(segments_dir)};
  const fs::path out{std::string(output)};
  RemuxReport scratch;
  RemuxReport& report = report_out ? *report_out : scratch;
  report = {};
  // The track folder is opened once, never through a link, and every file is opened relative to it.
  if (auto linked = shared::refuse_linked_project_path(dir); !linked) return fail(std::move(linked.error()));
  auto opened = shared::open_dir_nofollow(dir);
  if (!opened) return fail(fmt::format("init.mp4 not found in {}", segments_dir));
  const int dir_fd = opened->get();
  if (struct stat st{}; ::fstatat(dir_fd, "init.mp4", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(fmt::format("init.mp4 not found in {}", segments_dir));
  }

  auto names = list_names_at(dir_fd);
  if (!names) return fail(fmt::format("Failed to read segments directory: {}", os_error(names.error())));
  std::vector<std::string> segments;
  for (auto& n : *names) {
    if (is_segment_name(lossy_utf8(n))) segments.push_back(std::move(n));
  }
  if (segments.empty()) return fail("No segment files found");
  segments = sort_segment_names(std::move(segments));
  log()->info("[ScreenCapture] Remuxing {} segments from {} to {}", segments.size(), segments_dir, output);

  // Join the pieces into the temporary file, made here and now: whatever stood at its name (a link
  // left in a crafted folder, a file of a remux that was killed) goes first, so nothing is written
  // through it.
  const fs::path temp = dir / TEMP_COMBINED_FILE;
  const std::string temp_name(TEMP_COMBINED_FILE);
  if (struct stat st{}; ::fstatat(dir_fd, temp_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
  }
  const int fd = ::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("Failed to create temp file: {}", os_error(errno)));
  auto joined = join_track(dir_fd, segments, fd, report);
  ::close(fd);
  if (!joined) {
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    return fail(std::move(joined.error()));
  }

  // ffmpeg writes a file of a fresh random name no one else can have made, which then replaces the
  // output: a link standing at the output's name is replaced, never written through.
  const fs::path working =
      out.parent_path() / fmt::format(".{}.tmp.{}{}", lossy_utf8(out.stem().string()), shared::random_uuid_v4(),
                                      lossy_utf8(out.extension().string()));
  const std::uint64_t limit = tools.limit_secs ? tools.limit_secs : REMUX_TIMEOUT_SECS;
  const std::vector<std::string> args{"-hide_banner", "-y", "-i", ffmpeg_file(path_text(temp)), "-c", "copy",
                                      "-movflags", "+faststart", ffmpeg_file(path_text(working))};
  auto run = process_util::run_first_candidate(tools.ffmpeg, args, limit);
  if (run) {
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    const auto& o = run->output;
    if (o.success) {
      struct stat st {};
      if (::lstat(working.c_str(), &st) != 0) return fail("Output file not created");
      if (::rename(working.c_str(), out.c_str()) != 0) {
        const int e = errno;
        ::unlink(working.c_str());
        return fail(fmt::format("Failed to write output file: {}", os_error(e)));
      }
      log()->info("[ScreenCapture] Remux complete: {} ({:.2f} MB)", output,
                  static_cast<double>(st.st_size) / 1048576.0);
      return std::string(output);
    }
    ::unlink(working.c_str());
    std::string text = o.timed_out ? fmt::format("FFmpeg remux timed out after {}s", limit)
                                   : fmt::format("FFmpeg remux failed: {}", lossy_utf8(o.err));
    log()->error("[ScreenCapture] {}", text);
    return fail(std::move(text));
  }
  ::unlink(working.c_str());

  // Without ffmpeg the joined fragmented file itself becomes the output (the native join), in place of
  // whatever stood at its name.
  log()->error("[ScreenCapture] FFmpeg unavailable ({}), falling back to native concat",
               fmt::format("failed to execute {}: {}", run.error().program, run.error().error));
  if (output.find('\0') != std::string_view::npos) {
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    return fail("Invalid output path");
  }
  if (::renameat(dir_fd, temp_name.c_str(), AT_FDCWD, out.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    return fail(fmt::format("Native concatenation failed: {}", os_error(e)));
  }
  return std::string(output);
}

Result<std::string> remux_segments_to_mp4(std::string_view segments_dir, std::string_view output,
                                          const MediaTools& tools) {
  return remux_segments_to_mp4(segments_dir, output, tools, nullptr);
}

Result<void> write_track_playlist(const fs::path& segments_dir, const std::vector<KeptSegment>& kept) {
  if (kept.empty()) return ok();
  auto dir_fd = shared::open_dir_nofollow(segments_dir);
  if (!dir_fd) return fail(fmt::format("Failed to open {}: {}", path_text(segments_dir), os_error(dir_fd.error())));
  auto init = shared::read_below(dir_fd->get(), "init.mp4", MAX_INIT_BYTES);
  if (!init) return fail(fmt::format("Failed to read init.mp4: {}", os_error(init.error())));
  const auto timing = platform::media::init_track_timing(*init);
  std::vector<platform::media::SegmentEntry> entries;
  for (const auto& k : kept) {
    auto seg = open_segment(dir_fd->get(), k.name);
    if (!seg) continue;
    entries.push_back({k.name, platform::media::fragments_seconds(seg->get(), k.bytes, timing)});
  }
  const std::string text = platform::media::playlist_text(entries);
  auto written = platform::media::write_file_atomically(
      segments_dir, platform::media::kPlaylistName,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) return fail(std::move(written.error()));
  return ok();
}

// ---------------------------------------------------------------- remux command

std::string default_remux_output(std::string_view segments_dir) {
  const fs::path dir{std::string(segments_dir)};
  const fs::path parent = dir.parent_path();
  // The root directory is its own parent, and an empty path has none.
  if (segments_dir.empty() || dir == dir.root_path()) {
    return path_text(fs::temp_directory_path() / fmt::format("preview_{}.mp4", shared::random_uuid_v4()));
  }
  const bool mic = parent.filename().string() == "mic";
  return path_text(parent / (mic ? "preview.m4a" : "preview.mp4"));
}

Result<std::string> remux_segments_command(std::string segments_dir, std::optional<std::string> output_path) {
  return remux_segments_command(std::move(segments_dir), std::move(output_path), MediaTools{});
}

Result<std::string> remux_segments_command(std::string segments_dir, std::optional<std::string> output_path,
                                           const MediaTools& tools) {
  const std::string output = output_path ? *output_path : default_remux_output(segments_dir);
  log()->info("[Recording] Remuxing segments from {} to {}", segments_dir, output);
  return remux_segments_to_mp4(segments_dir, output, tools);
}

// ---------------------------------------------------------------- audio mux

std::string audio_offset_filter(double offset) {
  if (offset > 0.001) {
    const auto ms = static_cast<std::int64_t>(offset * 1000.0 + 0.5);
    return fmt::format("[1:a]adelay={}|{}[aout]", ms, ms);
  }
  if (offset < -0.001) return fmt::format("[1:a]atrim=start={},asetpts=PTS-STARTPTS[aout]", fixed6(-offset));
  return "[1:a]anull[aout]";
}

namespace {

// The length in seconds that an MP4's movie header (moov/mvhd) gives, as ffprobe reports it for the
// files ffmpeg writes; none for a file without one (or not a regular file), for which ffprobe is asked.
// Read here, it spares a stop the start of one more program.
std::optional<double> movie_header_seconds(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto be = [](const unsigned char* b, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
    return v;
  };
  // The box whose type is `want` among those in [from, to): where its payload begins and ends.
  auto find = [&](std::uint64_t from, std::uint64_t to, std::string_view want) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    for (std::uint64_t at = from; to - at >= 8;) {
      unsigned char h[16];
      if (::pread(fd, h, 8, static_cast<off_t>(at)) != 8) return std::nullopt;
      std::uint64_t size = be(h, 4), head = 8;
      if (size == 1) {
        if (to - at < 16 || ::pread(fd, h + 8, 8, static_cast<off_t>(at + 8)) != 8) return std::nullopt;
        size = be(h + 8, 8);
        head = 16;
      } else if (size == 0) {
        size = to - at;
      }
      if (size < head || size > to - at) return std::nullopt;
      if (std::string_view(reinterpret_cast<const char*>(h + 4), 4) == want) return std::pair{at + head, at + size};
      at += size;
    }
    return std::nullopt;
  };
  const auto moov = find(0, static_cast<std::uint64_t>(st.st_size), "moov");
  const auto mvhd = moov ? find(moov->first, moov->second, "mvhd") : std::nullopt;
  if (!mvhd) return std::nullopt;
  // Version 0: version and flags, creation and change times (4 bytes each), time scale, duration (4);
  // version 1: the times and the duration in 8 bytes.
  unsigned char b[32];
  const std::uint64_t len = std::min<std::uint64_t>(sizeof b, mvhd->second - mvhd->first);
  if (len < 20 || ::pread(fd, b, len, static_cast<off_t>(mvhd->first)) != static_cast<ssize_t>(len)) return std::nullopt;
  const bool wide = b[0] == 1;
  if (wide && len < 32) return std::nullopt;
  const std::uint64_t scale = be(b + (wide ? 20 : 12), 4);
  const std::uint64_t duration = wide ? be(b + 24, 8) : be(b + 16, 4);
  const std::uint64_t unknown = wide ? ~std::uint64_t{0} : 0xFFFFFFFFu;
  if (scale == 0 || duration == 0 || duration == unknown) return std::nullopt;
  return static_cast<double>(duration) / static_cast<double>(scale);
}

// Path components with "." and empty ones (repeated or trailing separators) left out.
std::vector<std::string> normal_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Whether `output` is what an earlier mux of a take's screen preview wrote: the take's
// "media/screen/preview_muxed.mp4" (the folder holds "project.json"), beside the picture source, and a
// plain file of this user with one name. Such a file is made again; anything else at the output is not
// the mux's to replace.
bool earlier_mux_of(const fs::path& output, const fs::path& video) {
  const auto out = normal_components(output);
  const auto src = normal_components(video);
  if (out.size() < 4 || src.size() != out.size()) return false;
  if (!std::equal(out.begin(), out.end() - 1, src.begin())) return false;
  if (out.back() != "preview_muxed.mp4" || out[out.size() - 2] != "screen" || out[out.size() - 3] != "media")
    return false;
  struct stat st {};
  if (::lstat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())
    return false;
  struct stat manifest {};
  const fs::path project = output.parent_path().parent_path().parent_path();
  return ::lstat((project / "project.json").c_str(), &manifest) == 0 && S_ISREG(manifest.st_mode);
}

}  // namespace

Result<std::string> mux_preview_audio_into_video(std::string video_path, std::string audio_path,
                                                 double audio_offset_sec, std::optional<std::string> output_path) {
  return mux_preview_audio_into_video(std::move(video_path), std::move(audio_path), audio_offset_sec,
                                      std::move(output_path), MediaTools{});
}

Result<std::string> mux_preview_audio_into_video(std::string video_path, std::string audio_path,
                                                 double audio_offset_sec, std::optional<std::string> output_path,
                                                 const MediaTools& tools) {
  const fs::path video{video_path};
  const fs::path audio{audio_path};
  // Neither source is read through a link, nor inside a project folder reached through one.
  for (const fs::path* source : {&video, &audio}) {
    if (auto linked = shared::refuse_linked_project_path(*source); !linked) return fail(std::move(linked.error()));
  }
  if (!stat_ok(video)) return fail(fmt::format("Video preview not found: {}", video_path));
  if (!stat_ok(audio)) return fail(fmt::format("Audio preview not found: {}", audio_path));
  // ffmpeg would wait forever on a FIFO and read a device without end.
  if (!is_regular(video)) return fail(fmt::format("Video preview is not a regular file: {}", video_path));
  if (!is_regular(audio)) return fail(fmt::format("Audio preview is not a regular file: {}", audio_path));

  fs::path output;
  if (output_path) {
    output = fs::path(*output_path);
  } else {
    if (video.parent_path().empty() && !video.has_root_directory()) {
      // A bare file name has the empty path as its parent: "preview_muxed.mp4" in the working folder.
      output = fs::path("preview_muxed.mp4");
    } else if (video == video.root_path()) {
      return fail(fmt::format("Cannot determine output directory for {}", video_path));
    } else {
      output = video.parent_path() / "preview_muxed.mp4";
    }
  }
  const bool in_place = normal_components(output) == normal_components(video);
  const bool again = !in_place && earlier_mux_of(output, video);
  if (struct stat st{}; !in_place && !again && ::lstat(output.c_str(), &st) == 0) {
    return fail(fmt::format("Muxed preview {} exists already: it is not replaced", path_text(output)));
  }
  if (const fs::path dir = output.parent_path(); !dir.empty()) {
    if (auto ec = shared::create_dir_all(dir)) {
      return fail(fmt::format("Failed to create muxed preview directory {}: {}", path_text(dir), os_error(ec)));
    }
  }

  // The command writes only what it creates: ffmpeg writes into a temporary file made here, exclusively,
  // beside the output, which is renamed into place once the run succeeded. A failed run removes only
  // that file. The output may not exist already (a user's file, a FIFO, a device or a link are never
  // replaced), except when it is the picture source itself, which the mux replaces by its muxed form.
  std::string stem = output.stem().string();
  if (stem.empty() || !shared::is_valid_utf8(stem)) stem = "preview_muxed";
  const fs::path working = output.parent_path() / fmt::format(".{}.tmp.{}.mp4", stem, shared::random_uuid_v4());
  if (const int fd = ::open(working.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); fd >= 0) {
    ::close(fd);
  } else {
    return fail(fmt::format("Failed to create muxed preview {}: {}", path_text(working), os_error(errno)));
  }

  std::optional<double> duration = movie_header_seconds(video);
  if (!duration) duration = process_util::probe_duration_sec_with(tools.ffprobe, video, process_util::PROBE_TIMEOUT_SECS);
  log()->info("[Recording] Mux preview offset effective={}s video_duration={}", fixed6(audio_offset_sec),
              duration ? fixed6(*duration) + "s" : std::string("unknown"));

  // "file:" before every path: a name that begins with "-" or holds ":" is a file to ffmpeg.
  std::vector<std::string> args{"-hide_banner", "-y", "-i", ffmpeg_file(video_path), "-i", ffmpeg_file(audio_path),
                                "-filter_complex", audio_offset_filter(audio_offset_sec),
                                "-map", "0:v:0", "-map", "[aout]", "-c:v", "copy", "-c:a", "aac",
                                "-b:a", "192k", "-movflags", "+faststart"};
  if (duration) {
    args.emplace_back("-t");
    args.push_back(fixed6(*duration));
  }
  args.push_back(ffmpeg_file(path_text(working)));

  const std::uint64_t limit = tools.limit_secs ? tools.limit_secs : MUX_TIMEOUT_SECS;
  auto run = process_util::run_first_candidate(tools.ffmpeg, args, limit);
  if (!run) {
    ::unlink(working.c_str());
    return fail(fmt::format("failed to execute {}: {}", run.error().program, run.error().error));
  }
  const auto& o = run->output;
  if (!o.success) {
    ::unlink(working.c_str());
    if (o.timed_out) return fail(fmt::format("ffmpeg audio mux timed out after {}s via {}", limit, run->program));
    return fail(fmt::format("ffmpeg audio mux failed via {}: {}", run->program, lossy_utf8(o.err)));
  }
  // In place the picture source is replaced, and so is the mux's own earlier output; otherwise the
  // rename never replaces what appeared at the output meanwhile.
  const int moved = in_place || again
                        ? ::rename(working.c_str(), output.c_str())
                        : ::renameat2(AT_FDCWD, working.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE);
  if (moved != 0) {
    const int e = errno;
    ::unlink(working.c_str());
    if (e == EEXIST) return fail(fmt::format("Muxed preview {} exists already: it is not replaced", path_text(output)));
    return fail(fmt::format("Failed to finalize muxed preview {} -> {}: {}", path_text(working), path_text(output),
                            os_error(e)));
  }
  return path_text(output);
}

}  // namespace quorvan::commands::preview

namespace quorvan::commands {

void register_preview_commands(core::CommandTable& table) {
  using core::arg;
  using core::path_arg;
  using core::Runs;
  // The paths the page names are held to what the pages may reach by the table; so is the remux's
  // output when the page leaves it to the command.
  table.add("remux_segments_to_mp4", Runs::Task,
            [](std::string segments_dir, std::optional<std::string> output_path) -> Result<std::string> {
              if (!output_path) {
                if (auto c = shared::page_path(preview::default_remux_output(segments_dir)); !c)
                  return fail(std::move(c.error()));
              }
              return preview::remux_segments_command(std::move(segments_dir), std::move(output_path));
            },
            path_arg("segmentsDir"), path_arg<std::optional<std::string>>("outputPath"));
  table.add("mux_preview_audio_into_video", Runs::Task,
            [](std::string video_path, std::string audio_path, double offset,
               std::optional<std::string> output_path) -> Result<std::string> {
              return preview::mux_preview_audio_into_video(std::move(video_path), std::move(audio_path), offset,
                                                           std::move(output_path));
            },
            path_arg("videoPath"), path_arg("audioPath"), arg<double>("audioOffsetSec"),
            path_arg<std::optional<std::string>>("outputPath"));
}

}  // namespace quorvan::commands
