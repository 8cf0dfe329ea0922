// The segment store of the camera, microphone and phone tracks.
#include <cstring>
#include <filesystem>
#include <mutex>

#include "native-media/av_capture/internal.hpp"
#include "platform/media/segment_files.hpp"

struct AvcSegmentList {
  explicit AvcSegmentList(const char* directory) : partial(directory) {}
  std::vector<quorvan::platform::media::SegmentEntry> entries;
  // The media segment being made, on disk fragment by fragment (written by the writes only).
  quorvan::platform::media::PartialSegment partial;
  // The first write that failed (a full disk) ends the store: nothing is stored after it, so the
  // stored segments stay one gapless track.
  std::string write_error;
};
struct AvcSegmentLock {
  std::mutex mutex;
};

using namespace quorvan::native_media::av_capture;
namespace media = quorvan::platform::media;

void avc_segment_context_init(AvcSegmentContext* context, const char* directory) {
  if (!context || !directory) return;
  std::size_t n = std::strlen(directory);
  context->directory = new char[n + 1];
  std::memcpy(context->directory, directory, n + 1);
  context->segments = new AvcSegmentList(directory);
  context->lock = new AvcSegmentLock();
  context->next_index = 0;
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);  // a failure shows at the first write
}

void avc_segment_context_cleanup(AvcSegmentContext* context) {
  if (!context) return;
  delete[] context->directory;
  delete context->segments;
  delete context->lock;
  context->directory = nullptr;
  context->segments = nullptr;
  context->lock = nullptr;
  context->next_index = 0;
}

void avc_write_segment(AvcSegmentContext* context, const uint8_t* data, size_t size, AvcSegmentType type,
                       const AvcSegmentReport* report, const char* track_name) {
  const char* track = track_name ? track_name : "";
  if (!context || !context->directory) {
    log().error("[AVCSegment] ERROR: No segments directory set for {}", track);
    return;
  }
  const auto kind = type == AVC_SEGMENT_INITIALIZATION ? media::SegmentType::Initialization : media::SegmentType::Separable;
  if (context->segments && context->lock) {
    std::lock_guard lock(context->lock->mutex);
    if (!context->segments->write_error.empty()) return;
  }
  // The number is used up even when the write then fails: the numbering shows the gap.
  const std::string name = media::next_segment_name(kind, context->next_index);
  const std::span<const std::uint8_t> bytes(data, data ? size : 0);
  auto written = kind == media::SegmentType::Separable && context->segments
                     ? context->segments->partial.finish(name, bytes)
                     : media::write_file_atomically(context->directory, name, bytes);
  if (!written) {
    log().error("[AVCSegment] ERROR writing {} segment {}: {}", track, name, written.error());
    if (context->segments && context->lock) {
      std::lock_guard lock(context->lock->mutex);
      context->segments->write_error = written.error();
    }
    return;
  }
  media::SegmentReport r;
  if (report && report->track_reports) {
    for (int32_t i = 0; i < report->track_report_count; ++i) {
      r.track_reports.push_back(
          {to_media(report->track_reports[i].earliest_presentation_time), to_media(report->track_reports[i].duration)});
    }
  }
  const auto timing = media::segment_timing(&r);
  if (kind == media::SegmentType::Separable && context->segments && context->lock) {
    std::lock_guard lock(context->lock->mutex);
    context->segments->entries.push_back({name, timing.duration});
  }
  log().info("[AVCSegment] {} segment: {} ({:.2f} KB)", track, name, static_cast<double>(size) / 1024.0);
}

void avc_write_fragment(AvcSegmentContext* context, const uint8_t* data, size_t size, const char* track_name) {
  if (!context || !context->directory || !context->segments || !context->lock) return;
  {
    std::lock_guard lock(context->lock->mutex);
    if (!context->segments->write_error.empty()) return;
  }
  std::int32_t next = context->next_index;
  const std::string name = media::next_segment_name(media::SegmentType::Separable, next);
  auto appended = context->segments->partial.append(name, std::span<const std::uint8_t>(data, data ? size : 0));
  if (!appended) {
    log().error("[AVCSegment] ERROR writing {} segment {}: {}", track_name ? track_name : "", name, appended.error());
    std::lock_guard lock(context->lock->mutex);
    context->segments->write_error = appended.error();
  }
}

void avc_generate_playlist(AvcSegmentContext* context, const char* track_name) {
  const char* track = track_name ? track_name : "";
  if (!context || !context->directory || !context->segments || !context->lock) return;
  std::vector<media::SegmentEntry> copy;
  {
    std::lock_guard lock(context->lock->mutex);
    copy = context->segments->entries;
  }
  if (copy.empty()) {
    log().info("[AVCSegment] No {} segments to write playlist", track);
    return;
  }
  const auto totals = media::playlist_totals(copy);
  const std::string text = media::playlist_text(copy);
  auto written = media::write_file_atomically(
      context->directory, media::kPlaylistName,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) log().debug("[AVCSegment] {} playlist not written: {}", track, written.error());
  log().info("[AVCSegment] Generated {} playlist: {} segments, {:.2f}s total", track, copy.size(), totals.total);
}

std::optional<std::string> avc_segment_context_failed(AvcSegmentContext* context) {
  if (!context || !context->segments || !context->lock) return std::nullopt;
  std::lock_guard lock(context->lock->mutex);
  if (context->segments->write_error.empty()) return std::nullopt;
  return context->segments->write_error;
}

int64_t avc_segment_context_count(AvcSegmentContext* context) {
  if (!context || !context->segments || !context->lock) return 0;
  std::lock_guard lock(context->lock->mutex);
  return static_cast<int64_t>(context->segments->entries.size());
}

