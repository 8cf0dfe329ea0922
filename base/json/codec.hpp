#pragma once
// The engine behind from_value / from_text / to_value / to_pretty / to_compact: one Codec<T> per
// type, reading through a source (source.hpp) and writing through a writer (writer.hpp).
//
// A type of its own specialises Codec:
//
//   template <> struct quorvan::json::Codec<Rgb> {
//     template <class Src> static Result<Rgb> read(Src& src);   // reads the pending value
//     template <class W> static void write(W& w, const Rgb& x);  // writes one value
//   };
//
// read() takes the pending value with src.next() (or take_null / take_value) and reports its own
// errors with `return src.fail(text);` so the text path adds the position.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/json/source.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/result.hpp"

namespace quorvan::json {

template <class T>
struct Codec;

// ---- error texts ----
inline std::string invalid_type(const Token& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}
inline std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

namespace detail {

template <class T>
concept DescribedRecord = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields;
};

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires { Enum<E>::texts; };

template <class I>
concept PlainInteger = std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
                       !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> &&
                       !std::is_same_v<I, char32_t> && !std::is_same_v<I, wchar_t>;

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
std::unexpected<std::string> pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

}  // namespace detail

// ---- scalars ----
template <>
struct Codec<bool> {
  template <class Src>
  static Result<bool> read(Src& src) {
    auto t = src.next();
    if (!t) return detail::pass(t);
    if (t->kind != Kind::Bool) return src.fail(invalid_type(*t, "a boolean"));
    return t->b;
  }
  template <class W>
  static void write(W& w, bool b) {
    w.boolean(b);
  }
};

template <detail::PlainInteger I>
struct Codec<I> {
  template <class Src>
  static Result<I> read(Src& src) {
    constexpr std::string_view name = detail::integer_name<I>();
    auto t = src.next();
    if (!t) return detail::pass(t);
    if (t->kind == Kind::UInt) {
      if (t->u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return src.fail(invalid_value(describe(*t), name));
      }
      return static_cast<I>(t->u);
    }
    if (t->kind == Kind::Int) {
      if constexpr (std::is_unsigned_v<I>) {
        return src.fail(invalid_value(describe(*t), name));
      } else {
        if (t->i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          return src.fail(invalid_value(describe(*t), name));
        }
        return static_cast<I>(t->i);
      }
    }
    return src.fail(invalid_type(*t, name));
  }
  template <class W>
  static void write(W& w, I x) {
    if constexpr (std::is_unsigned_v<I>) w.uint(static_cast<std::uint64_t>(x));
    else w.sint(static_cast<std::int64_t>(x));
  }
};

template <std::floating_point F>
struct Codec<F> {
  template <class Src>
  static Result<F> read(Src& src) {
    constexpr std::string_view name = sizeof(F) == 4 ? "f32" : "f64";
    auto t = src.next();
    if (!t) return detail::pass(t);
    switch (t->kind) {
      case Kind::UInt: return static_cast<F>(t->u);
      case Kind::Int: return static_cast<F>(t->i);
      case Kind::Float: return static_cast<F>(t->d);
      default: return src.fail(invalid_type(*t, name));
    }
  }
  template <class W>
  static void write(W& w, F x) {
    w.number(static_cast<double>(x));
  }
};

template <>
struct Codec<std::string> {
  template <class Src>
  static Result<std::string> read(Src& src) {
    auto t = src.next();
    if (!t) return detail::pass(t);
    if (t->kind != Kind::String) return src.fail(invalid_type(*t, "a string"));
    return std::string(t->s);
  }
  template <class W>
  static void write(W& w, const std::string& s) {
    w.string(s);
  }
};

// A free JSON value: whatever arrives, stored as received.
template <>
struct Codec<Value> {
  template <class Src>
  static Result<Value> read(Src& src) {
    return src.take_value();
  }
  template <class W>
  static void write(W& w, const Value& v) {
    w.value(v);
  }
};

// ---- compositions ----
template <class X>
struct Codec<std::optional<X>> {
  template <class Src>
  static Result<std::optional<X>> read(Src& src) {
    auto n = src.take_null();
    if (!n) return detail::pass(n);
    if (*n) return std::optional<X>();
    auto r = Codec<X>::read(src);
    if (!r) return detail::pass(r);
    return std::optional<X>(std::move(*r));
  }
  template <class W>
  static void write(W& w, const std::optional<X>& x) {
    if (x) Codec<X>::write(w, *x);
    else w.null();
  }
};

