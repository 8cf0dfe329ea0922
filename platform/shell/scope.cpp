#include "platform/shell/scope.hpp"

#include "platform/system/page_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>

namespace quorvan::platform::shell {

namespace fs = std::filesystem;

bool path_glob_match(std::string_view p, std::string_view s) {
  // Iterative matcher with one back-tracking point per kind of star.
  std::size_t pi = 0, si = 0;
  std::size_t star_p = std::string_view::npos, star_s = 0;
  bool star_crosses = false;
  while (si < s.size()) {
    if (pi < p.size()) {
      if (p[pi] == '*') {
        bool dbl = pi + 1 < p.size() && p[pi + 1] == '*';
        star_p = pi;
        star_crosses = dbl;
        pi += dbl ? 2 : 1;
        star_s = si;
        continue;
      }
      if (p[pi] == '?' ? s[si] != '/' : p[pi] == s[si]) {
        ++pi;
        ++si;
        continue;
      }
    }
    if (star_p != std::string_view::npos && (star_crosses || s[star_s] != '/')) {
      ++star_s;
      si = star_s;
      pi = star_p + (star_crosses ? 2 : 1);
      continue;
    }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

PathBases current_path_bases() {
  PathBases b;
  if (const char* h = std::getenv("HOME"); h && *h) b.home = h;
  const char* t = std::getenv("TMPDIR");
  b.temp = (t && *t) ? fs::path(t) : fs::path("/tmp");
  if (const char* d = std::getenv("XDG_DOCUMENTS_DIR"); d && *d && d[0] == '/') b.document = d;
  else if (!b.home.empty()) b.document = b.home / "Documents";
  // The bases are compared with resolved paths, so resolve them the same way.
  for (fs::path* p : {&b.home, &b.temp, &b.document}) {
    if (p->empty()) continue;
    std::error_code ec;
    fs::path c = fs::weakly_canonical(*p, ec);
    if (!ec) *p = c;
  }
  return b;
}

std::string expand_path_variables(std::string_view pattern, const PathBases& bases) {
  struct Var {
    std::string_view name;
    const fs::path* value;
  };
  const Var vars[] = {{"$HOME", &bases.home}, {"$TEMP", &bases.temp}, {"$DOCUMENT", &bases.document}};
  for (const auto& v : vars) {
    if (pattern.starts_with(v.name)) {
      std::string_view rest = pattern.substr(v.name.size());
      if (!rest.empty() && rest[0] != '/') continue;
      // An unknown base admits nothing: leave a pattern no absolute path can match.
      if (v.value->empty()) return std::string("\x01");
      return v.value->string() + std::string(rest);
    }
  }
  return std::string(pattern);
}

Result<fs::path> scope_path(std::string_view path) { return system::resolve_links(path); }

bool path_allowed(const fs::path& resolved, const std::vector<std::string>& allow,
                  const std::vector<std::string>& deny, const PathBases& bases) {
  const std::string s = resolved.string();
  for (const auto& d : deny)
    if (path_glob_match(expand_path_variables(d, bases), s)) return false;
  for (const auto& a : allow)
    if (path_glob_match(expand_path_variables(a, bases), s)) return true;
  return false;
}

namespace {
std::vector<std::string> entries(const std::vector<json::Value>& list, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& v : list)
    if (const json::Value* p = v.find(key); p && p->is_string()) out.push_back(p->as_string());
  return out;
}
}  // namespace

bool path_allowed(const fs::path& resolved, const ScopeSet& scope, const PathBases& bases) {
  return path_allowed(resolved, entries(scope.allow, "path"), entries(scope.deny, "path"), bases);
}

bool url_allowed(std::string_view url, const ScopeSet& scope) {
  for (const auto& d : entries(scope.deny, "url")) {
    auto p = LabelPattern::compile(d);
    if (p && p->matches(url)) return false;
  }
  for (const auto& a : entries(scope.allow, "url")) {
    auto p = LabelPattern::compile(a);
    if (p && p->matches(url)) return true;
  }
  return false;
}

}  // namespace quorvan::platform::shell
