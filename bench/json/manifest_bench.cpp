// A project manifest with thousands of segments, zoom keyframes and masks, handled by our JSON
// layer and by nlohmann::json doing the same work in the same run:
//   parse         text -> in-memory JSON value
//   read (text)   text -> ProjectManifest straight from the text (settings.json path)
//   read (file)   text -> JSON value -> ProjectManifest (project.json path)
//   write pretty  ProjectManifest -> the pretty text of project.json
// The baseline reads and writes the records through the same field tables, by key, as a
// nlohmann-based implementation would (get<T>, ordered_json for declaration order, dump(2)).
//
//   json_bench [segments] [keyframes] [masks]     defaults 5000 3000 2000
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/process_figures.hpp"
#include "base/json/record.hpp"
#include "types/models.hpp"

namespace {

using namespace quorvan;

// ---- the baseline's record adapter, driven by the same field tables ----
namespace nl {

using In = nlohmann::json;
using Out = nlohmann::ordered_json;

template <class T>
struct Adapter;

template <class T>
T read(const In& j) {
  return Adapter<T>::read(j);
}
template <class T>
Out write(const T& x) {
  return Adapter<T>::write(x);
}

template <class T>
  requires(std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)
struct Adapter<T> {
  static T read(const In& j) { return j.get<T>(); }
  static Out write(const T& x) { return Out(x); }
};

template <>
struct Adapter<json::Value> {
  static json::Value read(const In& j) {
    switch (j.type()) {
      case In::value_t::null: return json::Value();
      case In::value_t::boolean: return json::Value(j.get<bool>());
      case In::value_t::number_unsigned: return json::Value(j.get<std::uint64_t>());
      case In::value_t::number_integer: return json::Value::integer(j.get<std::int64_t>());
      case In::value_t::number_float: return json::Value(j.get<double>());
      case In::value_t::string: return json::Value(j.get<std::string>());
      case In::value_t::array: {
        json::Array a;
        for (const auto& e : j) a.push_back(read(e));
        return json::Value(std::move(a));
      }
      case In::value_t::object: {
        json::Object o;
        for (const auto& [k, e] : j.items()) o.emplace(k, read(e));
        return json::Value(std::move(o));
      }
      default: throw std::runtime_error("unsupported value");
    }
  }
  static Out write(const json::Value& v) {
    switch (v.type()) {
      case json::Value::Type::Null: return Out();
      case json::Value::Type::Bool: return Out(v.as_bool());
      case json::Value::Type::UInt: return Out(v.as_uint());
      case json::Value::Type::Int: return Out(v.as_int());
      case json::Value::Type::Float: return Out(v.as_float());
      case json::Value::Type::String: return Out(v.as_string());
      case json::Value::Type::Array: {
        Out a = Out::array();
        for (const auto& e : v.as_array()) a.push_back(write(e));
        return a;
      }
      case json::Value::Type::Object: {
        Out o = Out::object();
        for (const auto& [k, e] : v.as_object()) o[k] = write(e);
        return o;
      }
    }
    return Out();
  }
};

template <class X>
struct Adapter<std::optional<X>> {
  static std::optional<X> read(const In& j) {
    if (j.is_null()) return std::nullopt;
    return nl::read<X>(j);
  }
  static Out write(const std::optional<X>& x) { return x ? nl::write(*x) : Out(); }
};

template <class X>
struct Adapter<std::vector<X>> {
  static std::vector<X> read(const In& j) {
    if (!j.is_array()) throw std::runtime_error("expected a sequence");
    std::vector<X> out;
    out.reserve(j.size());
    for (const auto& e : j) out.push_back(nl::read<X>(e));
    return out;
  }
  static Out write(const std::vector<X>& xs) {
    Out a = Out::array();
    for (const auto& x : xs) a.push_back(nl::write(x));
    return a;
  }
};

template <class E>
  requires std::is_enum_v<E>
struct Adapter<E> {
  static E read(const In& j) {
    const auto& s = j.get_ref<const std::string&>();
    const auto& texts = json::Enum<E>::texts;
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      if (texts[i] == s) return static_cast<E>(i);
    }
    throw std::runtime_error("unknown variant");
  }
  static Out write(E e) { return Out(std::string(json::Enum<E>::texts[static_cast<std::size_t>(e)])); }
};

template <class T>
  requires requires { json::Record<T>::fields; }
struct Adapter<T> {
  static T read(const In& j) {
    if (!j.is_object()) throw std::runtime_error("expected an object");
    T out{};
    std::apply([&](const auto&... f) { (field(j, out, f), ...); }, json::Record<T>::fields);
    return out;
  }
  template <class F>
  static void field(const In& j, T& out, const F& f) {
    using M = typename F::Member;
    auto it = j.find(std::string(f.key));
    if (it == j.end() && !f.alias.empty()) it = j.find(std::string(f.alias));
    if (it != j.end()) {
      out.*(f.member) = nl::read<M>(*it);
    } else if (f.presence == json::Presence::Required) {
      throw std::runtime_error("missing field");
    } else if (f.make_default) {
      out.*(f.member) = f.make_default();
    }
  }
  static Out write(const T& x) {
    Out o = Out::object();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (field.omit && field.omit(x)) return;
            o[std::string(field.key)] = nl::write(x.*(field.member));
          };
          (one(f), ...);
        },
        json::Record<T>::fields);
    return o;
  }
};

}  // namespace nl

