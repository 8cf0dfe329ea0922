#pragma once
// A small HTTP server on one loopback socket, for the browser's return from the sign-in page. It
// serves one request at a time: each accepted connection must deliver its request head within the
// read time-out and within the size limit, else it is answered (or dropped) and forgotten. Several
// connections may be open while their requests arrive (browsers open spare ones), a bounded number.
//
//   auto server = LoopbackServer::start("127.0.0.1:0");
//   auto port = server->port();
//   while (auto req = server->next_request(deadline)) { ...; server->respond(**req, page); }
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::platform::net {

struct ServerLimits {
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};  // per connection, for the whole head
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_connections = 8;
};

// One request: its target as sent ("/callback?state=..."), and the connection to answer on.
struct IncomingRequest {
  std::string method;
  std::string target;
  int fd = -1;
  IncomingRequest() = default;
  IncomingRequest(IncomingRequest&& o) noexcept;
  IncomingRequest& operator=(IncomingRequest&& o) noexcept;
  ~IncomingRequest();
};

struct Page {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};

class LoopbackServer {
 public:
  // Binds "ADDRESS:PORT" (an IPv4 loopback address; port 0 lets the system pick) and listens.
  // Errors: the system's text ("Address already in use (os error 98)"), or "invalid address: {}".
  static Result<LoopbackServer> start(std::string_view address, ServerLimits limits = {});

  LoopbackServer(LoopbackServer&& o) noexcept;
  LoopbackServer& operator=(LoopbackServer&& o) noexcept;
  ~LoopbackServer();  // closes the socket and every open connection: the port is free again

  // The port listened on; none when the socket has no IP address with a port.
  std::optional<std::uint16_t> port() const;

  // The next whole request, none when the deadline passed first, or the system's error text when the
  // socket fails. Connections that time out, close early or send an oversized head are answered with
  // 408 or 431 where possible and dropped; they do not end the wait.
  Result<std::optional<IncomingRequest>> next_request(std::chrono::steady_clock::time_point deadline);

  // Sends the page and closes the connection; a failure to send is ignored.
  void respond(IncomingRequest& request, const Page& page);

  void close();

 private:
  struct Connection {
    int fd = -1;
    std::string head;
    std::chrono::steady_clock::time_point until;
  };
  LoopbackServer(int fd, ServerLimits limits) : fd_(fd), limits_(limits) {}
  void drop(std::size_t i, std::string_view answer);

  int fd_ = -1;
  ServerLimits limits_;
  std::deque<Connection> open_;
};

}  // namespace quorvan::platform::net
