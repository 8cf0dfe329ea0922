// The two address schemes the web views load from: "app" (the embedded page files) and "asset" (local
// files in the pages' reach, with byte ranges).
#include <libsoup/soup.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/shell/schemes.hpp"
#include "platform/shell/scope.hpp"
#include "platform/shell/web_assets.hpp"
#include "platform/system/page_access.hpp"

namespace quorvan::platform::shell {

namespace fs = std::filesystem;

bool is_app_uri(std::string_view uri) { return uri.starts_with("app://localhost/") || uri == "app://localhost"; }

namespace {

void finish_error(WebKitURISchemeRequest* request, int status, const char* reason, bool cross_origin = false) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(resp, "text/plain");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", "text/plain");
  // Local files are read by the application's pages from another scheme: let them see the failure.
  if (cross_origin) soup_message_headers_append(h, "Access-Control-Allow-Origin", "app://localhost");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(empty);
}

}  // namespace

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = app_page_path(uri ? uri : "");
  const EmbeddedFile* file = path ? app->context().assets.find(*path) : nullptr;
  if (!file) {
    shell_log()->error("[Shell] no embedded file for {}", uri ? uri : "");
    finish_error(request, 404, "Not Found");
    return;
  }
  std::string mime(mime_type_for(*path));
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given replace the response's own, so the type goes in them too.
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  const auto& csp = app->context().config.security.csp;
  if (!csp.empty()) soup_message_headers_append(h, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// A local file for an asset address: the configured patterns admit it, or it lies in what the pages may
// reach (the program's places and the user's picks); a deny pattern refuses it either way.
AssetFile open_page_asset(std::string_view uri, const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  const PathBases bases = current_path_bases();
  return open_asset(uri, [&](const fs::path& p) {
    for (const auto& d : deny)
      if (path_glob_match(expand_path_variables(d, bases), p.string())) return false;
    return path_allowed(p, allow, {}, bases) || system::page_access().allows(p);
  });
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto& sec = app->context().config.security;
  AssetFile file = open_page_asset(uri ? uri : "", sec.asset_scope_allow, sec.asset_scope_deny);
  if (file.status == 400) return finish_error(request, 400, "Bad Request", true);
  if (file.status == 403) {
    shell_log()->error("[Shell] asset outside its scope: {}", file.path);
    return finish_error(request, 403, "Forbidden", true);
  }
  if (file.status != 200) return finish_error(request, 404, "Not Found", true);
  const int fd = file.fd;
  const auto size = file.size;
  const char* range_header = nullptr;
  if (SoupMessageHeaders* req_h = webkit_uri_scheme_request_get_http_headers(request))
    range_header = soup_message_headers_get_one(req_h, "Range");
  auto range = parse_range(range_header ? range_header : "", size);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Accept-Ranges", "bytes");
  soup_message_headers_append(h, "Access-Control-Allow-Origin", "app://localhost");
  soup_message_headers_append(h, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
  if (!range) {
    close(fd);
    soup_message_headers_append(h, "Content-Range", fmt::format("bytes */{}", size).c_str());
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(resp, 416, "Range Not Satisfiable");
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(empty);
    return;
  }
  std::uint64_t start = 0, end = size;  // end exclusive
  int status = 200;
  if (*range) {
    start = (*range)->start;
    end = (*range)->end + 1;
    status = 206;
    soup_message_headers_append(h, "Content-Range", fmt::format("bytes {}-{}/{}", start, end - 1, size).c_str());
  }
  soup_message_headers_append(h, "Content-Length", fmt::format("{}", end - start).c_str());
  std::string mime(mime_type_for(file.path));
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  GInputStream* stream = qv_range_stream_new(fd, start, end);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(end - start));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), status == 206 ? "Partial Content" : "OK");
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

}  // namespace quorvan::platform::shell
