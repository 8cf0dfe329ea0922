#include "platform/shell/acl.hpp"

#include <fmt/format.h>

namespace quorvan::platform::shell {

Result<LabelPattern> LabelPattern::compile(std::string_view pattern) {
  LabelPattern p;
  p.text_ = std::string(pattern);
  std::size_t start = 0;
  while (true) {
    std::size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) {
      p.pieces_.emplace_back(pattern.substr(start));
      break;
    }
    p.pieces_.emplace_back(pattern.substr(start, star - start));
    start = star + 1;
  }
  return p;
}

bool LabelPattern::matches(std::string_view label) const {
  if (pieces_.size() == 1) return label == pieces_[0];
  // First piece anchors the start, the last the end, the ones between are found left to right.
  const std::string& first = pieces_.front();
  const std::string& last = pieces_.back();
  if (label.size() < first.size() + last.size()) return false;
  if (label.substr(0, first.size()) != first) return false;
  if (label.substr(label.size() - last.size()) != last) return false;
  std::size_t pos = first.size();
  std::size_t end = label.size() - last.size();
  for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
    const std::string& piece = pieces_[i];
    if (piece.empty()) continue;
    std::size_t at = label.substr(0, end).find(piece, pos);
    if (at == std::string_view::npos) return false;
    pos = at + piece.size();
  }
  return true;
}

AccessAuthority::AccessAuthority(PermissionCatalogue catalogue, CommandAccessTable table)
    : catalogue_(std::move(catalogue)), table_(std::move(table)) {}

namespace {
bool grant_applies(const CommandGrant& g, const CallSite& site) {
  if (g.context.kind == CallerContext::Kind::Local) {
    if (!site.local) return false;
  } else {
    if (site.local) return false;
    auto pat = LabelPattern::compile(g.context.url_pattern);
    if (!pat || !pat->matches(site.url)) return false;
  }
  for (const auto& p : g.webview_patterns)
    if (p.matches(site.webview_label)) return true;
  for (const auto& p : g.window_patterns)
    if (p.matches(site.window_label)) return true;
  return false;
}
}  // namespace

Result<std::vector<const CommandGrant*>> AccessAuthority::check(std::string_view key, const CallSite& site) const {
  auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", key)); };
  const bool plugin = key.starts_with(kPluginPrefix);
  if (!plugin && !table_.check_app_commands) return std::vector<const CommandGrant*>{};
  if (auto it = table_.denied.find(key); it != table_.denied.end()) {
    for (const auto& g : it->second)
      if (grant_applies(g, site)) return refused();
  }
  auto it = table_.allowed.find(key);
  if (it == table_.allowed.end()) return refused();
  std::vector<const CommandGrant*> applying;
  for (const auto& g : it->second)
    if (grant_applies(g, site)) applying.push_back(&g);
  if (applying.empty()) return refused();
  return applying;
}

const ScopeSet* AccessAuthority::command_scope(std::uint64_t id) const {
  auto it = table_.command_scopes.find(id);
  return it == table_.command_scopes.end() ? nullptr : &it->second;
}

const ScopeSet* AccessAuthority::global_scope(std::string_view plugin) const {
  auto it = table_.global_scopes.find(plugin);
  return it == table_.global_scopes.end() ? nullptr : &it->second;
}

std::optional<PluginKey> split_plugin_key(std::string_view key) {
  if (!key.starts_with(kPluginPrefix)) return std::nullopt;
  std::string_view rest = key.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return PluginKey{rest.substr(0, bar), rest.substr(bar + 1)};
}

}  // namespace quorvan::platform::shell
