#include "platform/media/segment_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/system/atomic_file.hpp"
#include "platform/system/fd_io.hpp"

namespace quorvan::platform::media {

std::string next_segment_name(SegmentType type, std::int32_t& counter) {
  if (type == SegmentType::Initialization) return kInitSegmentName;
  return fmt::format("seg_{}.m4s", counter++);
}

SegmentTiming segment_timing(const SegmentReport* report) {
  SegmentTiming t;
  if (report && !report->track_reports.empty()) {
    const auto& tr = report->track_reports.front();
    t.start = tr.earliest_presentation_time.seconds();
    t.duration = tr.duration.seconds();
  }
  return t;
}

namespace {
std::string errno_text(const char* what, const std::filesystem::path& p) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(errno));
}
}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& dir, const std::string& name,
                                   std::span<const std::uint8_t> bytes) {
  using Step = system::AtomicWriteError::Step;
  auto written = system::write_file_atomically(
      dir / name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0644);
  if (written) return {};
  const auto& e = written.error();
  errno = e.error;
  switch (e.step) {
    case Step::Create: return std::unexpected(errno_text("Cannot create", e.path));
    case Step::Hold:
    case Step::Write: return std::unexpected(errno_text("Cannot write", e.path));
    case Step::Rename: return std::unexpected(errno_text("Cannot move into place", e.path));
    case Step::Mode:
    case Step::Sync:
    case Step::Close: break;
  }
  return std::unexpected(errno_text("Cannot sync", e.path));
}

PlaylistTotals playlist_totals(const std::vector<SegmentEntry>& segments) {
  PlaylistTotals t;
  for (const auto& s : segments) {
    t.total += s.duration;
    t.longest = std::max(t.longest, s.duration);
  }
  return t;
}

namespace {
// The playlist's number formats are those of C's printf, byte for byte.
std::string printf_line(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return std::string(buf) + '\n';
}
}  // namespace

std::string playlist_text(const std::vector<SegmentEntry>& segments) {
  const auto totals = playlist_totals(segments);
  std::string out;
  out += "#EXTM3U\n";
  out += "#EXT-X-VERSION:7\n";
  // The target duration is the longest segment raised to a whole number, never rounded down.
  out += printf_line("#EXT-X-TARGETDURATION:%.0f", std::ceil(totals.longest));
  out += "#EXT-X-MEDIA-SEQUENCE:0\n";
  out += "#EXT-X-PLAYLIST-TYPE:VOD\n";
  out += fmt::format("#EXT-X-MAP:URI=\"{}\"\n", kInitSegmentName);
  for (const auto& s : segments) {
    out += printf_line("#EXTINF:%.3f,", s.duration);
    out += s.filename;
    out += '\n';
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

// ---- the segment being made ----

std::string partial_segment_name(const std::string& name) { return "." + name + ".partial"; }

namespace {
void sync_dir(const std::filesystem::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  return system::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
}  // namespace

std::expected<void, std::string> PartialSegment::append(const std::string& name,
                                                        std::span<const std::uint8_t> fragment) {
  if (fd_ >= 0 && name_ != name) abandon();
  const auto path = dir_ / partial_segment_name(name);
  if (fd_ < 0) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return std::unexpected(errno_text("Cannot create", path));
    name_ = name;
    size_ = 0;
    // The new name must survive a crash too.
    sync_dir(dir_);
  }
  if (!write_all_fd(fd_, fragment) || ::fdatasync(fd_) != 0) {
    auto err = errno_text("Cannot write", path);
    // The file ends with a cut fragment now; recovery drops it, and the segment is written whole.
    ::close(fd_);
    fd_ = -1;
    return std::unexpected(err);
  }
  size_ += fragment.size();
  return {};
}

std::expected<void, std::string> PartialSegment::finish(const std::string& name, std::span<const std::uint8_t> segment) {
  if (fd_ >= 0 && name_ == name && size_ == segment.size()) {
    const auto from = dir_ / partial_segment_name(name);
    const auto to = dir_ / name;
    ::close(fd_);
    fd_ = -1;
    name_.clear();
    if (::rename(from.c_str(), to.c_str()) != 0) {
      auto err = errno_text("Cannot move into place", to);
      ::unlink(from.c_str());
      return std::unexpected(err);
    }
    sync_dir(dir_);
    return {};
  }
  // Written whole; a partial file is dropped only once the segment is stored, so that a write that
  // fails (a full disk) still finds the complete fragments to keep.
  auto written = write_file_atomically(dir_, name, segment);
  if (written) abandon();
  return written;
}

std::uint64_t PartialSegment::keep() {
  if (name_.empty()) return 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  const auto from = dir_ / partial_segment_name(name_);
  const auto to = dir_ / name_;
  const std::uint64_t kept = size_;
  // Cutting and renaming take no room on the disk.
  if (kept == 0 || ::truncate(from.c_str(), static_cast<off_t>(kept)) != 0 || ::rename(from.c_str(), to.c_str()) != 0) {
    abandon();
    return 0;
  }
  sync_dir(dir_);
  name_.clear();
  size_ = 0;
  return kept;
}

void PartialSegment::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!name_.empty()) ::unlink((dir_ / partial_segment_name(name_)).c_str());
  name_.clear();
  size_ = 0;
}

