#include "native-media/export/parse.hpp"

#include <fmt/format.h>

#include "base/json/value.hpp"
#include "platform/system/log.hpp"

namespace quorvan::native_media::export_ {

namespace {

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::native_media::export"); }

// A JSON value read the way a loosely typed reader reads it: numbers as numbers, flags as 0 or 1.
double number_or(const json::Value& obj, std::string_view key, double fallback) {
  const json::Value* v = obj.find(key);
  if (!v) return fallback;
  if (v->is_number()) return v->as_number();
  if (v->is_bool()) return v->as_bool() ? 1.0 : 0.0;
  return fallback;
}

bool flag_or(const json::Value& obj, std::string_view key, bool fallback) {
  const json::Value* v = obj.find(key);
  if (!v) return fallback;
  if (v->is_bool()) return v->as_bool();
  if (v->is_number()) return v->as_number() != 0.0;
  return fallback;
}

std::string text_or(const json::Value& obj, std::string_view key, std::string_view fallback) {
  const json::Value* v = obj.find(key);
  if (!v || !v->is_string()) return std::string(fallback);
  return v->as_string();
}

// Parses `text` as an array and hands every element (an object, or null as an empty one) to `each`.
template <class T, class Each>
bool parse_list(std::string_view text, std::vector<T>& out, std::string_view what, std::string_view counted,
                Each each) {
  out.clear();
  if (text.empty()) return true;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) {
    log()->error("[VexJsonParser] Failed to parse {} JSON: {}", what, parsed ? "(null)" : parsed.error());
    return false;
  }
  static const json::Value empty_object{json::Object{}};
  out.reserve(parsed->as_array().size());
  for (const json::Value& element : parsed->as_array()) {
    out.push_back(each(element.is_object() ? element : empty_object));
  }
  log()->info("[VexJsonParser] Parsed {} {}", out.size(), counted);
  return true;
}

}  // namespace

void vex_clear_parsed_data(VexParsedInputs& inputs) {
  inputs.cursor_data.clear();
  inputs.zoom_keyframes.clear();
  inputs.segments.clear();
  inputs.input_events.clear();
  inputs.masks.clear();
}

bool vex_parse_cursor_data(std::string_view text, std::vector<VexCursorData>& out) {
  return parse_list(text, out, "cursor data", "cursor data points", [](const json::Value& o) {
    VexCursorData p;
    p.x = static_cast<float>(number_or(o, "x", 0));
    p.y = static_cast<float>(number_or(o, "y", 0));
    p.timestamp = number_or(o, "timestamp", 0);
    p.cursorType = text_or(o, "cursorType", "");
    return p;
  });
}

bool vex_parse_zoom_keyframes(std::string_view text, std::vector<VexZoomKeyframe>& out) {
  return parse_list(text, out, "zoom keyframes", "zoom keyframes", [](const json::Value& o) {
    VexZoomKeyframe k;
    k.id = text_or(o, "id", "");
    k.timestamp = number_or(o, "timestamp", 0);
    k.duration = number_or(o, "duration", 0);
    k.zoomLevel = static_cast<float>(number_or(o, "zoomLevel", 0));
    k.centerX = static_cast<float>(number_or(o, "centerX", -1));
    k.centerY = static_cast<float>(number_or(o, "centerY", -1));
    return k;
  });
}

bool vex_parse_segments(std::string_view text, std::vector<VexSegment>& out) {
  return parse_list(text, out, "segments", "segments", [](const json::Value& o) {
    VexSegment s;
    s.start = number_or(o, "start", 0);
    s.end = number_or(o, "end", 0);
    s.timeScale = number_or(o, "timeScale", 1);
    if (!(s.timeScale > 0)) s.timeScale = 1;
    s.hideCursor = flag_or(o, "hideCursor", false);
    s.disableSmoothMouseMovement = flag_or(o, "disableSmoothMouseMovement", false);
    s.volume = number_or(o, "volume", 1);
    if (s.volume < 0) s.volume = 0;
    s.fadeInSec = number_or(o, "fadeInSec", 0);
    s.fadeOutSec = number_or(o, "fadeOutSec", 0);
    return s;
  });
}

bool vex_parse_input_events(std::string_view text, std::vector<VexInputEvent>& out) {
  bool parsed = parse_list(text, out, "input events", "input events", [](const json::Value& o) {
    VexInputEvent e;
    e.type = text_or(o, "type", "");
    e.timestamp = number_or(o, "timestamp", 0);
    e.x = static_cast<float>(number_or(o, "x", 0));
    e.y = static_cast<float>(number_or(o, "y", 0));
    e.key = text_or(o, "key", "");
    e.character = text_or(o, "character", "");
    e.hasCommand = flag_or(o, "hasCommand", false);
    e.hasControl = flag_or(o, "hasControl", false);
    e.hasOption = flag_or(o, "hasOption", false);
    e.hasShift = flag_or(o, "hasShift", false);
    return e;
  });
  for (std::size_t i = 0; parsed && i < out.size() && i < 5; ++i) {
    const auto& e = out[i];
    log()->info("[VexJsonParser] Event {}: type={} timestamp={:.1f}ms x={:.3f} y={:.3f}", i, e.type, e.timestamp,
                e.x, e.y);
  }
  return parsed;
}

bool vex_parse_masks(std::string_view text, std::vector<VexMask>& out) {
  return parse_list(text, out, "masks", "masks", [](const json::Value& o) {
    VexMask m;
    m.id = text_or(o, "id", "");
    m.type = text_or(o, "type", "blur");
    m.x = static_cast<float>(number_or(o, "x", 0));
    m.y = static_cast<float>(number_or(o, "y", 0));
    m.width = static_cast<float>(number_or(o, "width", 0));
    m.height = static_cast<float>(number_or(o, "height", 0));
    m.blur = static_cast<float>(number_or(o, "blur", 20));
    m.opacity = static_cast<float>(number_or(o, "opacity", 0.5));
    m.startTime = number_or(o, "startTime", 0);
    m.endTime = number_or(o, "endTime", 0);
    m.isDisabled = flag_or(o, "isDisabled", false);
    return m;
  });
}

}  // namespace quorvan::native_media::export_
