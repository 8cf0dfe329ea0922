#include "native-media/export/frame_cache.hpp"

namespace quorvan::native_media::export_ {

FrameCache::FrameCache(FrameSource source, double offset_sec, std::size_t capacity)
    : source_(std::move(source)),
      capacity_(capacity == 0 ? kDefaultCapacity : capacity),
      offset_sec_(offset_sec),
      frames_(capacity_) {
  prefetch_until(1.0);
}

FrameCache::FrameCache(std::unique_ptr<VideoDecoder> reader, double offset_sec, std::size_t capacity)
    : FrameCache(FrameSource{}, offset_sec, capacity) {
  // The source is installed on the queue, after the constructor's own prefetch found none; decode
  // ahead again now that there is something to read.
  queue_.sync([&] {
    reader_ = std::move(reader);
    exhausted_ = false;
    source_ = [this](RgbaImage& picture, double& time) {
      auto r = reader_->next(picture, time);
      return r && *r;
    };
  });
  prefetch_until(1.0);
}

FrameCache::~FrameCache() {
  queue_.sync([this] { flush_internal(); });
}

std::shared_ptr<RgbaImage> FrameCache::spare_picture() {
  for (auto it = spares_.begin(); it != spares_.end(); ++it) {
    if (it->use_count() == 1) {
      auto p = std::move(*it);
      spares_.erase(it);
      return p;
    }
  }
  return std::make_shared<RgbaImage>();
}

void FrameCache::release_oldest() {
  Entry& e = frames_[head_];
  if (e.picture) spares_.push_back(std::move(e.picture));
  e.picture.reset();
  e.valid = false;
  head_ = (head_ + 1) % capacity_;
  --count_;
}

bool FrameCache::fetch_next_frame() {
  if (exhausted_ || !source_) {
    exhausted_ = true;
    return false;
  }
  auto picture = spare_picture();
  double time = 0;
  if (!source_(*picture, time)) {
    spares_.push_back(std::move(picture));
    exhausted_ = true;
    return false;
  }
  if (count_ == capacity_) release_oldest();
  Entry& slot = at(count_);
  slot.picture = std::move(picture);
  slot.time = time;
  slot.valid = true;
  ++count_;
  last_timestamp_ = time;
  return true;
}

void FrameCache::prefetch_frames(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!fetch_next_frame()) break;
  }
}

void FrameCache::prefetch_until(double t) {
  queue_.async([this, t] {
    const double x = t - offset_sec_;
    while (!exhausted_ && (count_ == 0 || last_timestamp_ < x)) {
      if (!fetch_next_frame()) break;
    }
  });
}

std::shared_ptr<const RgbaImage> FrameCache::find_frame_for_time(double x) {
  if (count_ == 0) return nullptr;
  // The last entry not later than x; entry 0 when every entry is later.
  std::size_t lo = 0, hi = count_;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (at(mid).time <= x) lo = mid + 1;
    else hi = mid;
  }
  std::size_t found = lo == 0 ? 0 : lo - 1;
  if (count_ >= 6 && found >= 6) {
    while (found > 5) {
      release_oldest();
      --found;
    }
  }
  return at(found).picture;
}

std::shared_ptr<const RgbaImage> FrameCache::get_frame_for_time(double t) {
  std::shared_ptr<const RgbaImage> answer;
  queue_.sync([&] {
    const double x = t - offset_sec_;
    if (count_ > 0 && x > last_timestamp_ - 0.5 && !exhausted_) {
      queue_.async([this] { prefetch_frames(30); });
    }
    answer = find_frame_for_time(x);
  });
  return answer;
}

bool FrameCache::has_more_frames() {
  bool more = false;
  queue_.sync([&] { more = !(exhausted_ && count_ == 0); });
  return more;
}

double FrameCache::current_timestamp() {
  double t = -1;
  queue_.sync([&] { t = last_timestamp_; });
  return t;
}

std::size_t FrameCache::cached_frame_count() {
  std::size_t n = 0;
  queue_.sync([&] { n = count_; });
  return n;
}

void FrameCache::flush_internal() {
  while (count_ > 0) release_oldest();
  for (auto& e : frames_) {
    e.picture.reset();
    e.valid = false;
  }
  head_ = 0;
}

void FrameCache::reset() {
  queue_.sync([this] {
    flush_internal();
    exhausted_ = false;
    last_timestamp_ = -1;
  });
}

void FrameCache::flush() {
  queue_.sync([this] { flush_internal(); });
}

}  // namespace quorvan::native_media::export_
