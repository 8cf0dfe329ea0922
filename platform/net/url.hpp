#pragma once
// Reading absolute http(s) addresses: scheme, host and port, and the forms of an address that are
// safe to show or log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::platform::net {

struct UrlParts {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // lower case; an IPv6 address without its brackets
  std::uint16_t port = 0;  // the given port, else the scheme's default
};

// Parses an absolute http or https address. Nothing is looked up: the host is only read.
// Errors: "not an absolute http or https address: {}" (with the redacted address).
Result<UrlParts> parse_url(std::string_view url);

// True for "localhost" and addresses in 127.0.0.0/8 or ::1: hosts that stay on this machine.
bool is_loopback_host(std::string_view host);

// The address without user information, query and fragment, for messages and logs (a query or a
// user part may carry credentials), and without control characters (a NUL shown as "?").
std::string redact_url(std::string_view url);

}  // namespace quorvan::platform::net
