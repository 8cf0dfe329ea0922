// The segment store of the camera, microphone and phone tracks.
#include <filesystem>
#include <mutex>

#include "native-media/av_capture/internal.hpp"
#include "platform/media/segment_files.hpp"

namespace quorvan::native_media::av_capture {

namespace media = platform::media;

struct SegmentStore::State {
  explicit State(const std::filesystem::path& directory) : partial(directory) {}
  std::vector<media::SegmentEntry> entries;
  // The media segment being made, on disk fragment by fragment (written by the writes only).
  media::PartialSegment partial;
  // The first write that failed (a full disk) ends the store: nothing is stored after it, so the
  // stored segments stay one gapless track.
  std::string write_error;
  std::int64_t samples = 0;  // in the stored segments
  // The fragments of the segment being made that are on disk.
  double fragments_duration = 0;
  std::int64_t fragments_samples = 0;
};

namespace {
// A write failed: the complete fragments of the segment being made become the last segment. Call
// with the store lock.
void keep_fragments(SegmentStore::State& st, std::string_view track) {
  const std::string name = st.partial.name();
  if (const auto bytes = st.partial.keep(); bytes > 0) {
    st.entries.push_back({name, st.fragments_duration});
    st.samples += st.fragments_samples;
    log().info("[AVCSegment] {} segment: {} ({:.2f} KB, the complete fragments before the failure)", track, name,
               static_cast<double>(bytes) / 1024.0);
  }
  st.fragments_duration = 0;
  st.fragments_samples = 0;
}
}  // namespace

SegmentStore::SegmentStore() = default;
SegmentStore::~SegmentStore() = default;

void SegmentStore::open(const std::filesystem::path& directory) {
  directory_ = directory;
  state_ = std::make_unique<State>(directory);
  next_index_ = 0;
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);  // a failure shows at the first write
}

void SegmentStore::close() {
  directory_.clear();
  state_.reset();
  next_index_ = 0;
}

bool SegmentStore::is_open() const { return state_ != nullptr; }

std::int64_t SegmentStore::count() const {
  if (!state_) return 0;
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(state_->entries.size());
}

std::int64_t SegmentStore::samples() const {
  if (!state_) return 0;
  std::lock_guard lock(mutex_);
  return state_->samples;
}

std::optional<std::string> SegmentStore::failed() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (state_->write_error.empty()) return std::nullopt;
  return state_->write_error;
}

void avc_write_segment(SegmentStore& store, std::span<const std::uint8_t> data, SegmentType type,
                       std::span<const TrackReport> reports, std::string_view track) {
  if (!store.state_) {
    log().error("[AVCSegment] ERROR: No segments directory set for {}", track);
    return;
  }
  const auto kind = type == SegmentType::Initialization ? media::SegmentType::Initialization : media::SegmentType::Separable;
  {
    std::lock_guard lock(store.mutex_);
    if (!store.state_->write_error.empty()) return;
  }
  // The number is used up even when the write then fails: the numbering shows the gap.
  const std::string name = media::next_segment_name(kind, store.next_index_);
  auto written = kind == media::SegmentType::Separable ? store.state_->partial.finish(name, data)
                                                        : media::write_file_atomically(store.directory_, name, data);
  if (!written) {
    log().error("[AVCSegment] ERROR writing {} segment {}: {}", track, name, written.error());
    std::lock_guard lock(store.mutex_);
    store.state_->write_error = written.error();
    if (kind == media::SegmentType::Separable) keep_fragments(*store.state_, track);
    return;
  }
  media::SegmentReport r;
  for (const auto& tr : reports) {
    r.track_reports.push_back({to_media(tr.earliest_presentation_time), to_media(tr.duration), tr.sample_count});
  }
  const auto timing = media::segment_timing(&r);
  if (kind == media::SegmentType::Separable) {
    std::lock_guard lock(store.mutex_);
    store.state_->entries.push_back({name, timing.duration});
    if (!reports.empty()) store.state_->samples += reports.front().sample_count;
    store.state_->fragments_duration = 0;
    store.state_->fragments_samples = 0;
  }
  log().info("[AVCSegment] {} segment: {} ({:.2f} KB)", track, name, static_cast<double>(data.size()) / 1024.0);
}

void avc_write_fragment(SegmentStore& store, std::span<const std::uint8_t> data, const TrackReport& fragment,
                        std::string_view track) {
  if (!store.state_) return;
  {
    std::lock_guard lock(store.mutex_);
    if (!store.state_->write_error.empty()) return;
  }
  std::int32_t next = store.next_index_;
  const std::string name = media::next_segment_name(media::SegmentType::Separable, next);
  auto appended = store.state_->partial.append(name, data);
  std::lock_guard lock(store.mutex_);
  if (!appended) {
    log().error("[AVCSegment] ERROR writing {} segment {}: {}", track, name, appended.error());
    store.state_->write_error = appended.error();
    store.next_index_ = next;  // the kept fragments take this segment's name
    keep_fragments(*store.state_, track);
    return;
  }
  store.state_->fragments_duration += to_media(fragment.duration).seconds();
  store.state_->fragments_samples += fragment.sample_count;
}

void avc_generate_playlist(SegmentStore& store, std::string_view track) {
  if (!store.state_) return;
  std::vector<media::SegmentEntry> copy;
  {
    std::lock_guard lock(store.mutex_);
    copy = store.state_->entries;
  }
  if (copy.empty()) {
    log().info("[AVCSegment] No {} segments to write playlist", track);
    return;
  }
  const auto totals = media::playlist_totals(copy);
  const std::string text = media::playlist_text(copy);
  auto written = media::write_file_atomically(
      store.directory_, media::kPlaylistName,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) log().debug("[AVCSegment] {} playlist not written: {}", track, written.error());
  log().info("[AVCSegment] Generated {} playlist: {} segments, {:.2f}s total", track, copy.size(), totals.total);
}

}  // namespace quorvan::native_media::av_capture
