#pragma once
// The Quorvan cloud: sign-in through the browser (a loopback server waits for the sign-in page to send
// the browser back with a device token and the account's e-mail address), the token in the keyring,
// the account file, sign-out, and the upload of an exported video (creation request, tus transfer in
// pieces of at most 16 MiB, processing refresh) that answers the share link.
//
// Safety rules of this area:
// - the service's base address is https, or plain http only for a host on this machine; anything
//   else is refused before any name lookup or connection;
// - the upload resource's address must keep the base's scheme and host (any https host when the base
//   is https); requests use only that address's protocol and never follow redirects;
// - the sign-in state is 128 random bits from the kernel, compared in constant time;
// - the token lives only in the keyring: it is never logged, shown or written to a file;
// - every request has a connect and a stall time-out, and an overall deadline that grows with its
//   body at a low minimum rate (platform/net/http.hpp);
// - no text of the service's (error texts, addresses, the e-mail address) reaches an answer or a log
//   with a control character in it, and only a web address is answered as the share link.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_handle.hpp"
#include "base/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "platform/net/http.hpp"
#include "platform/net/loopback_server.hpp"
#include "platform/system/opener.hpp"

namespace quorvan::core {
class CommandTable;
}

namespace quorvan::commands {
void register_cloud_commands(core::CommandTable& table);
}

namespace quorvan::commands::cloud {

// The keyring's account name of the device token.
inline constexpr std::string_view DEVICE_TOKEN_ACCOUNT = "device-token";
// The built-in service address (a placeholder host: no public service exists yet).
inline constexpr std::string_view DEFAULT_API_BASE = "https://cloud.quorvan.invalid";
inline constexpr std::chrono::seconds LOGIN_WAIT{300};
inline constexpr std::uint64_t PIECE_BYTES = 16u * 1024u * 1024u;  // 0x1000000
inline constexpr std::chrono::seconds REFRESH_INTERVAL{4};
inline constexpr std::chrono::seconds PROCESSING_LIMIT{300};

inline constexpr std::string_view PAGE_SIGNED_IN = "Signed in. You can close this tab and return to Quorvan.";
inline constexpr std::string_view PAGE_FAILED = "Authentication failed.";
inline constexpr std::string_view PAGE_NOT_FOUND = "Page not found.";

// ---- records ----
struct AccountState {
  std::string email;
};

struct UploadResult {
  std::string share_url;
  std::string status;  // "ready" or "processing"
};

struct UploadProgressPayload {
  std::string phase;  // "uploading" or "processing"
  double progress = 0;
};

// Sent to every window while an upload runs.
inline constexpr core::Event<UploadProgressPayload> kUploadProgressEvent{"quorvan-upload-progress"};

struct CreateUploadResponse {
  std::string upload_url;
  std::string share_url;
  std::string recording_id;
};

struct RefreshResponse {
  std::string status;
  std::string share_url;
};

struct ApiErrorBody {
  std::optional<std::string> error;
  std::optional<std::string> message;
};

// ---- base address ----

// QUORVAN_API_BASE when it is set and valid UTF-8, taken verbatim; else DEFAULT_API_BASE.
std::string api_base();

// api_base(), checked: an https address, or an http address whose host is on this machine. Errors
// name the variable: "QUORVAN_API_BASE must be an https address (plain http only for 127.0.0.1, ::1
// or localhost): {address}", "QUORVAN_API_BASE is not an http or https address: {address}".
struct ServiceBase {
  std::string base;    // as api_base() gives it
  std::string scheme;  // "http" or "https"
  std::string host;
};
Result<ServiceBase> checked_api_base();

// The upload resource's address is accepted only with the base's scheme and host, or, when the base
// is https, at any https host. Error: "Refusing the upload address the service gave: {address}".
Result<void> check_upload_url(const ServiceBase& base, std::string_view upload_url);

// The share link of an answer: an https address, or an http one whose host is on this machine, with
// no control character. Its text; error: "Refusing the share link the service gave: {address}".
Result<std::string> check_share_url(std::string_view share_url);

// ---- account file ----

// {configuration folder}/{application}/account.json. Error when there is no configuration folder:
// "No configuration folder (neither XDG_CONFIG_HOME nor HOME is set)".
Result<std::filesystem::path> account_state_path(std::string_view application);
// Nothing for every failure: no folder, no file, not a regular file, unreadable, not UTF-8, invalid
// JSON, `email` missing, repeated or not a string, text after the object.
std::optional<AccountState> read_account_state(std::string_view application);
// Written with two-space indentation through a temporary file (mode 0600) renamed over the old one, in
// a folder only the user may enter (0700). Errors are the system's texts.
Result<void> write_account_state(std::string_view application, const AccountState& state);

// ---- sign-in ----

// 32 lower-case hex digits of a version 4 UUID from the kernel's random source.
std::string make_state_value();

// The query of a request target (between the first "?" and the next "?" or the end), split at "&";
// pieces without "=" are skipped, names are taken verbatim, values decoded ("+" is a space, "%XX" a
// byte, any other "%" stays) and read as UTF-8 with invalid sequences replaced. The last value wins.
std::map<std::string, std::string> read_callback_params(std::string_view target);

// The page shown in the browser (status 200, HTML), the message inserted as it is.
platform::net::Page callback_response(std::string_view message);

struct SignedIn {
  std::string token;
  std::string email;
};
// Serves the browser until a request whose target begins with "/callback" carries the expected state
// (other paths get "Page not found."), or until `wait` has passed. A callback with a wrong or missing
// state gets "Authentication failed." and the wait goes on; one with the right state and an empty or
// missing token gets the same page and ends the wait with "Invalid login response". At the deadline
// the answer is "Invalid login response" when a callback was refused, else "Login timed out". The
// server is closed when this returns.
//
// `give_up`, asked several times a second while no request is due, ends the wait with the text it
// gives (the sign-in was cancelled, the browser could not be opened).
using GiveUp = std::function<std::optional<std::string>()>;
Result<SignedIn> wait_for_callback(platform::net::LoopbackServer server, std::string_view expected_state,
                                   std::chrono::milliseconds wait = LOGIN_WAIT, const GiveUp& give_up = {});

inline constexpr std::string_view kLoginCancelled = "Sign-in cancelled";
inline constexpr std::string_view kNoService =
    "No Quorvan service is configured: the built-in address is a placeholder. Set QUORVAN_API_BASE to the "
    "service's address to sign in.";

struct LoginOptions {
  std::string application;                  // empty: the configured application identifier
  platform::system::Opener opener;          // set: used, and not watched
  platform::system::WatchedOpener watched;  // else this (empty: xdg-open), whose failure ends the wait
  std::chrono::milliseconds wait = LOGIN_WAIT;
};
// Ends at once, before any port is opened, when the base address is the built-in placeholder
// (kNoService), and as soon as the watched opener has failed ("Could not open the browser: {}") or
// the sign-in was cancelled (kLoginCancelled); the port is closed each time.
Result<AccountState> quorvan_login(const LoginOptions& options = {});

// Ends every sign-in that is waiting for the browser (each answers kLoginCancelled and closes its
// port); with none waiting it does nothing.
void quorvan_login_cancel();

// Deletes the token (a missing one counts as deleted), then the account file (failures ignored).
Result<void> quorvan_logout(std::string_view application = {});

// {email} from the account file, or null. The keyring is not asked.
json::Value quorvan_account(std::string_view application = {});

// ---- upload ----

struct UploadOptions {
  platform::net::ClientOptions client;
  std::chrono::milliseconds refresh_interval = REFRESH_INTERVAL;
  std::chrono::milliseconds processing_limit = PROCESSING_LIMIT;
};

// Emits "quorvan-upload-progress" {phase, progress} to every window; a failure to emit is ignored.
void emit_progress(const core::AppHandle& app, std::string_view phase, double progress);

Result<ApiErrorBody> deserialize_api_error_body(std::string_view body);
// The text of an unsuccessful creation or refresh answer: `message`, else `error`, else
// "Request failed (HTTP {status text})".
std::string api_error_text(long status, std::string_view body);

// The "upload-offset" header as an unsigned decimal number; none when absent, not visible ASCII or
// not such a number.
std::optional<std::uint64_t> read_upload_offset(const platform::net::Response& response);

Result<UploadResult> quorvan_upload(const core::AppHandle& app, const std::string& title, const std::string& file_path,
                                    const std::vector<std::string>& caption_languages,
                                    const UploadOptions& options = {});

}  // namespace quorvan::commands::cloud

