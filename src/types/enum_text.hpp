#pragma once
// The text of an enumeration value and the value of a text, for every enumeration described with
// json::Enum (the index of a value is its position in the table of texts).
#include <cstddef>
#include <string_view>

#include "base/json/record.hpp"

namespace quorvan::models {

template <class E>
constexpr std::string_view enum_text(E e) {
  return json::Enum<E>::texts[static_cast<std::size_t>(e)];
}

// Exact, case-sensitive match; any other text fails with the reader's "unknown variant" error.
template <class E>
Result<E> enum_from_text(std::string_view text) {
  return json::from_value<E>(json::Value(text));
}

}  // namespace quorvan::models
