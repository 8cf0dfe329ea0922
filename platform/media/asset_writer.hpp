#pragma once
// The asset writer of a segmented track: it encodes one input (video or audio) and hands the result to
// its delegate in memory, as one fragmented MPEG-4 initialisation segment and then one media segment
// (a movie fragment) about every `preferred_segment_interval` seconds. Nothing is written to disk here:
// the delegate stores the pieces (see segment_files.hpp).
//
// Lifecycle, as the tracks use it:
//   auto w = AssetWriter::create(delegate, {});          // null: the writer could not be made
//   w->add_video_input(settings);                          // false: the input cannot be added
//   w->start_writing(); w->start_session(MediaTime::zero());
//   while recording: if (w->ready_for_more_media_data()) w->append_pixel_buffer(image, track_time);
//   w->mark_as_finished(); w->finish_writing([sem] { sem->signal(); });   // completion on the writer's thread
//
// Appends are queued and encoded on the writer's own thread; `ready_for_more_media_data` turns false
// while that queue is full (the caller drops the sample, as real-time capture must not wait).
//
// Segments: a media segment is cut at the first key frame at or past `preferred_segment_interval`
// after the segment's start (every audio packet is a key frame; for video the writer makes the frame
// that reaches the interval a key frame itself), so segments last at least the interval and about a
// frame more. Times are the sample times minus the session start; each video frame lasts until the
// next one (the last one as long as the one before it); frames whose time does not rise are dropped.
// Audio lands at its own time: a hole in the times becomes silence, an overlap is laid down as it
// comes. The encoder's priming samples are taken out of the track's first samples, so a decoder that
// ignores edit lists still hears every sample at its time (the track needs no edit list).
// Video is H.264 4:2:0 with no B-frames; audio is AAC-LC. A picture appended again (the same buffer
// as the one before it, a repeat of a still screen) is not converted again. A short run of such
// repeats (0.1 s) is encoded; then, where the stream allows it and the picture is still (few new
// pictures in the last second), the encoder is drained (everything it held reaches the fragments)
// and the repeats after it are pictures that copy the one before, a few bytes each made without the
// encoder and written at once (h264_repeats.hpp); a key frame the segments need in such a run, and
// the next new picture, come from a fresh encoder with the same settings, made ahead on a thread of
// its own (its header checked against the stream's; when it differs, repeats are encoded from then
// on). So a still picture is on disk as soon as a moving one, and costs no encoding. Catch-up
// repeats (append_catch_up_repeat, a capture that got ahead of a busy writer) are made without the
// encoder the same way although the screen moves: the encoder is drained at the first of them once a
// fresh encoder is ready (until then they are encoded), and the next new picture goes to that one.
// The delegate is called on the writer's thread; it must stay valid until finish_writing's
// completion ran or the writer is destroyed (destruction cancels what is still queued and joins).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/media/media_time.hpp"
#include "platform/media/samples.hpp"

