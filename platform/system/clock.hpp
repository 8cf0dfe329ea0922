#pragma once
// The host clock: the one time base that the recording coordinator and every track share.
//
// Times are signed 64-bit nanoseconds of CLOCK_MONOTONIC (never steps, keeps running while the
// process sleeps in a wait; it does not count time the machine is suspended). The media clock
// (seconds as a double) is the same clock in other units.
//
// Code that needs "now" asks `host_clock()`; tests install a ManualClock with ScopedClock so that
// start times and intervals are exact and nothing sleeps.
#include <atomic>
#include <cstdint>

namespace quorvan::platform::system {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds of this clock; only differences between two readings mean anything.
  virtual std::int64_t now_ns() const = 0;
  double now_seconds() const { return static_cast<double>(now_ns()) / 1e9; }
};

// CLOCK_MONOTONIC.
class MonotonicClock final : public Clock {
 public:
  std::int64_t now_ns() const override;
};

// A clock that moves only when told to; safe to read and move from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ns = 0) : ns_(start_ns) {}
  std::int64_t now_ns() const override { return ns_.load(std::memory_order_acquire); }
  void set_ns(std::int64_t ns) { ns_.store(ns, std::memory_order_release); }
  void advance_ns(std::int64_t delta) { ns_.fetch_add(delta, std::memory_order_acq_rel); }
  void advance_seconds(double s) { advance_ns(static_cast<std::int64_t>(s * 1e9)); }

 private:
  std::atomic<std::int64_t> ns_;
};

// The process's current clock: the monotonic clock unless a test installed another.
const Clock& host_clock();

// Host-clock nanoseconds, as the coordinator and the tracks record their start times.
inline std::int64_t host_time_ns() { return host_clock().now_ns(); }

// The media clock in seconds (used where only intervals matter: preview rate limits and the like).
inline double media_time_seconds() { return host_clock().now_seconds(); }

// Installs a clock for the lifetime of this object and puts the previous one back afterwards.
// The clock must outlive the scope; meant for tests (set it before any thread reads the clock).
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

}  // namespace quorvan::platform::system
