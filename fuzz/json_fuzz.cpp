// Any bytes through the text reader and the text-path record reader. Besides the sanitizers, it
// checks what must hold for every input:
//   - a parsed value is written and read back as the same value, in both text forms;
//   - every error on a text carries the position suffix;
//   - a record read from the text reads the same from the parsed value, and its written form reads
//     back to the same written form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"

namespace fz {

struct Stamps {
  std::int64_t screen = 0, webcam = 0, mic = 0, cursor = 0;
};

struct Clip {
  std::string id;
  double start = 0, end = 0, timeScale = 1.0;
  bool hideCursor = false;
  std::uint8_t level = 0;
};

struct Zoom {
  std::string id;
  double timestamp = 0;
  std::optional<double> centerX;
  std::optional<std::string> mode;
};

enum class Shape { Blur, Highlight };
enum class Fit { Auto, Wide, Tall };

struct Doc {
  std::uint32_t version = 0;
  std::uint64_t big = 0;
  std::vector<Clip> segments;
  std::vector<Zoom> zoomKeyframes;
  std::optional<Stamps> stamps;
  Shape shape = Shape::Blur;
  std::optional<std::vector<Fit>> fits;
  std::optional<quorvan::json::Value> autoZoomConfig;
  quorvan::json::Value extra;
  bool merging = false;
};

}  // namespace fz

namespace quorvan::json {

template <>
struct Record<fz::Stamps> {
  static constexpr std::string_view name = "Stamps";
  static constexpr auto fields = std::tuple{
      required("screen", &fz::Stamps::screen),
      required("webcam", &fz::Stamps::webcam),
      required("mic", &fz::Stamps::mic),
      defaulted("cursor", &fz::Stamps::cursor),
  };
};

template <>
struct Record<fz::Clip> {
  static constexpr std::string_view name = "Clip";
  static constexpr auto fields = std::tuple{
      required("id", &fz::Clip::id),
      required("start", &fz::Clip::start),
      required("end", &fz::Clip::end),
      defaulted("timeScale", &fz::Clip::timeScale).with_alias("time_scale"),
      defaulted("hideCursor", &fz::Clip::hideCursor).with_alias("hide_cursor"),
      defaulted("level", &fz::Clip::level),
  };
};

template <>
struct Record<fz::Zoom> {
  static constexpr std::string_view name = "Zoom";
  static constexpr auto fields = std::tuple{
      required("id", &fz::Zoom::id),
      required("timestamp", &fz::Zoom::timestamp),
      optional("centerX", &fz::Zoom::centerX).omitted_when(+[](const fz::Zoom& z) { return !z.centerX; }),
      optional("mode", &fz::Zoom::mode).omitted_when(+[](const fz::Zoom& z) { return !z.mode; }),
  };
};

template <>
struct Enum<fz::Shape> {
  static constexpr std::array<std::string_view, 2> texts{"blur", "highlight"};
};
template <>
struct Enum<fz::Fit> {
  static constexpr std::array<std::string_view, 3> texts{"auto", "wide", "tall"};
};

template <>
struct Record<fz::Doc> {
  static constexpr std::string_view name = "Doc";
  static constexpr auto fields = std::tuple{
      required("version", &fz::Doc::version),
      defaulted("big", &fz::Doc::big),
      required("segments", &fz::Doc::segments),
      defaulted("zoomKeyframes", &fz::Doc::zoomKeyframes),
      optional("stamps", &fz::Doc::stamps),
      defaulted("shape", &fz::Doc::shape),
      optional("fits", &fz::Doc::fits),
      optional("autoZoomConfig", &fz::Doc::autoZoomConfig),
      defaulted("extra", &fz::Doc::extra),
      defaulted("merging", &fz::Doc::merging).omitted_when(+[](const fz::Doc& d) { return !d.merging; }),
  };
};

}  // namespace quorvan::json

namespace {

using namespace quorvan;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool has_position(const std::string& e) {
  const auto at = e.rfind(" at line ");
  if (at == std::string::npos) return false;
  const auto col = e.find(" column ", at);
  return col != std::string::npos && col + 8 < e.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text);
  if (value) {
    if (json::depth(*value) >= json::kMaxDepth) broken("depth", text);
    const std::string compact = json::write_compact(*value);
    auto again = json::parse(compact);
    if (!again || !(*again == *value)) broken("compact round trip", compact);
    const std::string pretty = json::write_pretty(*value);
    auto pretty_again = json::parse(pretty);
    if (!pretty_again || json::write_compact(*pretty_again) != compact) broken("pretty round trip", pretty);
    if (json::from_text<json::Value>(text).value_or(json::Value("x")) != *value) broken("value on the text path", text);
  } else if (!has_position(value.error())) {
    broken("parse error without position", value.error());
  }

  auto doc = json::from_text<fz::Doc>(text);
  if (!doc) {
    if (!has_position(doc.error())) broken("record error without position", doc.error());
    return 0;
  }
  if (!value) broken("record read from a text that does not parse", text);
  const std::string written = json::to_compact(*doc);
  auto by_value = json::from_value<fz::Doc>(*value);
  if (!by_value) broken("value path refuses what the text path read", by_value.error());
  if (json::to_compact(*by_value) != written) broken("the two paths differ", written);
  auto back = json::from_text<fz::Doc>(json::to_pretty(*doc));
  if (!back || json::to_compact(*back) != written) broken("record round trip", written);
  auto from_value_form = json::from_value<fz::Doc>(json::to_value(*doc));
  if (!from_value_form || json::to_compact(*from_value_form) != written) broken("value form round trip", written);
  return 0;
}
