#pragma once
// Scopes of the plug-ins that act on paths and addresses: which files the file-access plug-in and the
// "asset" scheme may touch, which addresses the opener may open.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/shell/acl.hpp"

namespace quorvan::platform::shell {

// Path globs: "**" is any run of characters including '/', "*" any run without '/', "?" one character
// other than '/'; everything else stands for itself.
bool path_glob_match(std::string_view pattern, std::string_view path);

// The base folders a scope pattern may start with: "$HOME", "$TEMP", "$DOCUMENT".
struct PathBases {
  std::filesystem::path home, temp, document;
};
PathBases current_path_bases();
std::string expand_path_variables(std::string_view pattern, const PathBases& bases);

// The path a scope is checked against: absolute, without "." and ".." parts, with every symbolic link
// resolved, a dangling one to where it points (so that neither ".." nor a link walks out of a granted
// folder, not even to create a file there). Errors: a NUL byte, a relative path, a link loop.
Result<std::filesystem::path> scope_path(std::string_view path);

// allow/deny lists of path patterns; deny wins; an empty allow list admits nothing.
bool path_allowed(const std::filesystem::path& resolved, const std::vector<std::string>& allow,
                  const std::vector<std::string>& deny, const PathBases& bases);
// The same over a scope set whose entries are {"path": pattern}.
bool path_allowed(const std::filesystem::path& resolved, const ScopeSet& scope, const PathBases& bases);
// Entries {"url": pattern}, '*' any run of characters.
bool url_allowed(std::string_view url, const ScopeSet& scope);

}  // namespace quorvan::platform::shell
