#pragma once
// Records are described once, by a field table, and every form follows from that table:
//   reading from a JSON value (file path, argument path), reading straight from text (text path),
//   the value form, the pretty form and the compact form.
//
// Describing a record:
//
//   struct TrackTimestamps { std::int64_t screen = 0, webcam = 0, mic = 0, cursor = 0; };
//
//   template <> struct quorvan::json::Record<TrackTimestamps> {
//     static constexpr std::string_view name = "TrackTimestamps";
//     static constexpr auto fields = std::tuple{
//         required("screen", &TrackTimestamps::screen),
//         required("webcam", &TrackTimestamps::webcam),
//         required("mic", &TrackTimestamps::mic),
//         defaulted("cursor", &TrackTimestamps::cursor),  // absent: the member's value in T{}
//     };
//   };
//
// Field builders (all constexpr):
//   required(key, &T::m)              absent key fails with "missing field `key`"
//   optional(key, &T::m)              m is std::optional<X>; absent or null give none
//   defaulted(key, &T::m)             absent gives T{}.*m; a present key must hold the type
//   defaulted(key, &T::m, +[] { return X{...}; })   absent gives the function's value
//   .with_alias("snake_key")          also accepted on read, never written; key and alias together
//                                     fail with "duplicate field `key`"
//   .omitted_when(+[](const T& t) { return !t.merging; })   left out of every write form when true
//   .written_shortest()               a floating member in the shortest form that reads back the same
//                                     (1920, 0.5, 1e-06: whole values without ".0"), null when not finite
//
// Describing an enumeration (index i is static_cast<E>(i); the texts are written and read):
//
//   enum class MaskType { Blur, Highlight };
//   template <> struct quorvan::json::Enum<MaskType> {
//     static constexpr std::array<std::string_view, 2> texts{"blur", "highlight"};
//   };
//
// Types that work as members out of the box: bool, std::uint8_t, std::uint32_t, std::uint64_t,
// std::int64_t, double, std::string, json::Value (a free JSON value), std::optional<X>,
// std::vector<X>, described records and enumerations. Anything else specialises Codec<T>
// (see codec.hpp for its shape).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"

namespace quorvan::json {

template <class T>
struct Record;  // specialised per record: name, fields

template <class E>
struct Enum;  // specialised per enumeration: texts

enum class Presence { Required, Optional, Defaulted };

template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  Presence presence;
  M (*make_default)() = nullptr;     // Defaulted: nullptr means the member's value in T{}
  std::string_view alias{};          // empty: none
  bool (*omit)(const T&) = nullptr;  // nullptr: always written
  bool shortest = false;             // a floating member written in the shortest form

  constexpr Field with_alias(std::string_view a) const {
    Field f = *this;
    f.alias = a;
    return f;
  }
  constexpr Field alias_of(std::string_view a) const { return with_alias(a); }
  constexpr Field omitted_when(bool (*pred)(const T&)) const {
    Field f = *this;
    f.omit = pred;
    return f;
  }
  constexpr Field written_shortest() const {
    static_assert(std::is_floating_point_v<M>, "only a floating member has a shortest form");
    Field f = *this;
    f.shortest = true;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*m) {
  return {key, m, Presence::Required};
}
template <class T, class M>
constexpr Field<T, M> optional(std::string_view key, M T::*m) {
  return {key, m, Presence::Optional};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*m) {
  return {key, m, Presence::Defaulted};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*m, M (*make)()) {
  return {key, m, Presence::Defaulted, make};
}

// ---- operations on any described type ----

// File path and argument path: read from a parsed JSON value; errors carry no position.
template <class T>
Result<T> from_value(const Value& v);

// Text path: read straight from text, members in text order, "duplicate field `{}`" for a key
// given twice, every error with the " at line {} column {}" suffix.
template <class T>
Result<T> from_text(std::string_view text);

// Loose reading, for files that other programs may have written too: a member whose key is absent or
// holds a value this reading refuses takes its default (a required member its value in T{}), unknown
// keys are passed over, and a value that is not an object gives every default. Never fails.
template <class T>
T from_value_loosely(const Value& v);

template <class T>
Value to_value(const T& x);

template <class T>
std::string to_pretty(const T& x);

template <class T>
std::string to_compact(const T& x);

}  // namespace quorvan::json

#include "base/json/codec.hpp"  // the engine behind the operations above