FragmentScan scan_fragments(std::string_view bytes) {
  FragmentScan out;
  auto be32 = [&](std::size_t at) {
    return (std::uint64_t(std::uint8_t(bytes[at])) << 24) | (std::uint64_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint64_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint64_t(std::uint8_t(bytes[at + 3]));
  };
  std::size_t pos = 0;
  bool moof = false;
  std::size_t pending = 0;  // fragments begun by a moof whose mdat has not come yet
  while (bytes.size() - pos >= 8) {
    const std::size_t left = bytes.size() - pos;
    std::uint64_t size = be32(pos);
    const std::string_view type = bytes.substr(pos + 4, 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (left < 16) return out;
      size = (be32(pos + 8) << 32) | be32(pos + 12);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    // Compared against what is left, so that no size can carry the position past the end (or wrap it).
    if (size < header || size > left) return out;
    pos += static_cast<std::size_t>(size);
    if (type == "moof") {
      moof = true;
      pending = 1;
    } else if (type == "mdat" && moof) {
      out.complete_end = pos;
      out.fragments += pending;
      moof = false;
      pending = 0;
    }
  }
  out.whole = pos == bytes.size();
  return out;
}

namespace {

std::uint64_t be(std::string_view b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | std::uint8_t(b[at + static_cast<std::size_t>(i)]);
  return v;
}

bool pread_all(int fd, char* to, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, to, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    to += r;
    n -= static_cast<std::size_t>(r);
    at += static_cast<std::uint64_t>(r);
  }
  return true;
}

// One box at `pos` of a piece `left` bytes long: its type, header and whole size; false when the
// header is cut or the size claims more than is left.
struct BoxHead {
  std::string type;
  std::uint64_t header = 8;
  std::uint64_t size = 0;
};
bool box_head(std::string_view head, std::uint64_t left, BoxHead& out) {
  if (left < 8 || head.size() < 8) return false;
  out.size = be(head, 0, 4);
  out.type = std::string(head.substr(4, 4));
  out.header = 8;
  if (out.size == 1) {
    if (left < 16 || head.size() < 16) return false;
    out.size = be(head, 8, 8);
    out.header = 16;
  } else if (out.size == 0) {
    out.size = left;
  }
  return out.size >= out.header && out.size <= left;
}

// The boxes directly inside a piece, in order: (type, payload).
template <typename F>
void each_box(std::string_view bytes, F&& f) {
  std::size_t pos = 0;
  BoxHead h;
  while (box_head(bytes.substr(pos), bytes.size() - pos, h)) {
    f(std::string_view(h.type), bytes.substr(pos + h.header, h.size - h.header));
    pos += static_cast<std::size_t>(h.size);
  }
}

std::string_view first_box(std::string_view bytes, std::string_view type) {
  std::string_view found;
  bool have = false;
  each_box(bytes, [&](std::string_view t, std::string_view payload) {
    if (!have && t == type) {
      found = payload;
      have = true;
    }
  });
  return found;
}

// Sample-duration units of the first track of one "moof" payload.
std::uint64_t moof_units(std::string_view moof, std::uint32_t trex_default) {
  const std::string_view traf = first_box(moof, "traf");
  std::uint64_t default_duration = trex_default;
  if (const std::string_view tfhd = first_box(traf, "tfhd"); tfhd.size() >= 8) {
    const auto flags = be(tfhd, 1, 3);
    std::size_t at = 8;
    if (flags & 0x01) at += 8;
    if (flags & 0x02) at += 4;
    if ((flags & 0x08) && tfhd.size() >= at + 4) default_duration = be(tfhd, at, 4);
  }
  std::uint64_t units = 0;
  each_box(traf, [&](std::string_view t, std::string_view trun) {
    if (t != "trun" || trun.size() < 8) return;
    const auto flags = be(trun, 1, 3);
    const auto count = be(trun, 4, 4);
    std::size_t at = 8 + ((flags & 0x01) ? 4 : 0) + ((flags & 0x04) ? 4 : 0);
    if (!(flags & 0x100)) {
      units += count * default_duration;
      return;
    }
    const std::size_t each =
        4 * (1 + ((flags & 0x200) ? 1 : 0) + ((flags & 0x400) ? 1 : 0) + ((flags & 0x800) ? 1 : 0));
    for (std::uint64_t i = 0; i < count && at + 4 <= trun.size(); ++i, at += each) units += be(trun, at, 4);
  });
  return units;
}

// Walks the top-level boxes of the file's first `size` bytes, handing each (type, offset, whole size,
// header size) to `f`; answers where the walk stopped.
template <typename F>
std::uint64_t walk_fd(int fd, std::uint64_t size, F&& f) {
  std::uint64_t pos = 0;
  char head[16];
  BoxHead h;
  while (size - pos >= 8) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(16, size - pos));
    if (!pread_all(fd, head, want, pos) || !box_head(std::string_view(head, want), size - pos, h)) break;
    f(std::string_view(h.type), pos, h.size, h.header);
    pos += h.size;
  }
  return pos;
}

}  // namespace

