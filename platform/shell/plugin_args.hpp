#pragma once
// The arguments of a plug-in call, read with the same typed decoder as the app's commands
// (base/json/args.hpp). A plug-in reads a member that is absent, null or of another type alike: as
// not given, so that it answers what it answers for a missing argument.
//
//   auto url = plugin_arg<std::string>(call.args, "url");          // std::optional<std::string>
//   bool multiple = plugin_arg<bool>(options, "multiple").value_or(false);
#include <optional>
#include <string_view>

#include "base/json/args.hpp"
#include "base/json/value.hpp"

namespace quorvan::platform::shell {

template <class T>
std::optional<T> plugin_arg(const json::Value& args, std::string_view key) {
  auto r = json::decode_arg<std::optional<T>>(args, key, "plugin");
  return r ? std::move(*r) : std::nullopt;
}

}  // namespace quorvan::platform::shell
