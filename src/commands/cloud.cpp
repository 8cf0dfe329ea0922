#include "commands/cloud.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/identity.hpp"
#include "core/command_table.hpp"
#include "commands/shared.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/net/url.hpp"
#include "platform/system/atomic_file.hpp"
#include "platform/system/log.hpp"
#include "platform/system/page_access.hpp"
#include "platform/system/user_dirs.hpp"
#include "platform/system/utf8.hpp"

namespace quorvan::commands::cloud {
namespace fs = std::filesystem;
namespace net = platform::net;
namespace sys = platform::system;
namespace keychain = platform::keychain;

namespace {

auto logger() { return sys::module_logger("cloud"); }

using shared::os_error;

std::string application_or_default(std::string_view application) {
  return application.empty() ? std::string(identity::kIdentifier) : std::string(application);
}

constexpr std::string_view kNotSignedIn = "Not signed in to Quorvan. Sign in first.";
constexpr std::string_view kSessionExpired = "Session expired. Sign in to Quorvan again.";

// Equal texts in a time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return sys::lossy_utf8(out);
}

}  // namespace

// ---- base address ----

std::string api_base() {
  if (const char* v = std::getenv("QUORVAN_API_BASE"); v && sys::is_valid_utf8(v)) return v;
  return std::string(DEFAULT_API_BASE);
}

Result<ServiceBase> checked_api_base() {
  ServiceBase b;
  b.base = api_base();
  auto parts = net::parse_url(b.base);
  if (!parts) {
    return fail(fmt::format("QUORVAN_API_BASE is not an http or https address: {}", net::redact_url(b.base)));
  }
  if (parts->scheme == "http" && !net::is_loopback_host(parts->host)) {
    return fail(fmt::format(
        "QUORVAN_API_BASE must be an https address (plain http only for 127.0.0.1, ::1 or localhost): {}",
        net::redact_url(b.base)));
  }
  b.scheme = parts->scheme;
  b.host = parts->host;
  return b;
}

Result<void> check_upload_url(const ServiceBase& base, std::string_view upload_url) {
  auto refuse = [&] {
    return fail(fmt::format("Refusing the upload address the service gave: {}", net::redact_url(upload_url)));
  };
  auto parts = net::parse_url(upload_url);
  if (!parts) return refuse();
  if (base.scheme == "https" && parts->scheme == "https") return ok();
  if (parts->scheme == base.scheme && parts->host == base.host) return ok();
  return refuse();
}

Result<std::string> check_share_url(std::string_view share_url) {
  const std::string shown = sys::without_controls(share_url);
  auto parts = net::parse_url(share_url);
  // The link is opened in the browser and copied for others: nothing but a web address, plain http
  // only on this machine, as for the service's own address.
  if (!parts || shown != share_url || (parts->scheme == "http" && !net::is_loopback_host(parts->host)))
    return fail(fmt::format("Refusing the share link the service gave: {}", net::redact_url(shown)));
  return shown;
}

// ---- account file ----

Result<fs::path> account_state_path(std::string_view application) {
  auto dir = sys::config_dir();
  if (!dir) return fail("No configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  return *dir / application_or_default(application) / "account.json";
}

std::optional<AccountState> read_account_state(std::string_view application) {
  auto path = account_state_path(application);
  if (!path) return std::nullopt;
  // Non-blocking open and a regular-file check: a FIFO or device in its place cannot hold the read.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  constexpr off_t kMaxBytes = 1 << 20;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxBytes)) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  if (!sys::is_valid_utf8(text)) return std::nullopt;
  auto state = json::from_text<AccountState>(text);
  if (!state) return std::nullopt;
  return *state;
}

Result<void> write_account_state(std::string_view application, const AccountState& state) {
  auto path = account_state_path(application);
  if (!path) return fail(path.error());
  const fs::path dir = path->parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error(ec.value()));
  // The folder holds only this application's account: the user's alone.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));

  // The user's alone (mode 0600), replaced whole.
  auto written =
      platform::system::write_file_atomically(*path, json::to_pretty(state), 0600, platform::system::FileMode::Exact);
  if (!written) return fail(os_error(written.error().error));
  return ok();
}

// ---- sign-in ----

