#pragma once
// Access control for the shell's plug-in commands ("plugin:<name>|<command>"). A fixed table grants each
// command to window-label patterns, optionally with a scope (the programs, paths or addresses the command
// may act on); the shell checks every plug-in call against it. The program's own commands are not
// checked unless the table says so.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"

namespace quorvan::platform::shell {

// A wildcard pattern over labels: "*" is any run of characters (the empty run too), every other
// character stands for itself, case-sensitive.
class LabelPattern {
 public:
  static Result<LabelPattern> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> pieces_;  // text split at '*'
};

struct CallerContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url_pattern;  // Remote only: wildcard pattern over the page address
};

struct CommandGrant {
  CallerContext context;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

struct ScopeSet {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

struct CommandAccessTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, ScopeSet> command_scopes;
  std::map<std::string, ScopeSet, std::less<>> global_scopes;
  bool check_app_commands = false;
};

// The permissions each plug-in publishes (its default set and its named permissions); kept beside the
// table as the plug-ins' own description. The check reads the table alone.
struct PluginPermissions {
  std::vector<std::string> default_set;
  std::vector<std::string> permissions;
};
struct PermissionCatalogue {
  std::map<std::string, PluginPermissions, std::less<>> plugins;
};

// Where a call came from, as the shell knows it (never as the page says).
struct CallSite {
  std::string_view window_label;
  std::string_view webview_label;
  bool local = true;      // the page is served from the application's own files
  std::string_view url;   // the page's address
};

inline constexpr std::string_view kPluginPrefix = "plugin:";

class AccessAuthority {
 public:
  AccessAuthority(PermissionCatalogue catalogue, CommandAccessTable table);

  // The grants that let this call through, or "Command {} not allowed by ACL". A key without the
  // "plugin:" prefix is the program's own command: allowed with no grants while check_app_commands
  // is off.
  Result<std::vector<const CommandGrant*>> check(std::string_view key, const CallSite& site) const;

  const ScopeSet* command_scope(std::uint64_t id) const;
  const ScopeSet* global_scope(std::string_view plugin) const;
  const CommandAccessTable& table() const { return table_; }
  const PermissionCatalogue& catalogue() const { return catalogue_; }

 private:
  PermissionCatalogue catalogue_;
  CommandAccessTable table_;
};

// "plugin:window|set_size" -> {"window", "set_size"}; none for anything else.
struct PluginKey {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginKey> split_plugin_key(std::string_view key);

}  // namespace quorvan::platform::shell
