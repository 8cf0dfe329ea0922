#pragma once
// The shell's plug-in commands ("plugin:<name>|<command>"): every command a handler of the shell serves,
// by plug-in. A call of any other name is refused before a handler sees it; the access table grants
// only these (its test holds it to them), and `quorvan-invoke --describe` lists them. The registered
// plug-ins' names come from their handlers' tables (plugin_handlers.hpp).
#include <span>
#include <string_view>

namespace quorvan::platform::shell {

struct PluginCommands {
  std::string_view plugin;
  std::span<const std::string_view> commands;
};

// In plug-in order; each plug-in's commands in byte order.
std::span<const PluginCommands> plugin_commands();

// True when a handler serves "plugin:<plugin>|<command>".
bool serves(std::string_view plugin, std::string_view command);

}  // namespace quorvan::platform::shell
