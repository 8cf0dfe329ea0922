#pragma once
// Texts every transport of the page's commands answers the same way.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvan {

// The answer to a call whose name no command has.
inline std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace quorvan