template <>
struct quorvan::json::Record<quorvan::commands::cloud::AccountState> {
  using T = quorvan::commands::cloud::AccountState;
  static constexpr std::string_view name = "AccountState";
  static constexpr auto fields = std::tuple{required("email", &T::email)};
};

template <>
struct quorvan::json::Record<quorvan::commands::cloud::UploadResult> {
  using T = quorvan::commands::cloud::UploadResult;
  static constexpr std::string_view name = "UploadResult";
  static constexpr auto fields = std::tuple{required("shareUrl", &T::share_url), required("status", &T::status)};
};

template <>
struct quorvan::json::Record<quorvan::commands::cloud::UploadProgressPayload> {
  using T = quorvan::commands::cloud::UploadProgressPayload;
  static constexpr std::string_view name = "UploadProgressPayload";
  static constexpr auto fields = std::tuple{required("phase", &T::phase), required("progress", &T::progress)};
};

template <>
struct quorvan::json::Record<quorvan::commands::cloud::CreateUploadResponse> {
  using T = quorvan::commands::cloud::CreateUploadResponse;
  static constexpr std::string_view name = "CreateUploadResponse";
  static constexpr auto fields = std::tuple{required("uploadUrl", &T::upload_url), required("shareUrl", &T::share_url),
                                            required("recordingId", &T::recording_id)};
};

template <>
struct quorvan::json::Record<quorvan::commands::cloud::RefreshResponse> {
  using T = quorvan::commands::cloud::RefreshResponse;
  static constexpr std::string_view name = "RefreshResponse";
  static constexpr auto fields = std::tuple{required("status", &T::status), required("shareUrl", &T::share_url)};
};

template <>
struct quorvan::json::Record<quorvan::commands::cloud::ApiErrorBody> {
  using T = quorvan::commands::cloud::ApiErrorBody;
  static constexpr std::string_view name = "ApiErrorBody";
  static constexpr auto fields = std::tuple{optional("error", &T::error), optional("message", &T::message)};
};
