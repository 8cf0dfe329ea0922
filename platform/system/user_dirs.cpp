#include "platform/system/user_dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace quorvan::platform::system {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// One line "KEY=\"value\"" with optional blanks around; backslash escapes the next character.
std::optional<std::string> line_value(std::string_view line, std::string_view key) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  line.remove_prefix(i);
  if (!starts_with(line, key)) return std::nullopt;
  line.remove_prefix(key.size());
  i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || line[i] != '=') return std::nullopt;
  line.remove_prefix(i + 1);
  i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || line[i] != '"') return std::nullopt;
  line.remove_prefix(i + 1);
  std::string out;
  for (std::size_t k = 0; k < line.size(); ++k) {
    char c = line[k];
    if (c == '\\' && k + 1 < line.size()) {
      out.push_back(line[++k]);
    } else if (c == '"') {
      return out;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

std::optional<std::string> home_dir() { return env("HOME"); }

std::filesystem::path temp_dir() {
  auto t = env("TMPDIR");
  if (t && !t->empty()) return *t;
  return "/tmp";
}

std::optional<std::filesystem::path> config_dir() {
  auto xdg = env("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return std::filesystem::path(*xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".config";
}

std::optional<std::filesystem::path> parse_user_dirs_entry(const std::string& text, const std::string& key,
                                                           const std::optional<std::string>& home) {
  std::optional<std::filesystem::path> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto v = line_value(line, key);
    if (!v) continue;
    std::string_view value = *v;
    if (starts_with(value, "$HOME")) {
      std::string_view rest = value.substr(5);
      if (!rest.empty() && rest[0] != '/') continue;  // "$HOMEX" is not a path below HOME
      while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
      if (rest.empty() || !home) {
        found.reset();  // "$HOME" itself switches the folder off
        continue;
      }
      found = std::filesystem::path(*home) / std::string(rest);
    } else if (starts_with(value, "/")) {
      found = std::filesystem::path(std::string(value));
    }
  }
  return found;
}

std::optional<std::filesystem::path> videos_dir() {
  auto home = home_dir();
  if (auto cfg = config_dir()) {
    std::ifstream f(*cfg / "user-dirs.dirs", std::ios::binary);
    if (f) {
      std::ostringstream text;
      text << f.rdbuf();
      if (auto p = parse_user_dirs_entry(text.str(), "XDG_VIDEOS_DIR", home)) return p;
    }
  }
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / "Videos";
}

}  // namespace quorvan::platform::system
