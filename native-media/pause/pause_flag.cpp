#include "native-media/pause/pause_flag.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include "native-media/pause/pause_times.hpp"
#include "platform/system/clock.hpp"

namespace quorvan::native_media::pause {

namespace {
std::atomic<bool> paused{false};

// The moments the flag changed; a few dozen at most are kept (older ones concern no running track).
std::mutex history_lock;
std::deque<quorvan::native_media::pause::PauseInterval> history;
constexpr std::size_t kKept = 64;
}  // namespace

bool rc_is_paused() { return paused.load(std::memory_order_acquire); }

bool rc_exchange_paused(bool value) {
  std::lock_guard lock(history_lock);
  const bool was = paused.exchange(value, std::memory_order_acq_rel);
  if (value && !was) {
    history.push_back({quorvan::platform::system::host_time_ns()});
    if (history.size() > kKept) history.pop_front();
  } else if (!value && was && !history.empty()) {
    history.back().end_ns = quorvan::platform::system::host_time_ns();
  }
  return was;
}

std::vector<PauseInterval> pauses_since(std::int64_t since_ns) {
  std::lock_guard lock(history_lock);
  std::vector<PauseInterval> out;
  for (const auto& p : history) {
    if (p.end_ns > since_ns) out.push_back(p);
  }
  return out;
}

}  // namespace quorvan::native_media::pause
