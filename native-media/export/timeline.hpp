#pragma once
// The export's timeline: the edit's clips made exportable, and the output clock that decides how
// many output frames each decoded picture fills.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "native-media/export/inputs.hpp"

namespace quorvan::native_media::export_ {

// The longest output an export writes: a day.
inline constexpr double kMaxOutputSeconds = 24.0 * 3600.0;

// A clip shorter than this on the source or on the output is empty (the audio merge leaves such
// clips out as well).
inline constexpr double kShortestClip = 0.0005;

// Clips whose start lies this close to the end of the one before are back to back: no cut anyone
// could see or hear (a sample of 48 kHz sound lasts 21 microseconds).
inline constexpr double kBackToBack = 1e-6;

// Joins each clip shorter than one output frame at `fps` with the clip it is back to back with (the
// one before it, else the one after), so that a run of tiny clips becomes one clip of their whole
// length; clips with a gap between them stay apart. Output lengths are kept.
std::vector<VexSegment> join_short_clips(std::vector<VexSegment> clips, int fps);

// The timeline an export works through: the edit's clips clamped to 0..`media_duration` (inverted
// ones and those whose ends are not numbers dropped), joined where they are shorter than a frame
// (join_short_clips), then those still empty dropped; the whole recording once at time scale 1 when
// the edit has none. Errors when nothing is left to export, or when the output would be longer than
// kMaxOutputSeconds at `fps`.
Result<std::vector<VexSegment>> exportable_timeline(std::span<const VexSegment> segments, double media_duration,
                                                    int fps);

// The output clock of one export (seconds on the output, frames written so far).
class OutputClock {
 public:
  explicit OutputClock(int fps);

  // A segment starts: its output end is its output start plus its length on the output.
  void begin_segment(const VexSegment& seg);
  // The output time of a picture at source time t of the current segment.
  double output_time(double t) const;
  // The frames a picture fills when the next one (or the segment's end) lies at output time `next`:
  // every frame slot whose time lies before next − a quarter frame. Advances the clock past them and
  // answers the number of the first and how many.
  std::int64_t fill_until(double next, std::int64_t& first);
  // The output end of the current segment: its last picture fills the frames up to it.
  double segment_end() const { return E_; }
  // The next segment's output starts where this one ends.
  void end_segment();

  std::int64_t frames() const { return n_; }
  double seconds() const { return T_; }

 private:
  double period_;
  std::int64_t n_ = 0;
  double T_ = 0;  // time of the next output frame
  double S_ = 0;  // output start of the current segment
  double E_ = 0;  // its output end
  double start_ = 0, length_ = 0, k_ = 1;
};

// One progress event for every multiple of 50 output frames, however many a picture fills.
class ProgressMarks {
 public:
  static constexpr std::int64_t kEvery = 50;
  // The multiples of 50 reached since the last call, in order.
  std::vector<std::int64_t> reached(std::int64_t frames);

 private:
  std::int64_t next_ = kEvery;
};

}  // namespace quorvan::native_media::export_