FragmentScan scan_fragments_fd(int fd, std::uint64_t size) {
  FragmentScan out;
  bool moof = false;
  const std::uint64_t end =
      walk_fd(fd, size, [&](std::string_view type, std::uint64_t at, std::uint64_t len, std::uint64_t) {
        if (type == "moof") {
          moof = true;
        } else if (type == "mdat" && moof) {
          out.complete_end = static_cast<std::size_t>(at + len);
          ++out.fragments;
          moof = false;
        }
      });
  out.whole = end == size;
  return out;
}

TrackTiming init_track_timing(std::string_view init) {
  TrackTiming t;
  const std::string_view moov = first_box(init, "moov");
  const std::string_view mdhd = first_box(first_box(first_box(moov, "trak"), "mdia"), "mdhd");
  if (mdhd.size() >= 4) {
    const std::size_t at = mdhd[0] == 1 ? 20 : 12;  // version 1 holds 64-bit times
    if (mdhd.size() >= at + 4) t.timescale = static_cast<std::uint32_t>(be(mdhd, at, 4));
  }
  if (const std::string_view trex = first_box(first_box(moov, "mvex"), "trex"); trex.size() >= 16) {
    t.default_sample_duration = static_cast<std::uint32_t>(be(trex, 12, 4));
  }
  return t;
}

double fragments_seconds(int fd, std::uint64_t end, const TrackTiming& timing) {
  if (timing.timescale == 0) return 0;
  std::uint64_t units = 0;
  bool moof = false;
  std::uint64_t pending = 0;
  walk_fd(fd, end, [&](std::string_view type, std::uint64_t at, std::uint64_t len, std::uint64_t header) {
    if (type == "moof") {
      // A fragment's header is small; one claiming more than 16 MiB counts for nothing.
      pending = 0;
      if (len - header <= (16u << 20)) {
        std::string payload(static_cast<std::size_t>(len - header), '\0');
        if (pread_all(fd, payload.data(), payload.size(), at + header)) {
          pending = moof_units(payload, timing.default_sample_duration);
        }
      }
      moof = true;
    } else if (type == "mdat" && moof) {
      units += pending;
      moof = false;
    }
  });
  return static_cast<double>(units) / timing.timescale;
}

int keep_complete_fragments(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> partials;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.starts_with(".seg_") && n.ends_with(".m4s.partial")) partials.push_back(it->path());
  }
  int made = 0;
  for (const auto& p : partials) {
    const std::string n = p.filename().string();
    const std::string name = n.substr(1, n.size() - 1 - std::string_view(".partial").size());
    // Only a file of its own: a link is not followed, and a device or a FIFO would never end.
    const int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      ::unlink(p.c_str());
      continue;
    }
    const std::uint64_t keep = scan_fragments_fd(fd, static_cast<std::uint64_t>(st.st_size)).complete_end;
    // Cut to its whole fragments and renamed to its segment's name, unless that name is taken.
    const bool cut = keep > 0 && ::ftruncate(fd, static_cast<off_t>(keep)) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (cut && ::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, (dir / name).c_str(), RENAME_NOREPLACE) == 0) {
      sync_dir(dir);
      ++made;
      continue;
    }
    ::unlink(p.c_str());
  }
  return made;
}

}  // namespace quorvan::platform::media
