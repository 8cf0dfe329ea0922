#include "platform/shell/web_assets.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <charconv>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/shell/context.hpp"
#include "platform/shell/scope.hpp"
#include "platform/system/page_access.hpp"

namespace quorvan::platform::shell {

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 28> types{{
      {"html", "text/html"}, {"htm", "text/html"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"}, {"json", "application/json"}, {"map", "application/json"},
      {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"woff", "font/woff"},
      {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"wasm", "application/wasm"},
      {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"m4s", "video/iso.segment"}, {"mov", "video/quicktime"},
      {"webm", "video/webm"}, {"m4a", "audio/mp4"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},
      {"txt", "text/plain"},
  }};
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "md") return "text/markdown";
  if (ext == "m3u8") return "application/vnd.apple.mpegurl";
  for (const auto& [e, t] : types)
    if (e == ext) return t;
  return "application/octet-stream";
}

namespace {
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

Result<std::optional<ByteRange>> parse_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  if (header.empty()) return std::optional<ByteRange>{};
  if (!header.starts_with("bytes=")) return std::optional<ByteRange>{};
  std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::optional<ByteRange>{};  // several: whole file
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::optional<ByteRange>{};
  std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  auto unsatisfiable = [] { return fail("Range Not Satisfiable"); };
  if (a.empty()) {
    auto n = number(b);
    if (!n) return std::optional<ByteRange>{};
    if (*n == 0 || size == 0) return unsatisfiable();
    std::uint64_t len = std::min(*n, size);
    return std::optional<ByteRange>{ByteRange{size - len, size - 1}};
  }
  auto start = number(a);
  if (!start) return std::optional<ByteRange>{};
  std::uint64_t end = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto e = number(b);
    if (!e || *e < *start) return std::optional<ByteRange>{};
    end = std::min(*e, end);
  }
  if (*start >= size) return unsatisfiable();
  return std::optional<ByteRange>{ByteRange{*start, end}};
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int h = hex(s[i + 1]), l = hex(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    char c = static_cast<char>(h * 16 + l);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

namespace {
// The path part of "<scheme>://localhost/<path>?q#f"; none when the address is not of that form.
std::optional<std::string_view> path_part(std::string_view uri, std::string_view scheme) {
  std::string prefix = std::string(scheme) + "://localhost";
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.empty()) return std::string_view("/");
  if (rest[0] != '/') return std::nullopt;
  return rest;
}
}  // namespace

std::optional<std::string> app_page_path(std::string_view uri) {
  auto p = path_part(uri, "app");
  if (!p) return std::nullopt;
  auto decoded = percent_decode(p->substr(1));
  if (!decoded) return std::nullopt;
  if (decoded->empty()) return std::string("index.html");
  // The embedded files are a flat set of relative names: no way up, no empty parts.
  if (decoded->find("..") != std::string::npos || decoded->starts_with('/')) return std::nullopt;
  return decoded;
}

std::optional<std::string> asset_file_path(std::string_view uri) {
  auto p = path_part(uri, "asset");
  if (!p || *p == "/") return std::nullopt;
  auto decoded = percent_decode(p->substr(1));
  if (!decoded || decoded->empty() || (*decoded)[0] != '/') return std::nullopt;
  return decoded;
}

AssetFile open_asset(std::string_view uri, const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  const PathBases bases = current_path_bases();
  return open_asset(uri, [&](const std::filesystem::path& p) { return path_allowed(p, allow, deny, bases); });
}

AssetFile open_asset(std::string_view uri, const std::function<bool(const std::filesystem::path&)>& admitted) {
  AssetFile out;
  auto raw = asset_file_path(uri);
  if (!raw) {
    out.status = 400;
    return out;
  }
  auto resolved = scope_path(*raw);
  if (!resolved || !admitted(*resolved)) {
    out.status = 403;
    out.path = *raw;
    return out;
  }
  out.path = resolved->string();
  // Not blocking on a FIFO or a device: whatever is not a regular file is "not found".
  int fd = open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    out.status = 404;
    return out;
  }
  // A second name of a file elsewhere, planted in a place, is refused like the file itself.
  if (!system::single_link(st, out.path)) {
    close(fd);
    out.status = 403;
    return out;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  out.status = 200;
  out.fd = fd;
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

// ---- semantic versions ----

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return std::nullopt;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return std::nullopt;
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view n = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (n.empty() || (n.size() > 1 && n[0] == '0')) return std::nullopt;
    auto val = number(n);
    if (!val) return std::nullopt;
    *parts[i] = *val;
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // Dot-separated identifiers: numbers compare numerically and below text.
  std::string_view x = a.pre, y = b.pre;
  while (!x.empty() || !y.empty()) {
    if (x.empty()) return -1;
    if (y.empty()) return 1;
    auto dx = x.find('.'), dy = y.find('.');
    std::string_view ix = x.substr(0, dx), iy = y.substr(0, dy);
    auto nx = number(ix), ny = number(iy);
    int c = 0;
    if (nx && ny) c = cmp(*nx, *ny);
    else if (nx) c = -1;
    else if (ny) c = 1;
    else c = ix < iy ? -1 : (ix > iy ? 1 : 0);
    if (c) return c;
    x = dx == std::string_view::npos ? std::string_view{} : x.substr(dx + 1);
    y = dy == std::string_view::npos ? std::string_view{} : y.substr(dy + 1);
  }
  return 0;
}

}  // namespace quorvan::platform::shell
