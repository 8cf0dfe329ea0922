#include "platform/media/media_time.hpp"

#include <cmath>
#include <limits>
#include <numeric>

namespace quorvan::platform::media {

namespace {
__extension__ typedef __int128 i128;

std::int64_t rescale_value(std::int64_t v, std::int32_t from, std::int32_t to) {
  if (from == to) return v;
  // v * to / from, rounded to the nearest, in 128 bits so large values do not overflow.
  i128 num = static_cast<i128>(v) * to;
  i128 half = from / 2;
  i128 q = num >= 0 ? (num + half) / from : (num - half) / from;
  if (q > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (q < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(q);
}

std::int32_t common_timescale(std::int32_t a, std::int32_t b) {
  if (a == b) return a;
  std::int64_t l = std::lcm(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
  if (l <= std::numeric_limits<std::int32_t>::max()) return static_cast<std::int32_t>(l);
  return a > b ? a : b;
}
}  // namespace

MediaTime MediaTime::from_seconds(double seconds, std::int32_t timescale) {
  if (timescale <= 0 || !std::isfinite(seconds)) return invalid();
  return make(static_cast<std::int64_t>(std::llround(seconds * timescale)), timescale);
}

std::int64_t MediaTime::ns() const {
  if (!valid || timescale <= 0) return 0;
  return rescale_value(value, timescale, 1'000'000'000);
}

MediaTime MediaTime::rescaled(std::int32_t new_timescale) const {
  if (!valid || timescale <= 0 || new_timescale <= 0) return invalid();
  return make(rescale_value(value, timescale, new_timescale), new_timescale);
}

MediaTime operator+(const MediaTime& a, const MediaTime& b) {
  if (!a.valid || !b.valid || a.timescale <= 0 || b.timescale <= 0) return MediaTime::invalid();
  std::int32_t ts = common_timescale(a.timescale, b.timescale);
  return MediaTime::make(rescale_value(a.value, a.timescale, ts) + rescale_value(b.value, b.timescale, ts), ts);
}

MediaTime operator-(const MediaTime& a, const MediaTime& b) {
  if (!a.valid || !b.valid || a.timescale <= 0 || b.timescale <= 0) return MediaTime::invalid();
  std::int32_t ts = common_timescale(a.timescale, b.timescale);
  return MediaTime::make(rescale_value(a.value, a.timescale, ts) - rescale_value(b.value, b.timescale, ts), ts);
}

std::strong_ordering compare(const MediaTime& a, const MediaTime& b) {
  if (!a.valid || !b.valid) return a.valid <=> b.valid;
  i128 l = static_cast<i128>(a.value) * b.timescale;
  i128 r = static_cast<i128>(b.value) * a.timescale;
  return l < r ? std::strong_ordering::less : (l > r ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace quorvan::platform::media
