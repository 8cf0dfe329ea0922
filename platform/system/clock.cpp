#include "platform/system/clock.hpp"

#include <ctime>

namespace quorvan::platform::system {

std::int64_t MonotonicClock::now_ns() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

namespace {
const MonotonicClock& monotonic() {
  static const MonotonicClock clock;
  return clock;
}
std::atomic<const Clock*>& current() {
  static std::atomic<const Clock*> clock{&monotonic()};
  return clock;
}
}  // namespace

const Clock& host_clock() { return *current().load(std::memory_order_acquire); }

ScopedClock::ScopedClock(const Clock& clock) : previous_(current().exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { current().store(previous_, std::memory_order_release); }

}  // namespace quorvan::platform::system
