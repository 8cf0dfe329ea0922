#include "native-media/pause/pause_flag.h"

#include <atomic>

namespace {
std::atomic<bool> paused{false};
}  // namespace

extern "C" bool rc_is_paused(void) { return paused.load(std::memory_order_acquire); }

extern "C" bool rc_exchange_paused(bool value) { return paused.exchange(value, std::memory_order_acq_rel); }