// ---- the document ----
models::ProjectManifest make_manifest(int segments, int keyframes, int masks) {
  models::ProjectManifest m;
  m.created_at = m.modified_at = "2025-03-01T10:20:30.123+00:00";
  m.recording.duration_seconds = 3600.25;
  m.recording.source_name = "Built-in Display";
  m.media.screen_preview = "media/screen/preview.mp4";
  m.media.input_dir = "cursor";
  auto& e = m.editing;
  double t = 0;
  for (int i = 0; i < segments; ++i) {
    models::Segment s;
    s.id = "segment-" + std::to_string(i) + "-6f1c2d3e";
    s.start = t;
    s.end = t + 0.7321 * (1 + i % 7);
    s.time_scale = i % 5 == 0 ? 0.5 : 1.0;
    s.hide_cursor = i % 11 == 0;
    s.volume = 0.8 + (i % 3) * 0.1;
    s.fade_in_sec = i % 4 == 0 ? 0.25 : 0.0;
    t = s.end;
    e.segments.push_back(std::move(s));
  }
  for (int i = 0; i < keyframes; ++i) {
    models::ZoomKeyframe k;
    k.id = "3f2a9c1e-0b7d-4e8a-9f1c-" + std::to_string(100000000000 + i);
    k.timestamp = i * 1.137;
    k.duration = 0.8 + (i % 9) * 0.05;
    k.zoom_level = 1.5 + (i % 4) * 0.25;
    if (i % 2 == 0) {
      k.center_x = (i % 100) / 100.0;
      k.center_y = (i % 37) / 37.0;
      k.mode = "manual";
    }
    e.zoom_keyframes.push_back(std::move(k));
  }
  for (int i = 0; i < masks; ++i) {
    models::Mask k;
    k.id = "mask-" + std::to_string(i);
    k.type = i % 2 ? models::MaskType::Highlight : models::MaskType::Blur;
    k.start_time = i * 2.5;
    k.end_time = i * 2.5 + 1.75;
    k.bounds = {0.1 + (i % 10) * 0.01, 0.2, 0.33333, 0.125};
    k.blur = 12.5;
    k.opacity = 0.6;
    e.masks.push_back(std::move(k));
  }
  e.auto_zoom_config = *json::parse(R"({"sensitivity": 0.7, "maxZoom": 2.5, "enabled": true, "tags": ["a", "b"]})");
  return m;
}

// ---- timing ----
volatile std::size_t g_sink = 0;

// Best seconds per call over several rounds of at least ~0.3 s each.
template <class F>
double best_seconds(F&& f) {
  using clock = std::chrono::steady_clock;
  g_sink = g_sink + f();
  int n = 1;
  for (;;) {
    auto t0 = clock::now();
    for (int i = 0; i < n; ++i) g_sink = g_sink + f();
    const double s = std::chrono::duration<double>(clock::now() - t0).count();
    if (s >= 0.3) break;
    n *= 2;
  }
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    auto t0 = clock::now();
    for (int i = 0; i < n; ++i) g_sink = g_sink + f();
    best = std::min(best, std::chrono::duration<double>(clock::now() - t0).count() / n);
  }
  return best;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "json_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const quorvan::bench::ProcessFigures process;
  const int segments = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int keyframes = argc > 2 ? std::atoi(argv[2]) : 3000;
  const int masks = argc > 3 ? std::atoi(argv[3]) : 2000;
  const models::ProjectManifest manifest = make_manifest(segments, keyframes, masks);
  const std::string text = json::to_pretty(manifest);

  // Both sides must do the whole job and agree on the result.
  auto ours = json::from_text<models::ProjectManifest>(text);
  if (!ours || !(*ours == manifest)) die("our text-path read does not give the manifest back");
  auto ours_file = json::parse(text);
  if (!ours_file) die("our parser refuses the manifest");
  auto ours_value = json::from_value<models::ProjectManifest>(*ours_file);
  if (!ours_value || !(*ours_value == manifest)) die("our file-path read does not give the manifest back");
  if (!(nl::read<models::ProjectManifest>(nlohmann::json::parse(text)) == manifest)) {
    die("the baseline does not read the manifest back");
  }
  if (nl::write(manifest).dump(2).size() < text.size() / 2) die("the baseline writes a different document");

  std::printf("manifest: %d segments, %d keyframes, %d masks, %zu bytes of pretty text\n", segments, keyframes,
              masks, text.size());
  std::printf("%-14s %12s %12s %9s\n", "task", "ours ms", "nlohmann ms", "ratio");

  struct Row {
    const char* name;
    double ours;
    double base;
  };
  std::vector<Row> rows;
  rows.push_back({"parse", best_seconds([&] { return json::parse(text)->as_object().size(); }),
                  best_seconds([&] { return nlohmann::json::parse(text).size(); })});
  rows.push_back({"read (text)",
                  best_seconds([&] { return json::from_text<models::ProjectManifest>(text)->editing.segments.size(); }),
                  best_seconds([&] {
                    return nl::read<models::ProjectManifest>(nlohmann::json::parse(text)).editing.segments.size();
                  })});
  rows.push_back({"read (file)",
                  best_seconds([&] {
                    auto v = json::parse(text);
                    return json::from_value<models::ProjectManifest>(*v)->editing.segments.size();
                  }),
                  best_seconds([&] {
                    return nl::read<models::ProjectManifest>(nlohmann::json::parse(text)).editing.segments.size();
                  })});
  rows.push_back({"write pretty", best_seconds([&] { return json::to_pretty(manifest).size(); }),
                  best_seconds([&] { return nl::write(manifest).dump(2).size(); })});

  bool slower = false;
  for (const auto& r : rows) {
    // ratio = baseline time / our time: above 1 means ours is faster.
    std::printf("%-14s %12.3f %12.3f %8.2fx\n", r.name, r.ours * 1e3, r.base * 1e3, r.base / r.ours);
    slower = slower || r.ours > r.base;
  }
  if (slower) std::printf("ours is slower than the baseline on at least one task\n");
  process.print();
  return 0;
}
