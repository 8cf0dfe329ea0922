#pragma once
// The HTTP client: one request at a time on one handle, TLS peers verified, redirects never followed,
// only the protocols the caller allows, time-outs on connecting and on a transfer that stalls, and an
// overall deadline that grows with the request's body, so that neither a silent peer nor one that
// trickles holds a request forever. Error texts carry no control characters.
//
//   HttpClient client;                      // the defaults below
//   auto r = client.send({.method = "POST", .url = base + "/api/desktop/upload",
//                         .headers = {{"Content-Type", "application/json"}}, .body = json_text});
//   if (!r) ... r.error() ...;              // "error sending request for url (...): ..."
//   r->status, r->header("upload-offset"), r->body
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform::net {

struct ClientOptions {
  // Time to set up the connection (name lookup, TCP, TLS).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A request during which no byte moves, either way, for this long once its connection is up is
  // ended (a silent peer, or one that stops in the middle of an answer).
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // Every request ends within this time from its start, however its bytes trickle in (a peer that
  // sends one now and then never meets the stall rule), plus the time its body takes to go at
  // min_send_rate.
  std::chrono::milliseconds deadline{std::chrono::seconds(120)};
  // The lowest rate, in bytes a second, a request body is given time for (0: no time for the body):
  // at 16 KiB/s a piece of 16 MiB gets 1024 s more.
  std::uint64_t min_send_rate = 16u * 1024u;
  // Answer bodies beyond this size end the request (the service's JSON answers are small).
  std::size_t max_body_bytes = 4u << 20;
  // Extra certificate authorities in PEM form (tests); empty: the system's store only.
  std::string extra_ca_file;
};

struct Request {
  std::string method = "GET";  // GET, HEAD (no body read), POST, PATCH, ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // sent as it is; not copied, must outlive send()
  // Comma-separated protocols the request may use ("https", or "http,https"); redirects are never
  // followed whatever this says.
  std::string protocols = "https";
};

struct Response {
  long status = 0;
  // Header names in lower case, values as sent (without surrounding white space), in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The last header of this name (lower case), none when absent.
  const std::string* header(std::string_view lower_name) const;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any status is an answer. A request that could not be sent, or whose answer did not arrive whole
  // (or not before the deadline: "the request did not end within {} s"), fails with
  // "error sending request for url ({address without query}): {reason}"; an answer body
  // over the limit fails with "error decoding response body: the answer is larger than {} bytes".
  Result<Response> send(const Request& request);

 private:
  ClientOptions options_;
  void* handle_ = nullptr;  // one libcurl handle, reused so connections are kept
};

// "500 Internal Server Error": the code and its standard reason phrase ("599" alone when unknown).
std::string status_text(long status);

}  // namespace quorvan::platform::net
