#pragma once
// The arguments of a call: one named member of the call's argument object, read with the record
// readers into the type the handler declares. The app's command table and the shell's plug-ins both
// read their arguments through this.
//
//   auto path = json::decode_arg<std::string>(args, "path", "set_recordings_dir");
//   auto title = json::decode_arg<std::optional<std::string>>(options, "title", "plugin:dialog|open");
//
// Errors read "invalid args `{key}` for command `{command}`: {why}", {why} being the reader's text
// ("invalid type: integer `5`, expected a string", ...), "command {command} missing required key {key}"
// (an optional type reads an absent key as none instead) or "recursion limit exceeded" (the value
// nests `max_depth` levels or more, the value itself being level 1).
#include <optional>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace quorvan::json {

namespace detail {
template <class T>
struct is_optional_arg : std::false_type {};
template <class T>
struct is_optional_arg<std::optional<T>> : std::true_type {};
}  // namespace detail

// The wrapping of every failure to read an argument: it names the key and the command.
inline std::string invalid_arg(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

template <class T>
Result<T> decode_arg(const Value& args, std::string_view key, std::string_view command, int max_depth = kMaxDepth) {
  const Value* v = args.find(key);
  if (!v) {
    if constexpr (detail::is_optional_arg<T>::value) return T{};
    return fail(invalid_arg(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  if (depth(*v) >= max_depth) return fail(invalid_arg(key, command, "recursion limit exceeded"));
  auto r = from_value<T>(*v);
  if (!r) return fail(invalid_arg(key, command, r.error()));
  return r;
}

}  // namespace quorvan::json