namespace quorvan::platform::media {

enum class SegmentType { Initialization, Separable };

// Timing of one track within a media segment, on the writer's timeline (starting at the session start).
struct TrackReport {
  MediaTime earliest_presentation_time;
  MediaTime duration;
  std::int64_t sample_count = 0;  // samples (video frames, audio packets) in the segment
};
struct SegmentReport {
  std::vector<TrackReport> track_reports;
};

class SegmentDelegate {
 public:
  virtual ~SegmentDelegate() = default;
  // `report` is null for the initialisation segment.
  virtual void did_output_segment(std::span<const std::uint8_t> data, SegmentType type,
                                  const SegmentReport* report) = 0;
  // With a fragment interval: the next fragment (a "moof" and its "mdat") of the media segment being
  // made, as soon as it is complete, with its own timing and sample count. The fragments of a
  // segment, in order, are its bytes; the whole segment still follows in did_output_segment. Called
  // after the initialisation segment.
  virtual void did_output_fragment(std::span<const std::uint8_t> /*data*/, const TrackReport& /*fragment*/) {}
};

struct VideoInputSettings {
  int width = 0;  // output size; odd sizes are rounded down to even (4:2:0)
  int height = 0;
  std::int64_t average_bit_rate = 0;
  double expected_frame_rate = 0;              // 0: not stated
  int max_key_frame_interval = 0;              // frames; 0: not stated
  double max_key_frame_interval_duration = 0;  // seconds; 0: not stated
  // Encoder speed preset. The default keeps 1080p at 60 frames a second with headroom on an 8-core
  // machine that is busy with other work; smaller or slower tracks can afford "veryfast".
  std::string preset = "superfast";
  std::string profile = "high";
  // Frames leave the encoder within a few frames (a few frame threads, no look-ahead), so that the
  // fragment on disk is never far behind the capture.
  bool low_latency = false;
};

struct AudioInputSettings {
  int sample_rate = 44100;
  int channels = 1;
  std::int64_t bit_rate = 128000;
};

enum class WriterStatus { Unknown, Writing, Completed, Failed, Cancelled };

struct WriterOptions {
  double preferred_segment_interval = 1.0;  // seconds
  // A media segment is written as several fragments, a new one at the first sample at or past this
  // many seconds after the fragment's start (0: one fragment a segment). Each reaches the delegate
  // as it is complete, so that a crash loses at most about this much of the track.
  double fragment_interval = 0;
  MediaTime initial_segment_start = MediaTime::zero();
  // Appends that may wait for the encoder before `ready_for_more_media_data` turns false.
  int video_queue_limit = 8;
  int audio_queue_limit = 64;
};

class AssetWriter {
 public:
  static std::unique_ptr<AssetWriter> create(SegmentDelegate& delegate, WriterOptions options = {});
  virtual ~AssetWriter() = default;

  // One input per writer; false when one exists already, the writer has started, or the settings are unusable.
  virtual bool add_video_input(const VideoInputSettings& settings) = 0;
  virtual bool add_audio_input(const AudioInputSettings& settings) = 0;

  // Opens the encoder and the muxer; the writer's thread then hands the initialisation segment to
  // the delegate before anything else, so that a track is recoverable from its first fragment on.
  // False (status Failed, with error()) when they cannot be opened.
  virtual bool start_writing() = 0;
  // Source time that maps to the writer's time 0; samples before it are dropped.
  virtual void start_session(MediaTime source_time) = 0;

  virtual bool ready_for_more_media_data() const = 0;
  // Waits until the input takes more, at most `limit`; true when it does.
  virtual bool wait_until_ready(std::chrono::nanoseconds limit) const = 0;

  // Queue one sample; false when the writer is not writing, the input is finished or not of this kind.
  virtual bool append_pixel_buffer(std::shared_ptr<const PixelBuffer> image, MediaTime pts) = 0;
  virtual bool append_audio(const AudioSampleBuffer& samples) = 0;
  // Queue a repeat of the picture appended last (`image` is that buffer) to catch up with a capture
  // that got ahead, even when the input is not ready: such repeats share one buffer and cost next to
  // nothing to write. A writer that can make repeats without its encoder does so for them whether
  // the screen is still or not; this one encodes them as any other append.
  virtual bool append_catch_up_repeat(std::shared_ptr<const PixelBuffer> image, MediaTime pts) {
    return append_pixel_buffer(std::move(image), pts);
  }

  // No append is taken after this.
  virtual void mark_as_finished() = 0;
  // Encodes what is queued, writes the last segment and runs `completion` on the writer's thread.
  virtual void finish_writing(std::function<void()> completion) = 0;
  // Drops what is queued; no further segment is handed over.
  virtual void cancel_writing() = 0;

  virtual WriterStatus status() const = 0;
  virtual std::string error() const = 0;
};

}  // namespace quorvan::platform::media
