#pragma once
// Inside the shell: the schemes' handlers and what the web context, the windows and the page calls
// share of them.
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell_impl.hpp"
#include "platform/shell/web_assets.hpp"

namespace quorvan::platform::shell {

// Whether an address is one of the application's own pages.
bool is_app_uri(std::string_view uri);

// The handlers of the "app" and "asset" schemes (`data` is the AppImpl).
void serve_app(WebKitURISchemeRequest* request, gpointer data);
void serve_asset(WebKitURISchemeRequest* request, gpointer data);

// A local file for an asset address: the configured patterns admit it, or it lies in what the pages may
// reach (the program's places and the user's picks); a deny pattern refuses it either way.
AssetFile open_page_asset(std::string_view uri, const std::vector<std::string>& allow, const std::vector<std::string>& deny);

// A stream over bytes [start, end_exclusive) of `fd`, which it owns and closes.
GInputStream* qv_range_stream_new(int fd, guint64 start, guint64 end_exclusive);

}  // namespace quorvan::platform::shell
