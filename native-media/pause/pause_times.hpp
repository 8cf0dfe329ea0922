#pragma once
// When the recording's pause flag was set and cleared, on the host clock: a capture path whose
// samples reach it late (a microphone that hands its audio over in bursts) decides by each sample's
// own time whether it lies in a pause, instead of by the flag at the moment the sample arrives.
#include <cstdint>
#include <limits>
#include <vector>

namespace quorvan::native_media::pause {

struct PauseInterval {
  std::int64_t start_ns = 0;
  std::int64_t end_ns = std::numeric_limits<std::int64_t>::max();  // still open
};

// The pauses that end after `since_ns` (an open one included), oldest first.
std::vector<PauseInterval> pauses_since(std::int64_t since_ns);

}  // namespace quorvan::native_media::pause
