#include "types/input.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvan::models {

CursorType cursor_type_from_name(std::string_view name) {
  const auto it = std::find(kCursorTypeNames.begin(), kCursorTypeNames.end(), name);
  if (it == kCursorTypeNames.end()) return CursorType::Arrow;
  return static_cast<CursorType>(it - kCursorTypeNames.begin());
}

std::string_view cursor_type_name(CursorType type) {
  const auto i = static_cast<std::size_t>(type);
  return i < kCursorTypeNames.size() ? kCursorTypeNames[i] : kCursorTypeNames[0];
}

std::string serialize_input_events(std::span<const InputEvent> events) {
  // Written record by record: the value form would put the members in byte order.
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    out += json::to_compact(events[i]);
  }
  out += ']';
  return out;
}

std::string serialize_paused_intervals_entry(std::span<const PausedInterval> intervals) {
  std::string out = "\"pausedIntervalsNs\":[";
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("[{},{}]", intervals[i].start, intervals[i].end);
  }
  out += ']';
  return out;
}

json::Value paused_intervals_to_value(std::span<const PausedInterval> intervals) {
  json::Array list;
  list.reserve(intervals.size());
  for (const auto& p : intervals) {
    // Built in place: g++ 12 warns falsely about moving a temporary Value.
    json::Array pair;
    pair.reserve(2);
    pair.emplace_back(static_cast<long long>(p.start));
    pair.emplace_back(static_cast<long long>(p.end));
    list.emplace_back(std::move(pair));
  }
  return list;
}

}  // namespace quorvan::models
