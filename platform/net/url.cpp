#include "platform/net/url.hpp"

#include <algorithm>
#include <cctype>

#include <arpa/inet.h>
#include <curl/curl.h>

#include <fmt/format.h>

#include "platform/system/utf8.hpp"

namespace quorvan::platform::net {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, which, &v, flags) != CURLUE_OK || !v) return std::nullopt;
  std::string s(v);
  curl_free(v);
  return s;
}

}  // namespace

Result<UrlParts> parse_url(std::string_view url) {
  auto refuse = [&] { return fail(fmt::format("not an absolute http or https address: {}", redact_url(url))); };
  // A NUL byte would cut the address short for the parser.
  if (url.find('\0') != std::string_view::npos) return refuse();
  CURLU* u = curl_url();
  if (!u) return refuse();
  const std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return refuse();
  }
  auto scheme = part(u, CURLUPART_SCHEME);
  auto host = part(u, CURLUPART_HOST);
  auto port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  if (!scheme || !host || !port || host->empty()) return refuse();
  UrlParts p;
  p.scheme = lower(*scheme);
  if (p.scheme != "http" && p.scheme != "https") return refuse();
  p.host = lower(*host);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
    if (auto pct = p.host.find('%'); pct != std::string::npos) p.host.resize(pct);  // zone id
  }
  const unsigned long n = std::strtoul(port->c_str(), nullptr, 10);
  if (n == 0 || n > 65535) return refuse();
  p.port = static_cast<std::uint16_t>(n);
  return p;
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(std::string(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "localhost.") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loop.s6_addr));
  }
  return false;
}

std::string redact_url(std::string_view url) {
  std::string s(url.substr(0, url.find_first_of("?#")));
  // user:password@ between "//" and the first "/" after it.
  if (auto start = s.find("//"); start != std::string::npos) {
    const std::size_t auth = start + 2;
    const std::size_t end = std::min(s.find('/', auth), s.size());
    const std::size_t at = s.rfind('@', end == s.size() ? std::string::npos : end);
    if (at != std::string::npos && at >= auth && at < end) s.erase(auth, at + 1 - auth);
  }
  std::replace(s.begin(), s.end(), '\0', '?');
  // What a peer sent may hold line breaks or escapes: none reaches a message or a log line.
  return system::without_controls(s);
}

}  // namespace quorvan::platform::net
