#pragma once
// The recording's pause flag: one process-wide atomic boolean, false at start.
//
// The recording coordinator writes it (cleared at every start and when a stop closes an open pause,
// set by a pause, cleared by a resume); every capture path that appends recorded data reads it
// first and drops the data while it is set. Only the flag itself is shared this way: no reader may
// rely on other coordinator state being ordered with it. The flag is the capture paths' lock-free
// view of the take's phase being Paused (take_phase.hpp): the coordinator writes both in the same
// step.
#include <cstdint>

namespace quorvan::native_media::pause {

// The flag, read with an atomic load.
bool rc_is_paused();

// For the coordinator: stores `paused` with an atomic exchange and answers the value it replaced;
// `at_ns` (host clock) is when the pause began or ended, kept for pauses_since (pause_times.hpp).
bool rc_exchange_paused(bool paused, std::int64_t at_ns);
// The same at the current host time (the tests' way of pausing a track on its own).
bool rc_exchange_paused(bool paused);

}  // namespace quorvan::native_media::pause