template <class X>
struct Codec<std::vector<X>> {
  template <class Src>
  static Result<std::vector<X>> read(Src& src) {
    auto t = src.next();
    if (!t) return detail::pass(t);
    if (t->kind != Kind::Array) {
      auto e = invalid_type(*t, "a sequence");
      return src.fail(e);
    }
    std::vector<X> out;
    for (;;) {
      auto more = src.next_element();
      if (!more) return detail::pass(more);
      if (!*more) break;
      auto r = Codec<X>::read(src);
      if (!r) return detail::pass(r);
      out.push_back(std::move(*r));
    }
    return out;
  }
  template <class W>
  static void write(W& w, const std::vector<X>& xs) {
    w.begin_array();
    for (const X& x : xs) Codec<X>::write(w, x);
    w.end_array();
  }
};

// ---- enumerations: written as their text; read from the text or {"text": null} ----
template <detail::DescribedEnum E>
struct Codec<E> {
  static constexpr auto& texts = Enum<E>::texts;
  static_assert(std::size(Enum<E>::texts) > 0, "an enumeration needs at least one text");

  static int index_of(std::string_view s) {
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      if (texts[i] == s) return static_cast<int>(i);
    }
    return -1;
  }
  static std::string expected() {
    const std::size_t n = std::size(texts);
    if (n == 1) return fmt::format("`{}`", texts[0]);
    if (n == 2) return fmt::format("`{}` or `{}`", texts[0], texts[1]);
    std::string s = "one of ";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ", ";
      s += fmt::format("`{}`", texts[i]);
    }
    return s;
  }
  static std::string unknown(std::string_view text) {
    return fmt::format("unknown variant `{}`, expected {}", text, expected());
  }

  template <class Src>
  static Result<E> read(Src& src) {
    auto t = src.next();
    if (!t) return detail::pass(t);
    if (t->kind == Kind::String) {
      int i = index_of(t->s);
      if (i < 0) return src.fail(unknown(t->s));
      return static_cast<E>(i);
    }
    if (t->kind != Kind::Object) return src.fail(invalid_type(*t, "string or map"));
    // The member count is checked first, then the key, then that the value is null.
    auto k = src.next_key();
    if (!k) return detail::pass(k);
    if (!*k) return src.fail(invalid_value("map", "map with a single key"));
    int index = index_of(**k);
    std::string unknown_text = index < 0 ? std::string(**k) : std::string();
    auto v = src.next();
    if (!v) return detail::pass(v);
    std::string not_unit;
    if (v->kind != Kind::Null) not_unit = invalid_type(*v, "unit");
    if (v->kind == Kind::Array || v->kind == Kind::Object) {
      auto s = src.skip_rest();
      if (!s) return detail::pass(s);
    }
    auto k2 = src.next_key();
    if (!k2) return detail::pass(k2);
    if (*k2) return src.fail(invalid_value("map", "map with a single key"));
    if (index < 0) return src.fail(unknown(unknown_text));
    if (!not_unit.empty()) return src.fail(not_unit);
    return static_cast<E>(index);
  }
  template <class W>
  static void write(W& w, E e) {
    w.string(texts[static_cast<std::size_t>(e)]);
  }
};

// ---- records: described once by Record<T>::fields ----
template <detail::DescribedRecord T>
struct Codec<T> {
  using Fields = std::remove_cvref_t<decltype(Record<T>::fields)>;
  static constexpr std::size_t N = std::tuple_size_v<Fields>;

