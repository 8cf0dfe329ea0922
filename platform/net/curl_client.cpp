// The HTTP client over libcurl's easy interface.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include <fmt/format.h>

#include "platform/net/http.hpp"
#include "platform/net/url.hpp"
#include "platform/system/utf8.hpp"

namespace quorvan::platform::net {
namespace {

struct Transfer {
  CURL* handle = nullptr;
  Response* response = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;
  // Stall watch, from the moment the connection is up: the byte counts last seen and when they last
  // changed.
  std::chrono::milliseconds stall_timeout{0};
  bool connected = false;
  curl_off_t seen_down = -1, seen_up = -1;
  std::chrono::steady_clock::time_point moved = std::chrono::steady_clock::now();
  bool stalled = false;
  // The whole request's end.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool late = false;
};

// The deadline of a request with a body of `bytes`: the client's own, and the body's time at the
// lowest rate it is given.
std::chrono::milliseconds request_deadline(const ClientOptions& o, std::size_t bytes) {
  if (o.min_send_rate == 0) return o.deadline;
  return o.deadline + std::chrono::milliseconds(static_cast<std::int64_t>(bytes * 1000 / o.min_send_rate));
}

// Called by libcurl at least once a second while a transfer runs, also while nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (now >= t->deadline) {
    t->late = true;
    return 1;  // ends the transfer
  }
  // Setting up the connection (name lookup, TCP, the TLS handshake) moves no byte of the request and
  // has a limit of its own: a slow handshake ends with its own outcome (a refused certificate, say),
  // never as a stall.
  if (!t->connected) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0 && down <= 0 && up <= 0) return 0;
    t->connected = true;
    t->seen_down = down;
    t->seen_up = up;
    t->moved = now;
    return 0;
  }
  if (down != t->seen_down || up != t->seen_up) {
    t->seen_down = down;
    t->seen_up = up;
    t->moved = now;
    return 0;
  }
  if (now - t->moved >= t->stall_timeout) {
    t->stalled = true;
    return 1;  // ends the transfer
  }
  return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->response->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->response->body.append(data, len);
  return len;
}

std::string trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say): only the final answer's headers count.
    t->response->headers.clear();
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  t->response->headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  return len;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

const std::string* Response::header(std::string_view lower_name) const {
  const std::string* found = nullptr;
  for (const auto& [k, v] : headers) {
    if (k == lower_name) found = &v;
  }
  return found;
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {
  global_init();
  handle_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<Response> HttpClient::send(const Request& request) {
  const std::string shown = redact_url(request.url);
  auto unsent = [&](std::string_view why) {
    return fail(fmt::format("error sending request for url ({}): {}", shown, system::without_controls(why)));
  };
  CURL* c = static_cast<CURL*>(handle_);
  if (!c) return unsent("the HTTP client could not be set up");
  if (request.url.find('\0') != std::string::npos) return unsent("the address holds a NUL byte");
  curl_easy_reset(c);

  Response response;
  Transfer transfer;
  transfer.handle = c;
  transfer.response = &response;
  transfer.max_body = options_.max_body_bytes;
  transfer.stall_timeout = options_.stall_timeout;
  const auto deadline = request_deadline(options_, request.body.size());
  transfer.deadline = std::chrono::steady_clock::now() + deadline;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.extra_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.extra_ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // The library's own limit backs up the watch above, a little later, should its calls stop coming.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count() + 5000));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Quorvan");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);

  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos ||
        k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) {
      curl_slist_free_all(headers);
      return unsent("a header holds a line break");  // or a NUL byte: either would end it early
    }
    headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
  }
  // The body goes at once; no wait for "100 Continue" on large pieces.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (transfer.too_large) {
    return fail(fmt::format("error decoding response body: the answer is larger than {} bytes", transfer.max_body));
  }
  if (transfer.late || (rc == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() >= transfer.deadline)) {
    return unsent(fmt::format("the request did not end within {} s", (deadline.count() + 500) / 1000));
  }
  if (transfer.stalled) {
    return unsent(fmt::format("no data moved for {} ms", options_.stall_timeout.count()));
  }
  if (rc != CURLE_OK) return unsent(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string status_text(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{}", status);
}

}  // namespace quorvan::platform::net
