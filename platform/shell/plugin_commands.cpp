#include "platform/shell/plugin_commands.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "platform/shell/plugin_handlers.hpp"

namespace quorvan::platform::shell {

namespace {

// Every plug-in's names, from its handlers' table (plugin_handlers.hpp), read at compile time (no
// handler's address is taken here).
template <std::size_t N>
consteval std::array<std::string_view, N> names_of(const PluginCommand (&table)[N]) {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = table[i].name;
  return out;
}
constexpr auto kApp = names_of(kAppCommands);
constexpr auto kEvent = names_of(kEventCommands);
constexpr auto kPath = names_of(kPathCommands);
constexpr auto kTray = names_of(kTrayCommands);
constexpr auto kWebview = names_of(kWebviewCommands);
constexpr auto kWindow = names_of(kWindowCommands);
constexpr auto kDialog = names_of(kDialogCommands);
constexpr auto kFs = names_of(kFsCommands);
constexpr auto kShortcut = names_of(kShortcutCommands);
constexpr auto kOpener = names_of(kOpenerCommands);
constexpr auto kProcess = names_of(kProcessCommands);
constexpr auto kShell = names_of(kShellCommands);
constexpr auto kUpdater = names_of(kUpdaterCommands);
static_assert(std::ranges::is_sorted(kApp) && std::ranges::is_sorted(kEvent) && std::ranges::is_sorted(kPath) &&
                  std::ranges::is_sorted(kTray) && std::ranges::is_sorted(kWebview) &&
                  std::ranges::is_sorted(kWindow) && std::ranges::is_sorted(kDialog) && std::ranges::is_sorted(kFs) &&
                  std::ranges::is_sorted(kShortcut) && std::ranges::is_sorted(kOpener) &&
                  std::ranges::is_sorted(kProcess) && std::ranges::is_sorted(kShell) &&
                  std::ranges::is_sorted(kUpdater),
              "each plug-in's table is in byte order of its names");

constexpr std::array<PluginCommands, 13> kAll = {{
    {"app", kApp},
    {"event", kEvent},
    {"path", kPath},
    {"tray", kTray},
    {"webview", kWebview},
    {"window", kWindow},
    {"dialog", kDialog},
    {"fs", kFs},
    {"global-shortcut", kShortcut},
    {"opener", kOpener},
    {"process", kProcess},
    {"shell", kShell},
    {"updater", kUpdater},
}};

}  // namespace

std::span<const PluginCommands> plugin_commands() { return kAll; }

bool serves(std::string_view plugin, std::string_view command) {
  for (const auto& p : kAll) {
    if (p.plugin == plugin) return std::binary_search(p.commands.begin(), p.commands.end(), command);
  }
  return false;
}

}  // namespace quorvan::platform::shell
