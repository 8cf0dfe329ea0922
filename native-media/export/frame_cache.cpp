#include "native-media/export/frame_cache.hpp"

namespace quorvan::native_media::export_ {

FrameCache::FrameCache(FrameSource source, double offset_sec, std::size_t capacity, Lookahead ahead)
    : source_(std::move(source)),
      capacity_(capacity == 0 ? kDefaultCapacity : capacity),
      ahead_(ahead),
      offset_sec_(offset_sec),
      frames_(capacity_) {
  prefetch_until(ahead_.first);
}

FrameCache::FrameCache(std::unique_ptr<VideoDecoder> reader, double offset_sec, std::size_t capacity, Lookahead ahead)
    : FrameCache(FrameSource{}, offset_sec, capacity, ahead) {
  // The source is installed on the queue, after the constructor's own prefetch found none; decode
  // ahead again now that there is something to read.
  queue_.sync([&] {
    reader_ = std::move(reader);
    std::lock_guard lock(state_);
    exhausted_ = false;
    keeps_frames_ = true;
  });
  prefetch_until(ahead_.first);
}

FrameCache::~FrameCache() {
  queue_.sync([this] {
    std::lock_guard lock(state_);
    flush_internal();
  });
}

std::shared_ptr<YuvPicture> FrameCache::spare_kept() {
  if (kept_spares_.empty()) return std::make_shared<YuvPicture>();
  auto p = std::move(kept_spares_.back());
  kept_spares_.pop_back();
  return p;
}

const std::shared_ptr<RgbaImage>& FrameCache::picture_of(Entry& e) {
  if (e.picture || !e.kept) return e.picture;
  if (converted_ != nullptr && converted_ != &e && converted_->kept && converted_->picture)
    spares_.push_back(std::move(converted_->picture));
  e.picture = spare_picture();
  VideoDecoder::to_rgba(*e.kept, *e.picture);
  converted_ = &e;
  return e.picture;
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
  if (e.kept) kept_spares_.push_back(std::move(e.kept));
  if (converted_ == &e) converted_ = nullptr;
  e.picture.reset();
  e.kept.reset();
  e.valid = false;
  head_ = (head_ + 1) % capacity_;
  --count_;
}

// On the queue: the picture is decoded outside the lock, so that requests go on meanwhile. A full
// ring lets go of its oldest frame when `make_room`, else nothing is decoded (false).
bool FrameCache::fetch_next_frame(bool make_room) {
  std::shared_ptr<RgbaImage> picture;
  std::shared_ptr<YuvPicture> kept;
  {
    std::lock_guard lock(state_);
    if (exhausted_ || (!source_ && !keeps_frames_)) {
      exhausted_ = true;
      decoded_.notify_all();
      return false;
    }
    if (count_ == capacity_ && !make_room) return false;
    if (keeps_frames_) kept = spare_kept();
    else picture = spare_picture();
  }
  double time = 0;
  bool got = false;
  if (kept) {
    auto r = reader_->next(*kept, time);
    got = r && *r;
  } else {
    got = source_(*picture, time);
  }
  std::lock_guard lock(state_);
  if (!got) {
    if (picture) spares_.push_back(std::move(picture));
    if (kept) kept_spares_.push_back(std::move(kept));
    exhausted_ = true;
    decoded_.notify_all();
    return false;
  }
  if (count_ == capacity_) release_oldest();
  Entry& slot = at(count_);
  slot.picture = std::move(picture);
  slot.kept = std::move(kept);
  slot.time = time;
  slot.valid = true;
  ++count_;
  last_timestamp_ = time;
  decoded_.notify_all();
  return true;
}

void FrameCache::queue_decoding(std::function<void()> work) {
  {
    std::lock_guard lock(state_);
    ++queued_batches_;
  }
  queue_.async([this, work = std::move(work)] {
    work();
    std::lock_guard lock(state_);
    --queued_batches_;
    decoded_.notify_all();
  });
}

// Decoding ahead never pushes out a frame a later request may still be answered with.
void FrameCache::prefetch_frames(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!fetch_next_frame(false)) break;
  }
}

// On the queue: decodes until the newest frame reaches webcam time x (passes it, when `past`) or the
// video ends.
void FrameCache::decode_until(double x, bool past) {
  for (;;) {
    {
      std::lock_guard lock(state_);
      if (exhausted_ || (count_ > 0 && (past ? last_timestamp_ > x : last_timestamp_ >= x))) return;
    }
    if (!fetch_next_frame(true)) return;
  }
}

void FrameCache::prefetch_until(double t) {
  queue_decoding([this, x = t - offset_sec_] { decode_until(x, false); });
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
  return picture_of(at(found));
}

std::shared_ptr<const RgbaImage> FrameCache::get_frame_for_time(double t) {
  const double x = t - offset_sec_;
  std::unique_lock lock(state_);
  const auto answered = [&] { return exhausted_ || (count_ > 0 && last_timestamp_ > x); };
  for (;;) {
    // Queued decoding can change the answer only while no cached frame is later than x.
    decoded_.wait(lock, [&] { return queued_batches_ == 0 || answered(); });
    if (answered()) break;
    // Nothing is queued and the frame for x is not decoded yet: decode up to it and wait.
    lock.unlock();
    queue_decoding([this, x] { decode_until(x, true); });
    lock.lock();
  }
  // Decoding ahead: the next batch once x comes near the newest.
  if (count_ > 0 && x > last_timestamp_ - ahead_.near && !exhausted_ && queued_batches_ == 0) {
    lock.unlock();
    queue_decoding([this] { prefetch_frames(ahead_.batch); });
    lock.lock();
  }
  return find_frame_for_time(x);
}

// These wait for the decoding queued before them, as before.
bool FrameCache::has_more_frames() {
  bool more = false;
  queue_.sync([&] {
    std::lock_guard lock(state_);
    more = !(exhausted_ && count_ == 0);
  });
  return more;
}

double FrameCache::current_timestamp() {
  double t = -1;
  queue_.sync([&] {
    std::lock_guard lock(state_);
    t = last_timestamp_;
  });
  return t;
}

std::size_t FrameCache::cached_frame_count() {
  std::size_t n = 0;
  queue_.sync([&] {
    std::lock_guard lock(state_);
    n = count_;
  });
  return n;
}

void FrameCache::flush_internal() {
  while (count_ > 0) release_oldest();
  for (auto& e : frames_) {
    e.picture.reset();
    e.kept.reset();
    e.valid = false;
  }
  converted_ = nullptr;
  head_ = 0;
}

void FrameCache::reset() {
  queue_.sync([this] {
    std::lock_guard lock(state_);
    flush_internal();
    exhausted_ = false;
    last_timestamp_ = -1;
  });
}

void FrameCache::flush() {
  queue_.sync([this] {
    std::lock_guard lock(state_);
    flush_internal();
  });
}

}  // namespace quorvan::native_media::export_
