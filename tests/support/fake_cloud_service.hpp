#pragma once
// A cloud service of the tests' own on loopback: the desktop API and a tus resource, each answer
// scripted by the test, every request noted.
#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvan::testing {

// The desktop API on 127.0.0.1 with scripted answers, and a scripted tus resource under /tus/.
class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP, or HTTPS with this certificate and key (PEM files).
  explicit FakeService(const std::filesystem::path& cert = {}, const std::filesystem::path& key = {}) {
    if (cert.empty()) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
      scheme_ = "https";
    }
    server_->Get("/desktop/auth", [this](const httplib::Request& req, httplib::Response& res) {
      record("auth " + req.target);
      call(on_auth, req, res);
    });
    server_->Post("/api/desktop/upload", [this](const httplib::Request& req, httplib::Response& res) {
      record("create " + req.body);
      {
        std::lock_guard<std::mutex> g(lock_);
        create_headers_ = req.headers;
      }
      call(on_create, req, res);
    });
    server_->Post("/api/desktop/refresh", [this](const httplib::Request& req, httplib::Response& res) {
      record("refresh " + req.body);
      call(on_refresh, req, res);
    });
    // httplib hands HEAD to the GET handlers.
    server_->Get("/tus/.*", [this](const httplib::Request& req, httplib::Response& res) {
      record(req.method + " " + req.path + (req.has_header("authorization") ? " with-authorization" : ""));
      call(on_head, req, res);
    });
    server_->Patch("/tus/.*", [this](const httplib::Request& req, httplib::Response& res) {
      record(fmt::format("PATCH {} {} {}{}", req.path, req.get_header_value("Upload-Offset"), req.body.size(),
                         req.has_header("authorization") ? " with-authorization" : ""));
      call(on_patch, req, res);
    });
    server_->Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      record("elsewhere");
      res.status = 200;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    server_->stop();
    thread_.join();
  }

  std::string base() const { return fmt::format("{}://127.0.0.1:{}", scheme_, port_); }
  int port() const { return port_; }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  std::vector<std::string> requests_starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& r : requests()) {
      if (r.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  httplib::Headers create_headers() {
    std::lock_guard<std::mutex> g(lock_);
    return create_headers_;
  }

  // Scripted answers; set before the request is made.
  Handler on_auth, on_create, on_refresh, on_head, on_patch;

  static void json_answer(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }

 private:
  void record(std::string line) {
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(std::move(line));
  }
  void call(const Handler& h, const httplib::Request& req, httplib::Response& res) {
    if (h) h(req, res);
    else res.status = 404;
  }
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  std::thread thread_;
  int port_ = 0;
  std::mutex lock_;
  std::vector<std::string> requests_;
  httplib::Headers create_headers_;
};

}  // namespace quorvan::testing
