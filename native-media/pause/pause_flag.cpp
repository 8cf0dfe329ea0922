#include "native-media/pause/pause_flag.hpp"

#include <atomic>

namespace quorvan::native_media::pause {

namespace {
std::atomic<bool> paused{false};
}  // namespace

bool rc_is_paused() { return paused.load(std::memory_order_acquire); }

bool rc_exchange_paused(bool value) { return paused.exchange(value, std::memory_order_acq_rel); }

}  // namespace quorvan::native_media::pause
