#pragma once
// Wall-clock time and its text form in manifests: RFC 3339 in UTC, the offset written "+00:00",
// the fraction of the second left out when zero, else 3, 6 or 9 digits as the nanoseconds need.
// Such texts sort in time order when compared byte for byte.
#include <chrono>
#include <functional>
#include <string>

namespace quorvan::models {

using TimePoint = std::chrono::system_clock::time_point;

// Where the current time comes from; tests pass a fixed one.
using Clock = std::function<TimePoint()>;

// The system's wall clock.
Clock system_clock();

// "2024-03-05T14:07:09.500+00:00"
std::string rfc3339_utc(TimePoint t);

std::string now_rfc3339();
std::string now_rfc3339(const Clock& clock);

}  // namespace quorvan::models