std::string make_state_value() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without the kernel's random source there is no safe state value: an internal invariant.
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::map<std::string, std::string> read_callback_params(std::string_view target) {
  std::map<std::string, std::string> params;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return params;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      params[std::string(piece.substr(0, eq))] = decode_value(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

net::Page callback_response(std::string_view message) {
  net::Page page;
  page.status = 200;
  page.content_type = "text/html; charset=utf-8";
  page.body = fmt::format(
      "<!doctype html><meta charset=\"utf-8\"><title>Quorvan</title><body style=\"font-family:-apple-system,"
      "sans-serif;text-align:center;padding:64px;color:#1a1a2e\"><h2>{}</h2></body>",
      message);
  return page;
}

Result<SignedIn> wait_for_callback(net::LoopbackServer server, std::string_view expected_state,
                                   std::chrono::milliseconds wait, const GiveUp& give_up) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The wait is taken in short slices when something may end it early.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  // A callback with a wrong state may come from any page the browser shows (it only has to guess the
  // port): it is refused, and the wait for the real one goes on with the same deadline.
  bool refused_any = false;
  auto timed_out = [&] { return fail(refused_any ? "Invalid login response" : "Login timed out"); };
  for (;;) {
    if (give_up) {
      if (auto why = give_up()) return fail(*why);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return timed_out();
    auto next = server.next_request(give_up ? std::min(deadline, now + kSlice) : deadline);
    if (!next) return fail(next.error());
    if (!*next) {
      if (give_up) continue;
      return timed_out();
    }
    net::IncomingRequest& req = **next;
    if (!req.target.starts_with("/callback")) {
      server.respond(req, callback_response(PAGE_NOT_FOUND));
      continue;
    }
    auto params = read_callback_params(req.target);
    const std::string state = params.count("state") ? params["state"] : std::string();
    const std::string token = params.count("token") ? params["token"] : std::string();
    if (!constant_time_equal(state, expected_state)) {
      server.respond(req, callback_response(PAGE_FAILED));
      logger()->warn("[Cloud] sign-in callback with a wrong state refused");
      refused_any = true;
      continue;
    }
    // The right state decides the attempt: one token is taken, or none.
    if (token.empty()) {
      server.respond(req, callback_response(PAGE_FAILED));
      logger()->warn("[Cloud] sign-in callback without a token refused");
      return fail("Invalid login response");
    }
    server.respond(req, callback_response(PAGE_SIGNED_IN));
    // The address is shown and stored: no control character of the page's comes with it.
    return SignedIn{token, params.count("email") ? sys::without_controls(params["email"]) : std::string()};
  }
}

namespace {
// Each cancel moves it on; a sign-in ends when it has moved since the sign-in began.
std::atomic<std::uint64_t> g_login_cancels{0};
}  // namespace

void quorvan_login_cancel() {
  g_login_cancels.fetch_add(1);
  logger()->info("[Cloud] sign-in cancelled");
}

Result<AccountState> quorvan_login(const LoginOptions& options) {
  const std::string application = application_or_default(options.application);
  const std::uint64_t cancels = g_login_cancels.load();
  // The base is checked before anything starts, so a refused address never reaches the browser.
  auto base = checked_api_base();
  if (!base) return fail(base.error());
  // The built-in address names no service yet: waiting for a browser that cannot come back is no use.
  if (base->base == DEFAULT_API_BASE) return fail(std::string(kNoService));

  auto server = net::LoopbackServer::start("127.0.0.1:0");
  if (!server) return fail(server.error());
  const auto port = server->port();
  if (!port) return fail("Could not determine the loopback port");
  const std::string state = make_state_value();
  const std::string url = fmt::format("{}/desktop/auth?state={}&port={}", base->base, state, *port);

  std::function<std::optional<std::string>()> opener_failed;
  if (options.opener) {
    if (auto r = options.opener(url); !r) return fail(fmt::format("Could not open the browser: {}", r.error()));
  } else {
    const sys::WatchedOpener opener = options.watched ? options.watched : sys::default_watched_opener();
    auto watch = opener(url);
    if (!watch) return fail(fmt::format("Could not open the browser: {}", watch.error()));
    opener_failed = watch->failed;
  }
  logger()->info("[Cloud] waiting for the browser on port {}", *port);

  const GiveUp give_up = [&]() -> std::optional<std::string> {
    if (g_login_cancels.load() != cancels) return std::string(kLoginCancelled);
    if (opener_failed) {
      if (auto why = opener_failed()) return fmt::format("Could not open the browser: {}", *why);
    }
    return std::nullopt;
  };
  // This task holds its runtime worker for the wait; the runtime starts others for the tasks behind.
  auto signed_in = wait_for_callback(std::move(*server), state, options.wait, give_up);
  if (!signed_in) return fail(signed_in.error());

  if (auto r = keychain::write_credential(DEVICE_TOKEN_ACCOUNT, signed_in->token); !r) return fail(r.error());
  AccountState account{signed_in->email};
  if (auto r = write_account_state(application, account); !r) return fail(r.error());
  logger()->info("[Cloud] signed in");
  return account;
}

Result<void> quorvan_logout(std::string_view application) {
  // On the main thread: the removal waits for the keyring a bounded time. When it fails (a time-out
  // included) the account file stays, so the page goes on showing the account; whether the token went
  // after all, the next sign-out finds out and then removes the file.
  if (auto r = keychain::delete_credential(DEVICE_TOKEN_ACCOUNT); !r) return fail(r.error());
  if (auto path = account_state_path(application)) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
  logger()->info("[Cloud] signed out");
  return ok();
}

json::Value quorvan_account(std::string_view application) {
  auto state = read_account_state(application);
  if (!state) return json::Value();
  return json::to_value(*state);
}

// ---- upload ----

void emit_progress(const core::AppHandle& app, std::string_view phase, double progress) {
  if (!app.events) return;
  core::emit(*app.events, kUploadProgressEvent, UploadProgressPayload{std::string(phase), progress});
}

Result<ApiErrorBody> deserialize_api_error_body(std::string_view body) { return json::from_text<ApiErrorBody>(body); }

std::string api_error_text(long status, std::string_view body) {
  // The service's own words, but never a line break or an escape of theirs.
  if (auto parsed = deserialize_api_error_body(body)) {
    if (parsed->message && !parsed->message->empty()) return sys::without_controls(*parsed->message);
    if (parsed->error && !parsed->error->empty()) return sys::without_controls(*parsed->error);
  }
  return fmt::format("Request failed (HTTP {})", net::status_text(status));
}

std::optional<std::uint64_t> read_upload_offset(const net::Response& response) {
  const std::string* v = response.header("upload-offset");
  if (!v || v->empty()) return std::nullopt;
  for (unsigned char c : *v) {
    if (c == '\t') continue;
    if (c < 0x20 || c > 0x7e) return std::nullopt;  // not visible ASCII
  }
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

// One call of the service: `body` posted as JSON to `route` under its base with the session's
// authorization. A 2xx answer is read as the record, 401 gives the session message, others the error text.
template <class T>
Result<T> post_to_service(net::HttpClient& client, const ServiceBase& base, std::string_view route,
                          const std::string& authorization, const std::string& body) {
  auto answer = client.send({.method = "POST",
                             .url = fmt::format("{}{}", base.base, route),
                             .headers = {{"authorization", authorization}, {"Content-Type", "application/json"}},
                             .body = body,
                             .protocols = base.scheme});
  if (!answer) return fail(answer.error());
  const net::Response& r = *answer;
  if (r.status == 401) return fail(std::string(kSessionExpired));
  if (!is_success(r.status)) return fail(api_error_text(r.status, r.body));
  auto parsed = json::from_text<T>(r.body);
  if (!parsed) return fail(fmt::format("error decoding response body: {}", sys::without_controls(parsed.error())));
  return parsed;
}

// Reads exactly buf.size() bytes at `offset`.
Result<void> read_piece(int fd, std::uint64_t offset, std::vector<char>& buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return fail("failed to fill whole buffer");
    got += static_cast<std::size_t>(n);
  }
  return ok();
}

// The command's answer with the share link the service gave, once that is a link to give.
Result<UploadResult> share_answer(std::string_view share_url, std::string status) {
  auto link = check_share_url(share_url);
  if (!link) return fail(link.error());
  return UploadResult{std::move(*link), std::move(status)};
}

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<UploadResult> quorvan_upload(const core::AppHandle& app, const std::string& title, const std::string& file_path,
                                    const std::vector<std::string>& caption_languages, const UploadOptions& options) {
  // 1. The token.
  auto token = keychain::read_credential(DEVICE_TOKEN_ACCOUNT);
  if (!token) return fail(token.error());
  if (!*token) return fail(std::string(kNotSignedIn));
  const std::string authorization = fmt::format("Bearer {}", **token);

  // 2. The base address (checked before anything is sent) and the client.
  auto base = checked_api_base();
  if (!base) return fail(base.error());
  net::HttpClient client(options.client);

  // 3. The file.
  struct stat st {};
  if (file_path.find('\0') != std::string::npos) {
    return fail(fmt::format("Exported file not found: {}", os_error(EINVAL)));
  }
  if (::stat(file_path.c_str(), &st) != 0) return fail(fmt::format("Exported file not found: {}", os_error(errno)));
  if (S_ISDIR(st.st_mode)) return fail(fmt::format("Exported file not found: {}", os_error(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail("Exported file not found: not a regular file");
  // A second name of a file elsewhere (the program makes no hard links) is not sent anywhere.
  if (auto one = sys::single_link(st, file_path); !one) return fail(one.error());
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return fail("The exported file is empty");

  // 4-5. Creation.
  emit_progress(app, "uploading", 0.0);
  json::Array langs;
  for (const auto& l : caption_languages) langs.emplace_back(l);
  const std::string create_body = json::write_compact(json::Value(json::Object{
      {"captionLanguages", json::Value(std::move(langs))},
      {"sizeBytes", json::Value(static_cast<unsigned long long>(size))},
      {"title", json::Value(title)},
  }));
  auto created =
      post_to_service<CreateUploadResponse>(client, *base, "/api/desktop/upload", authorization, create_body);
  if (!created) return fail(created.error());
  if (auto r = check_upload_url(*base, created->upload_url); !r) return fail(r.error());
  const std::string upload_protocol = net::parse_url(created->upload_url)->scheme;
  const std::string shown_upload_url = net::redact_url(created->upload_url);
  logger()->info("[Cloud] uploading {} bytes to {}", size, shown_upload_url);

  // 6. Where the resource stands.
  auto head = client.send({.method = "HEAD",
                           .url = created->upload_url,
                           .headers = {{"Tus-Resumable", "1.0.0"}},
                           .protocols = upload_protocol});
  if (!head) return fail(head.error());
  std::uint64_t offset = read_upload_offset(*head).value_or(0);
  if (offset > size) {
    return fail(fmt::format("Upload failed (HTTP {}): the server reports {} bytes of a {}-byte file",
                            net::status_text(head->status), offset, size));
  }

  // 7-8. The transfer.
  const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  {
    FileCloser closer{fd};
    std::vector<char> piece;
    while (offset < size) {
      const std::uint64_t n = std::min<std::uint64_t>(size - offset, PIECE_BYTES);
      piece.resize(static_cast<std::size_t>(n));
      if (auto r = read_piece(fd, offset, piece); !r) return fail(r.error());
      auto sent = client.send({.method = "PATCH",
                               .url = created->upload_url,
                               .headers = {{"Tus-Resumable", "1.0.0"},
                                           {"Upload-Offset", fmt::format("{}", offset)},
                                           {"Content-Type", "application/offset+octet-stream"}},
                               .body = std::string_view(piece.data(), piece.size()),
                               .protocols = upload_protocol});
      if (!sent) return fail(sent.error());
      if (!is_success(sent->status)) return fail(fmt::format("Upload failed (HTTP {})", net::status_text(sent->status)));
      const std::uint64_t next = read_upload_offset(*sent).value_or(offset + n);
      // An offset that does not grow, or passes the end, would loop forever or send past the end.
      if (next <= offset || next > size) {
        return fail(fmt::format("Upload failed (HTTP {}): the server moved the offset from {} to {} of {}",
                                net::status_text(sent->status), offset, next, size));
      }
      offset = next;
      emit_progress(app, "uploading", static_cast<double>(offset) / static_cast<double>(size));
    }
  }

  // 9-10. Processing.
  emit_progress(app, "processing", 0.0);
  const auto deadline = std::chrono::steady_clock::now() + options.processing_limit;
  const std::string refresh_body =
      json::write_compact(json::Value(json::Object{{"recordingId", json::Value(created->recording_id)}}));
  for (;;) {
    auto refreshed =
        post_to_service<RefreshResponse>(client, *base, "/api/desktop/refresh", authorization, refresh_body);
    if (!refreshed) return fail(refreshed.error());
    if (refreshed->status == "failed") return fail("Video processing failed");
    if (refreshed->status == "ready") return share_answer(refreshed->share_url, "ready");
    if (std::chrono::steady_clock::now() >= deadline) return share_answer(created->share_url, "processing");
    std::this_thread::sleep_for(options.refresh_interval);
  }
}

}  // namespace quorvan::commands::cloud

namespace quorvan::commands {

void register_cloud_commands(core::CommandTable& table) {
  using core::arg;
  using core::Runs;
  using core::state;
  table.add_event(cloud::kUploadProgressEvent);
  table.add("quorvan_login", Runs::Task, [] { return cloud::quorvan_login(); });
  table.add("quorvan_login_cancel", Runs::Main, [] {
    cloud::quorvan_login_cancel();
    return Result<json::Value>(json::Value());
  });
  table.add("quorvan_logout", Runs::Main, [] { return cloud::quorvan_logout(); });
  table.add("quorvan_account", Runs::Main, [] { return Result<json::Value>(cloud::quorvan_account()); })
      .answers_as<std::optional<cloud::AccountState>>();
  table.add(
      "quorvan_upload", Runs::Task,
      [](std::string title, std::string file_path, std::vector<std::string> languages, core::AppHandle& app) {
        return cloud::quorvan_upload(app, title, file_path, languages);
      },
      arg<std::string>("title"), core::path_arg("filePath"), arg<std::vector<std::string>>("captionLanguages"),
      state<core::AppHandle>());
}

}  // namespace quorvan::commands
