#pragma once
// Rational media times: value / timescale seconds, with a validity flag. A track's sample times, its
// durations and the writer's timeline all use this form, so that sample-exact durations (1024 / 44100 s)
// stay exact where the units agree.
#include <compare>
#include <cstdint>

namespace quorvan::platform::media {

struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  bool valid = false;

  static constexpr MediaTime invalid() { return {}; }
  static constexpr MediaTime zero() { return {0, 1, true}; }
  static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) {
    return {value, timescale, timescale > 0};
  }
  // Nearest value at this timescale (a timescale of 0 or below gives an invalid time).
  static MediaTime from_seconds(double seconds, std::int32_t timescale);
  static constexpr MediaTime from_ns(std::int64_t ns) { return {ns, 1'000'000'000, true}; }

  double seconds() const { return valid && timescale > 0 ? static_cast<double>(value) / timescale : 0.0; }
  // Nanoseconds, rounded to the nearest.
  std::int64_t ns() const;
  // The same time at another timescale, rounded to the nearest.
  MediaTime rescaled(std::int32_t new_timescale) const;
};

// Sums and differences are exact at the common timescale when it fits 32 bits, else taken at the
// larger timescale with rounding. Any invalid operand gives an invalid time.
MediaTime operator+(const MediaTime& a, const MediaTime& b);
MediaTime operator-(const MediaTime& a, const MediaTime& b);
// Compares valid times by value; an invalid time orders before every valid one.
std::strong_ordering compare(const MediaTime& a, const MediaTime& b);
inline bool operator<(const MediaTime& a, const MediaTime& b) { return compare(a, b) < 0; }
inline bool operator<=(const MediaTime& a, const MediaTime& b) { return compare(a, b) <= 0; }
inline bool operator>(const MediaTime& a, const MediaTime& b) { return compare(a, b) > 0; }
inline bool operator>=(const MediaTime& a, const MediaTime& b) { return compare(a, b) >= 0; }
inline bool same_time(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }

}  // namespace quorvan::platform::media
