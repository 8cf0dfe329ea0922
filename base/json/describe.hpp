#pragma once
// The JSON form of a type, told in the page's words (TypeScript): the command table describes what each
// command takes and answers with it, and the page's typed client is generated from that description,
// so a record's keys are written once, in its field table.
//
//   TypeCatalog types;
//   types.name_of<std::optional<std::vector<Segment>>>()   // "Segment[] | null"
//   types.interfaces()                                    // {"Segment": "{\n  startTime: number; ..."}
//
// Records (Record<T>) become interfaces named by Record<T>::name, enumerations a union of their texts.
// A type with a codec of its own and no field table says its form by specialising TypeScript<T>:
//
//   template <> struct quorvan::json::TypeScript<models::CursorType> {
//     static std::string name(TypeCatalog&) { return "string"; }
//   };
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"

namespace quorvan::json {

class TypeCatalog;

template <class T>
struct TypeScript;  // specialised for a type whose form is neither a record nor an enumeration

class TypeCatalog {
 public:
  template <class T>
  std::string name_of();

  // Name → the interface's body ("{ ... }"), for every record met so far.
  const std::map<std::string, std::string, std::less<>>& interfaces() const { return interfaces_; }

  // Marks a record as being described (so that a record which holds itself does not recurse).
  bool begin(std::string_view name) {
    if (interfaces_.contains(name)) return false;
    interfaces_.emplace(std::string(name), std::string());
    return true;
  }
  void finish(std::string_view name, std::string body) {
    auto it = interfaces_.find(name);
    if (it != interfaces_.end()) it->second = std::move(body);
  }

 private:
  std::map<std::string, std::string, std::less<>> interfaces_;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class X>
struct is_vector<std::vector<X>> : std::true_type {};

template <class T>
concept OwnTypeScript = requires(TypeCatalog& c) { TypeScript<T>::name(c); };

inline std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// "X | null" needs parentheses inside an array.
inline std::string element(std::string name) {
  if (name.find(' ') != std::string::npos) return "(" + name + ")";
  return name;
}

template <class T>
std::string record_body(TypeCatalog& c) {
  std::string body = "{\n";
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using M = typename std::remove_cvref_t<decltype(field)>::Member;
          std::string type = c.template name_of<M>();
          // A field that may be left out: optional ones, defaulted ones (the reader fills them in) and
          // those that some writes leave out.
          const bool may_lack = field.presence != Presence::Required || field.omit != nullptr;
          body += fmt::format("  {}{}: {};\n", field.key, may_lack ? "?" : "", type);
        };
        (one(f), ...);
      },
      Record<T>::fields);
  body += "}";
  return body;
}

}  // namespace detail

template <class T>
std::string TypeCatalog::name_of() {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::OwnTypeScript<U>) {
    return TypeScript<U>::name(*this);
  } else if constexpr (std::is_same_v<U, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<U>) {
    return "number";
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<U, Value>) {
    return "unknown";
  } else if constexpr (std::is_same_v<U, std::monostate>) {
    return "null";
  } else if constexpr (detail::is_optional<U>::value) {
    return name_of<typename U::value_type>() + " | null";
  } else if constexpr (detail::is_vector<U>::value) {
    return detail::element(name_of<typename U::value_type>()) + "[]";
  } else if constexpr (detail::DescribedEnum<U>) {
    std::string out;
    for (std::string_view text : Enum<U>::texts) {
      if (!out.empty()) out += " | ";
      out += detail::quoted(text);
    }
    return out;
  } else if constexpr (detail::DescribedRecord<U>) {
    const std::string_view name = Record<U>::name;
    if (begin(name)) finish(name, detail::record_body<U>(*this));
    return std::string(name);
  } else {
    static_assert(sizeof(U) == 0, "no JSON form to describe: specialise json::TypeScript<T>");
  }
}

}  // namespace quorvan::json
