#include "platform/media/segment_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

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
  static std::atomic<unsigned> serial{0};
  const auto target = dir / name;
  const auto temp = dir / fmt::format(".{}.{}.{}.tmp", name, getpid(), serial.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text("Cannot create", temp));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = errno_text("Cannot write", temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto err = errno_text("Cannot sync", temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto err = errno_text("Cannot move into place", target);
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  // The rename is durable only once the folder itself is synced.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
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

}  // namespace quorvan::platform::media
