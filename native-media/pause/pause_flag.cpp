#include "native-media/pause/pause_flag.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include "native-media/pause/pause_times.hpp"
#include "native-media/pause/take_phase.hpp"
#include "platform/system/clock.hpp"

namespace quorvan::native_media::pause {

namespace {
std::atomic<bool> paused{false};
std::atomic<TakePhase> phase{TakePhase::Idle};

// The moments the flag changed; a few dozen at most are kept (older ones concern no running track).
std::mutex history_lock;
std::deque<quorvan::native_media::pause::PauseInterval> history;
constexpr std::size_t kKept = 64;
}  // namespace

bool rc_is_paused() { return paused.load(std::memory_order_acquire); }

bool rc_exchange_paused(bool value, std::int64_t at_ns) {
  std::lock_guard lock(history_lock);
  const bool was = paused.exchange(value, std::memory_order_acq_rel);
  if (value && !was) {
    history.push_back({at_ns});
    if (history.size() > kKept) history.pop_front();
  } else if (!value && was && !history.empty()) {
    history.back().end_ns = at_ns;
  }
  return was;
}

bool rc_exchange_paused(bool value) { return rc_exchange_paused(value, quorvan::platform::system::host_time_ns()); }

std::vector<PauseInterval> pauses_since(std::int64_t since_ns) {
  std::lock_guard lock(history_lock);
  std::vector<PauseInterval> out;
  for (const auto& p : history) {
    if (p.end_ns > since_ns) out.push_back(p);
  }
  return out;
}

TakePhase take_phase() { return phase.load(std::memory_order_acquire); }

void set_take_phase(TakePhase p) { phase.store(p, std::memory_order_release); }

}  // namespace quorvan::native_media::pause
