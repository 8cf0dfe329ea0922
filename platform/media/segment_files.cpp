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
    std::string bytes;
    {
      // Only a file of its own: a link is not followed, and a device or a FIFO would never end.
      const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        ::unlink(p.c_str());
        continue;
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        ::unlink(p.c_str());
        continue;
      }
      char buf[1 << 16];
      for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(r));
      }
      ::close(fd);
    }
    const std::size_t keep = scan_fragments(bytes).complete_end;
    const auto target = dir / name;
    if (keep > 0 && !std::filesystem::exists(target, ec)) {
      auto w = write_file_atomically(dir, name,
                                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), keep));
      if (w) ++made;
    }
    ::unlink(p.c_str());
  }
  return made;
}

}  // namespace quorvan::platform::media
