#include "native-media/export/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quorvan::native_media::export_ {

namespace {

double time_scale(const VexSegment& s) { return s.timeScale > 0 && std::isfinite(s.timeScale) ? s.timeScale : 1.0; }

double output_length(const VexSegment& s) { return (s.end - s.start) * s.timeScale; }

// One clip made of two back-to-back ones: from the first's start to the second's end, as long on the
// output as both together, with the settings (cursor, sound) of the longer of the two.
VexSegment joined(const VexSegment& a, const VexSegment& b) {
  VexSegment c = output_length(b) > output_length(a) ? b : a;
  const double source = (a.end - a.start) + (b.end - b.start);
  const double output = output_length(a) + output_length(b);
  c.start = a.start;
  c.end = b.end;
  if (a.timeScale == b.timeScale) c.timeScale = a.timeScale;  // exactly: a run of clips of one speed
  else if (source > 0) c.timeScale = output / source;
  return c;
}

}  // namespace

std::vector<VexSegment> join_short_clips(std::vector<VexSegment> clips, int fps) {
  const double frame = 1.0 / std::max(fps, 1);
  std::vector<VexSegment> out;
  out.reserve(clips.size());
  for (const VexSegment& c : clips) {
    if (!out.empty()) {
      VexSegment& last = out.back();
      const bool back_to_back = std::fabs(c.start - last.end) <= kBackToBack;
      if (back_to_back && (output_length(last) < frame || output_length(c) < frame)) {
        last = joined(last, c);
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

Result<std::vector<VexSegment>> exportable_timeline(std::span<const VexSegment> segments, double media_duration,
                                                    int fps) {
  const bool known = std::isfinite(media_duration) && media_duration > 0;
  std::vector<VexSegment> out;
  if (segments.empty()) {
    VexSegment whole;
    whole.start = 0;
    whole.end = known ? media_duration : 0;
    whole.timeScale = 1;
    whole.volume = 0;
    if (whole.end >= kShortestClip) out.push_back(whole);
  }
  std::vector<VexSegment> clamped;
  clamped.reserve(segments.size());
  for (const VexSegment& seg : segments) {
    if (std::isnan(seg.start) || std::isnan(seg.end)) continue;
    VexSegment c = seg;
    const double hi = known ? media_duration : std::numeric_limits<double>::max();
    c.start = std::clamp(seg.start, 0.0, hi);
    c.end = std::clamp(seg.end, 0.0, hi);
    if (!(c.end >= c.start)) continue;  // inverted
    c.timeScale = time_scale(seg);
    clamped.push_back(c);
  }
  for (const VexSegment& c : join_short_clips(std::move(clamped), fps)) {
    if (!(c.end - c.start >= kShortestClip)) continue;
    if (!(output_length(c) >= kShortestClip)) continue;
    out.push_back(c);
  }
  if (out.empty()) return fail("Nothing to export: the edit keeps no part of the recording");
  double seconds = 0;
  for (const VexSegment& s : out) seconds += (s.end - s.start) * s.timeScale;
  if (!(seconds <= kMaxOutputSeconds)) {
    return fail(fmt::format("Export failed: the edit is {:.0f} s long on the output, longer than the {:.0f} hours "
                            "an export can be",
                            seconds, kMaxOutputSeconds / 3600));
  }
  if (static_cast<std::int64_t>(seconds * std::max(fps, 1)) < 1) {
    return fail("Nothing to export: the edit is shorter than one frame");
  }
  return out;
}

OutputClock::OutputClock(int fps) : period_(1.0 / std::max(fps, 1)) {}

void OutputClock::begin_segment(const VexSegment& seg) {
  start_ = seg.start;
  length_ = seg.end - seg.start;
  k_ = time_scale(seg);
  E_ = S_ + length_ * k_;
}

double OutputClock::output_time(double t) const {
  double o = std::min(std::max(t - start_, 0.0), length_) * k_ + S_;
  return std::min(std::max(o, T_), E_);
}

std::int64_t OutputClock::fill_until(double next, std::int64_t& first) {
  first = n_;
  const double limit = next - 0.25 * period_;
  while (T_ < limit) {
    ++n_;
    T_ += period_;
  }
  return n_ - first;
}

void OutputClock::end_segment() {
  T_ = E_;
  S_ = E_;
}

std::vector<std::int64_t> ProgressMarks::reached(std::int64_t frames) {
  std::vector<std::int64_t> marks;
  while (frames >= next_) {
    marks.push_back(next_);
    next_ += kEvery;
  }
  return marks;
}

}  // namespace quorvan::native_media::export_