  static constexpr std::array<std::string_view, N> keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::get<I>(Record<T>::fields).key...};
  }(std::make_index_sequence<N>{});
  static constexpr std::array<std::string_view, N> aliases = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::get<I>(Record<T>::fields).alias...};
  }(std::make_index_sequence<N>{});

  static std::string expected() { return fmt::format("struct {}", Record<T>::name); }

  static int index_of(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == key || (!aliases[i].empty() && aliases[i] == key)) return static_cast<int>(i);
    }
    return -1;
  }

  template <std::size_t I, class Src>
  static Result<void> read_field(Src& src, T& out) {
    const auto& f = std::get<I>(Record<T>::fields);
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    auto r = Codec<M>::read(src);
    if (!r) return detail::pass(r);
    out.*(f.member) = std::move(*r);
    return ok();
  }

  template <class Src, std::size_t... I>
  static Result<void> read_member(Src& src, T& out, int index, std::index_sequence<I...>) {
    Result<void> r;
    (void)((static_cast<int>(I) == index ? (r = read_field<I>(src, out), true) : false) || ...);
    return r;
  }

  template <std::size_t... I>
  static std::string_view finish(T& out, const std::array<bool, N>& seen, std::index_sequence<I...>) {
    std::string_view missing;
    auto one = [&](const auto& f, bool was_seen) {
      if (was_seen) return;
      if (f.presence == Presence::Required) {
        if (missing.empty()) missing = f.key;
      } else if (f.presence == Presence::Optional) {
        // An absent optional key is none, whatever the member's initialiser holds.
        out.*(f.member) = {};
      } else if (f.presence == Presence::Defaulted && f.make_default) {
        out.*(f.member) = f.make_default();
      }
    };
    (one(std::get<I>(Record<T>::fields), seen[I]), ...);
    return missing;
  }

  template <class Src>
  static Result<T> read(Src& src) {
    auto t = src.next();
    if (!t) return detail::pass(t);
    if (t->kind != Kind::Object) return src.fail(invalid_type(*t, expected()));
    T out{};
    std::array<bool, N> seen{};
    for (;;) {
      auto k = src.next_key();
      if (!k) return detail::pass(k);
      if (!*k) break;
      int index = index_of(**k);
      if (index < 0) {
        auto s = src.skip();
        if (!s) return detail::pass(s);
        continue;
      }
      if (seen[static_cast<std::size_t>(index)]) {
        return src.fail(fmt::format("duplicate field `{}`", keys[static_cast<std::size_t>(index)]));
      }
      seen[static_cast<std::size_t>(index)] = true;
      auto r = read_member(src, out, index, std::make_index_sequence<N>{});
      if (!r) return detail::pass(r);
    }
    std::string_view missing = finish(out, seen, std::make_index_sequence<N>{});
    if (!missing.empty()) return src.fail(fmt::format("missing field `{}`", missing));
    return out;
  }

  template <class W>
  static void write(W& w, const T& x) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (field.omit && field.omit(x)) return;
            using M = typename std::remove_cvref_t<decltype(field)>::Member;
            w.key(field.key);
            if constexpr (std::is_floating_point_v<M>) {
              if (field.shortest) {
                w.shortest_number(static_cast<double>(x.*(field.member)));
                return;
              }
            }
            Codec<M>::write(w, x.*(field.member));
          };
          (one(f), ...);
        },
        Record<T>::fields);
    w.end_object();
  }
};

// ---- the operations ----
template <class T>
Result<T> from_value(const Value& v) {
  ValueSource src(v);
  return Codec<T>::read(src);
}

template <class T>
Result<T> from_text(std::string_view text) {
  TextSource src(text);
  auto r = Codec<T>::read(src);
  if (!r) return r;
  auto f = src.finish();
  if (!f) return std::unexpected(std::move(f.error()));
  return r;
}

template <class T>
T from_value_loosely(const Value& v) {
  T out{};
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using M = typename std::remove_cvref_t<decltype(field)>::Member;
          const Value* m = v.find(field.key);
          if (!m && !field.alias.empty()) m = v.find(field.alias);
          if (m) {
            if (auto r = from_value<M>(*m)) {
              out.*(field.member) = std::move(*r);
              return;
            }
          }
          if (field.presence == Presence::Optional) out.*(field.member) = {};
          else if (field.presence == Presence::Defaulted && field.make_default) out.*(field.member) = field.make_default();
        };
        (one(f), ...);
      },
      Record<T>::fields);
  return out;
}

template <class T>
Value to_value(const T& x) {
  ValueBuilder b;
  Codec<T>::write(b, x);
  return b.take();
}

template <class T>
std::string to_pretty(const T& x) {
  TextWriter<true> w;
  Codec<T>::write(w, x);
  return w.take();
}

template <class T>
std::string to_compact(const T& x) {
  TextWriter<false> w;
  Codec<T>::write(w, x);
  return w.take();
}

}  // namespace quorvan::json
