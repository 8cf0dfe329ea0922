#pragma once
// Where the take is, for the whole process. The recording coordinator owns the machine and is its
// only writer; the recording commands, the application's recorder state and anyone else read it:
//
//   Idle -> Starting -> Recording <-> Paused -> Stopping -> Idle
//           Starting -> Idle                     (a start that failed, or was given up)
//
// Starting lasts from a start's check to the end of everything the start does (the recording
// commands make the take's folder before the tracks and its manifest and journal after them);
// Stopping from a stop's check to the end of the tracks' stop.
#include <string_view>

namespace quorvan::native_media::pause {

enum class TakePhase : int { Idle, Starting, Recording, Paused, Stopping };

// The phase, read with an atomic load.
TakePhase take_phase();
// For the coordinator alone, under its own lock.
void set_take_phase(TakePhase phase);

// Recording, Paused or Stopping: a take has started and its stop has not ended.
constexpr bool takes_place(TakePhase p) {
  return p == TakePhase::Recording || p == TakePhase::Paused || p == TakePhase::Stopping;
}

constexpr std::string_view phase_name(TakePhase p) {
  switch (p) {
    case TakePhase::Idle: return "idle";
    case TakePhase::Starting: return "starting";
    case TakePhase::Recording: return "recording";
    case TakePhase::Paused: return "paused";
    case TakePhase::Stopping: return "stopping";
  }
  return "?";
}

}  // namespace quorvan::native_media::pause
