#pragma once
// The webcam frame that belongs to each screen frame, with the webcam video decoded once, forwards.
//
// The cache keeps a ring of decoded pictures, decodes ahead on its own serial queue
// ("com.quorvan.framecache"), turns screen times into webcam times by a fixed offset and answers the
// newest frame not later than the time asked for (the oldest cached one when all are later). It lets
// go of frames that fell more than five behind the one answered. Pictures answered stay valid for as
// long as the caller holds them; a released picture's memory is reused once nobody holds it. Read
// from a video, the ring keeps each frame as the decoder gave it (4:2:0, a third of RGBA's memory)
// and makes its RGBA picture when it is first answered; only the picture answered last is kept in
// RGBA.
//
// The ring has a lock of its own, and the queue decodes outside it. A request whose answer is
// already cached (a frame later than the time asked for is there, or the video has ended) is
// answered at once, also while a batch is being decoded; any other request waits until the decoding
// has reached its time. So the answer depends on the video and the time alone, never on how far the
// decoding ahead has got.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <memory>
#include <vector>

#include "native-media/export/video_io.hpp"
#include "platform/system/serial_queue.hpp"

namespace quorvan::native_media::export_ {

// How far a FrameCache decodes ahead of the requests: to webcam time `first` at once, then `batch`
// frames more whenever a request comes within `near` seconds of the newest decoded frame. Only
// memory and waiting depend on it, never an answer.
struct FrameLookahead {
  double first = 1.0;
  double near = 0.5;
  std::size_t batch = 30;
};

class FrameCache {
 public:
  // Decodes the next frame into the picture with its time (seconds); false when there is none.
  using FrameSource = std::function<bool(RgbaImage& picture, double& time)>;

  static constexpr std::size_t kDefaultCapacity = 60;
  static constexpr std::size_t kExportCapacity = 90;

  using Lookahead = FrameLookahead;
  // The export's: a few frames ahead of a compose stage that asks for every frame in order, so that
  // the ring holds a fraction of a second of decoded camera pictures instead of one and a half.
  static constexpr Lookahead kExportLookahead{0.25, 0.25, 8};

  // A capacity of 0 means 60. Decodes ahead to webcam time `ahead.first` at once (on the queue).
  FrameCache(FrameSource source, double offset_sec, std::size_t capacity = kDefaultCapacity, Lookahead ahead = {});
  // Reads the webcam video from its start.
  FrameCache(std::unique_ptr<VideoDecoder> reader, double offset_sec, std::size_t capacity = kDefaultCapacity,
             Lookahead ahead = {});
  ~FrameCache();
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  // The frame for screen time t: null only when the video has no frame (or the ring was flushed
  // after its end). A request within `near` of the newest decoded frame queues the decoding of
  // `batch` more.
  std::shared_ptr<const RgbaImage> get_frame_for_time(double t);
  // Queues decoding until the newest frame reaches screen time t (or the video ends).
  void prefetch_until(double t);

  bool has_more_frames();
  double current_timestamp();
  std::size_t cached_frame_count();
  std::size_t capacity() const { return capacity_; }
  double offset_sec() const { return offset_sec_; }

  // Empties the ring and forgets the end of the video; decoding goes on where it stopped.
  void reset();
  // Empties the ring.
  void flush();

 private:
  struct Entry {
    std::shared_ptr<RgbaImage> picture;  // from a video: made when first answered
    std::shared_ptr<YuvPicture> kept;    // from a video: the frame as decoded
    double time = 0;
    bool valid = false;
  };

  // Queues decoding work; requests that it may answer wait for it (see get_frame_for_time).
  void queue_decoding(std::function<void()> work);
  bool fetch_next_frame(bool make_room);
  void decode_until(double x, bool past);
  void prefetch_frames(std::size_t n);
  std::shared_ptr<const RgbaImage> find_frame_for_time(double x);
  void release_oldest();
  void flush_internal();
  Entry& at(std::size_t logical) { return frames_[(head_ + logical) % capacity_]; }
  std::shared_ptr<RgbaImage> spare_picture();
  std::shared_ptr<YuvPicture> spare_kept();
  // The entry's RGBA picture, made from its kept frame when it has none; the picture made before
  // for another entry is let go.
  const std::shared_ptr<RgbaImage>& picture_of(Entry& e);

  FrameSource source_;
  std::unique_ptr<VideoDecoder> reader_;
  std::size_t capacity_;
  Lookahead ahead_;
  double offset_sec_;
  std::vector<Entry> frames_;
  std::vector<std::shared_ptr<RgbaImage>> spares_;  // released pictures kept for reuse
  std::vector<std::shared_ptr<YuvPicture>> kept_spares_;
  Entry* converted_ = nullptr;  // the entry whose picture was made last from its kept frame
  bool keeps_frames_ = false;   // reads a video: entries keep the decoded frame
  // frames_, spares_ and the state below are read and changed under state_; source_ and reader_ are
  // the queue's alone once made.
  std::mutex state_;
  std::condition_variable decoded_;  // a frame came into the ring, the video ended or a batch ended
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool exhausted_ = false;
  double last_timestamp_ = -1;
  std::size_t queued_batches_ = 0;  // decoding work queued or running
  // Last member: destroyed first, so that no queued block outlives the state it touches.
  platform::system::SerialQueue queue_{"com.quorvan.framecache"};
};

}  // namespace quorvan::native_media::export_
