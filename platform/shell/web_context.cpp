// The web views' shared context: where page data lives, the schemes registered, and the media channel
// through which the page's player opens local files.
#include <sys/un.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/shell/schemes.hpp"
#include "platform/shell/web_assets.hpp"

namespace quorvan::platform::shell {

namespace fs = std::filesystem;

Result<const PrivateFolder*> AppImpl::private_folder() {
  if (!private_) {
    auto f = PrivateFolder::make(ctx_.config.identifier);
    if (!f) return fail(f.error());
    private_ = std::move(*f);
  }
  return private_.get();
}

namespace {
// The folder of the media source the page's player loads (beside the program in the build, under
// lib/quorvan in an installed tree); empty when it is not there.
std::string media_plugin_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (const fs::path& d : {exe.parent_path() / "gstreamer-1.0", exe.parent_path().parent_path() / "lib" / "quorvan" / "gstreamer-1.0"})
    if (fs::exists(d / "libgstquorvanasset.so", ec)) return d.string();
  return {};
}

// Puts `value` first in a list variable, once (a restarted instance inherits the list with it).
void prepend_env(const char* name, const std::string& value, char sep) {
  const char* old = std::getenv(name);
  std::string rest = old ? old : "";
  std::string v = value;
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto end = rest.find(sep, start);
    std::string item = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty() && item != value) v += sep + item;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  setenv(name, v.c_str(), 1);
}
}  // namespace

// The page's media player runs in the web view's process and loads only the addresses its media
// framework has a source for: "asset" gets the application's own source element, which opens files
// through the media channel (the same scope checks as the scheme). Set before the first web view
// starts that process, which inherits the environment.
void AppImpl::setup_media_channel() {
  unsetenv("QUORVAN_MEDIA_CHANNEL");  // one a launching instance (a restart) left
  std::string plugins = media_plugin_dir();
  if (plugins.empty()) {
    shell_log()->error("[Shell] the media source is not installed: video and audio over asset: will not play");
    return;
  }
  auto folder = private_folder();
  if (!folder) {
    shell_log()->error("[Shell] no media channel: {}", folder.error());
    return;
  }
  const auto& sec = ctx_.config.security;
  auto opener = [allow = sec.asset_scope_allow, deny = sec.asset_scope_deny](std::string_view uri) -> Result<int> {
    AssetFile f = open_page_asset(uri, allow, deny);
    if (f.status == 200) return f.fd;
    if (f.status == 403) {
      shell_log()->error("[Shell] asset outside its scope: {}", f.path);
      return fail("Forbidden");
    }
    return fail(f.status == 400 ? "Bad Request" : "Not Found");
  };
  fs::path socket = (*folder)->path() / "media.sock";
  if (socket.native().size() >= sizeof(sockaddr_un::sun_path)) {
    // A socket's path has a short limit: a long runtime folder gives way to a short private one.
    auto short_folder = PrivateFolder::make("quorvan-media", /*runtime=*/false);
    if (!short_folder) {
      shell_log()->error("[Shell] no media channel: {}", short_folder.error());
      return;
    }
    media_folder_ = std::move(*short_folder);
    socket = media_folder_->path() / "media.sock";
  }
  auto channel = MediaChannel::start(socket, opener);
  if (!channel) {
    shell_log()->error("[Shell] no media channel: {}", channel.error());
    return;
  }
  media_ = std::move(*channel);
  setenv("QUORVAN_MEDIA_CHANNEL", media_->path().c_str(), 1);
  prepend_env("GST_PLUGIN_PATH", plugins, ':');
  prepend_env("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", "asset", ',');
}

void AppImpl::setup_web_context() {
  setup_media_channel();
  // Page data (local storage among it) lives in the user's data folder, named by the identifier.
  std::string data_home, cache_home;
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && d[0] == '/') data_home = d;
  else data_home = std::string(g_get_home_dir()) + "/.local/share";
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && c[0] == '/') cache_home = c;
  else cache_home = std::string(g_get_home_dir()) + "/.cache";
  std::string base = data_home + "/" + ctx_.config.identifier + "/webview";
  std::string cache = cache_home + "/" + ctx_.config.identifier + "/webview";
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                 "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
  for (const char* scheme : {"app", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
  }
  webkit_web_context_register_uri_scheme(web_context_, "app", serve_app, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, "asset", serve_asset, this, nullptr);
}

}  // namespace quorvan::platform::shell
