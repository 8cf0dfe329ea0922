// The shell's core: toolkit start, the loop, windows and web views, the two schemes, page calls and
// events.
#include <libsoup/soup.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "base/command_text.hpp"
#include "platform/shell/scope.hpp"
#include "platform/system/page_access.hpp"
#include "platform/shell/shell_impl.hpp"
#include "platform/shell/web_assets.hpp"
// X11 last: its macros (Bool, None, Status) would break the headers above.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>

namespace quorvan::platform::shell {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> shell_log() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto existing = spdlog::get("shell");
    return existing ? existing : spdlog::default_logger()->clone("shell");
  }();
  return l;
}

// ---------------------------------------------------------------------------------------------------
// A GInputStream over one byte range of an open file (what a 206 answer carries).
struct QvRangeStream {
  GInputStream parent;
  int fd;
  guint64 pos;
  guint64 end;  // exclusive
};
struct QvRangeStreamClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(QvRangeStream, qv_range_stream, G_TYPE_INPUT_STREAM)

static gssize qv_range_stream_read(GInputStream* s, void* buf, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<QvRangeStream*>(s);
  if (self->pos >= self->end) return 0;
  gsize want = static_cast<gsize>(std::min<guint64>(count, self->end - self->pos));
  while (true) {
    ssize_t n = pread(self->fd, buf, want, static_cast<off_t>(self->pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "%s", std::strerror(errno));
      return -1;
    }
    self->pos += static_cast<guint64>(n);
    return n;
  }
}
static gboolean qv_range_stream_close(GInputStream* s, GCancellable*, GError**) {
  auto* self = reinterpret_cast<QvRangeStream*>(s);
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  return TRUE;
}
static void qv_range_stream_finalize(GObject* o) {
  auto* self = reinterpret_cast<QvRangeStream*>(o);
  if (self->fd >= 0) close(self->fd);
  G_OBJECT_CLASS(qv_range_stream_parent_class)->finalize(o);
}
static void qv_range_stream_class_init(QvRangeStreamClass* k) {
  G_INPUT_STREAM_CLASS(k)->read_fn = qv_range_stream_read;
  G_INPUT_STREAM_CLASS(k)->close_fn = qv_range_stream_close;
  G_OBJECT_CLASS(k)->finalize = qv_range_stream_finalize;
}
static void qv_range_stream_init(QvRangeStream* self) {
  self->fd = -1;
  self->pos = 0;
  self->end = 0;
}
static GInputStream* qv_range_stream_new(int fd, guint64 start, guint64 end_exclusive) {
  auto* s = reinterpret_cast<QvRangeStream*>(g_object_new(qv_range_stream_get_type(), nullptr));
  s->fd = fd;
  s->pos = start;
  s->end = end_exclusive;
  return G_INPUT_STREAM(s);
}

// ---------------------------------------------------------------------------------------------------
namespace {

// The script every page gets before its own: the channel to the shell, with the labels the shell gave.
std::string bridge_script(const WindowImpl& w) {
  json::Object meta;
  meta["windowLabel"] = json::Value(w.label);
  meta["webviewLabel"] = json::Value(w.label);
  return fmt::format(R"JS((() => {{
  const meta = Object.freeze({});
  const handlers = new Map();
  let next = 1;
  const post = window.webkit.messageHandlers.quorvan.postMessage.bind(window.webkit.messageHandlers.quorvan);
  Object.defineProperty(window, "__quorvanIpc", {{
    value: Object.freeze({{
      meta,
      post: (msg) => post(msg),
      callback: (fn, once) => {{ const id = next++; handlers.set(id, once ? (p) => {{ handlers.delete(id); fn(p); }} : fn); return id; }},
      drop: (id) => handlers.delete(id),
      deliver: (id, payload) => {{ const h = handlers.get(id); if (h) h(payload); }},
    }}),
    configurable: false, writable: false, enumerable: false,
  }});
}})();)JS",
                     json::write_compact(json::Value(std::move(meta))));
}

bool is_app_uri(std::string_view uri) { return uri.starts_with("app://localhost/") || uri == "app://localhost"; }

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

// The one script context in which answers are made (main thread only; it lives as long as the process).
// One pending reply of a page call: answered once, on the main thread, whichever thread answers. A
// call whose responder is dropped unanswered is still settled (with an error), so no page promise
// waits for ever. The answer's value is made in the context that the call's own message came in:
// WebKit serialises a reply through that context, and a value of another JavaScript machine of the
// process (a context of our own) broke its heap once answers were large and frequent.
struct PendingReply {
  AppImpl* app;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> done{false};

  PendingReply(AppImpl* a, WebKitScriptMessageReply* r, JSCValue* message)
      : app(a), reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* ctx = context;
    const bool answer_now = !done.exchange(true);
    auto finish = [r, ctx, answer_now] {
      if (answer_now) {
        webkit_script_message_reply_return_error_message(r, "The command ended without an answer");
        webkit_script_message_reply_unref(r);
      }
      g_object_unref(ctx);
    };
    if (app->on_main_thread()) finish();
    else app->post(finish);
  }

  static void answer(const std::shared_ptr<PendingReply>& self, Result<std::string> a) {
    if (self->done.exchange(true)) return;
    self->app->note_answer();
    WebKitScriptMessageReply* r = self->reply;
    // The lambda keeps the reply record (and so its context) alive until it has run.
    auto finish = [self, r, a = std::move(a)] {
      if (a) {
        // The answer travels as JSON text; the page's client parses it.
        JSCValue* v = jsc_value_new_string(self->context, a->c_str());
        webkit_script_message_reply_return_value(r, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(r, a.error().c_str());
      }
      webkit_script_message_reply_unref(r);
    };
    if (self->app->on_main_thread()) finish();
    else self->app->post(std::move(finish));
  }
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* pair = static_cast<std::pair<AppImpl*, std::string>*>(data);
  WindowImpl* w = pair->first->window(pair->second);
  if (!w) return FALSE;
  pair->first->on_message(*w, value, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // Pages stay within the application's own files.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !is_app_uri(uri)) {
      shell_log()->error("[Shell] navigation refused: {}", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* pair = static_cast<std::pair<AppImpl*, std::string>*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    if (WindowImpl* w = pair->first->window(pair->second)) {
      w->loaded = false;
      w->listeners.clear();  // a new document registers its own
    }
  }
  if (event == WEBKIT_LOAD_FINISHED)
    if (WindowImpl* w = pair->first->window(pair->second)) w->loaded = true;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* pair = static_cast<std::pair<AppImpl*, std::string>*>(data);
  WindowImpl* w = pair->first->window(pair->second);
  if (w && !w->spec.closable) return TRUE;
  if (w && w->label == "main") {
    // Closing the main window puts it away: the program goes on in the tray, and the tray's Show or
    // a second launch brings the same window back (the Quit items end the program).
    gtk_widget_hide(w->window);
    pair->first->journal("window main hidden on close");
    return TRUE;
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* pair = static_cast<std::pair<AppImpl*, std::string>*>(data);
  pair->first->destroy_window(pair->second);
}

// The desktop's still under the page of a see-through window on a screen without compositing; the
// page is drawn over it by the handlers after this one.
gboolean on_draw_still(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (!w->still) return FALSE;
  gdk_cairo_set_source_pixbuf(cr, w->still, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  return FALSE;
}

void on_realize(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) return;
  int funcs = GDK_FUNC_MOVE;
  if (w->spec.resizable) funcs |= GDK_FUNC_RESIZE;
  if (w->spec.minimizable) funcs |= GDK_FUNC_MINIMIZE;
  if (w->spec.maximizable) funcs |= GDK_FUNC_MAXIMIZE;
  if (w->spec.closable) funcs |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gw, static_cast<GdkWMFunction>(funcs));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
AppImpl::AppImpl(ApplicationContext ctx, std::vector<std::unique_ptr<Plugin>> plugins, CommandHandler handler,
                 SetupFn setup)
    : ctx_(std::move(ctx)), plugins_(std::move(plugins)), handler_(std::move(handler)), setup_(std::move(setup)),
      main_thread_(std::this_thread::get_id()) {}

AppImpl::~AppImpl() = default;

Result<void> AppImpl::init() {
  // The X11 backend: window placement, keep-above and key grabs need it (XWayland included).
  gdk_set_allowed_backends("x11");
  g_set_prgname(ctx_.config.identifier.c_str());
  g_set_application_name(ctx_.config.product_name.c_str());
  // The single-instance check comes first: a second launch ends before it touches the display.
  auto init_plugin = [this](Plugin& p) -> Result<void> {
    const json::Value* settings = nullptr;
    if (auto it = ctx_.config.plugins.find(p.name()); it != ctx_.config.plugins.end()) settings = &it->second;
    static const json::Value none;
    if (auto r = p.init(*this, settings ? *settings : none); !r)
      return fail(fmt::format("plug-in {} failed to start: {}", p.name(), r.error()));
    return ok();
  };
  for (auto& p : plugins_)
    if (p->name() == "single-instance")
      if (auto r = init_plugin(*p); !r) return r;
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the X11 display (is DISPLAY set?)");
  setup_web_context();
  for (auto& p : plugins_) {
    if (p->name() == "single-instance") continue;
    if (auto r = init_plugin(*p); !r) return r;
  }
  start_test_control(*this);
  return ok();
}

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

int AppImpl::run() {
  main_thread_ = std::this_thread::get_id();
  g_idle_add(&AppImpl::on_ready, this);
  gtk_main();
  // The process ends without destructors: the private folder (tray icon, media socket) goes now.
  media_.reset();
  media_folder_.reset();
  private_.reset();
  return exit_code_;
}

gboolean AppImpl::on_ready(gpointer self) {
  static_cast<AppImpl*>(self)->ready();
  return G_SOURCE_REMOVE;
}

void AppImpl::ready() {
  for (const auto& spec : ctx_.config.windows) {
    if (!spec.create) continue;
    if (auto r = create_window(spec); !r) {
      std::fprintf(stderr, "error while running the application: %s\n", r.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  json::Array states;
  for (const auto& label : order_) {
    const WindowImpl* w = window(label);
    journal(fmt::format("window {} visible={}", label, w && gtk_widget_get_visible(w->window) ? "true" : "false"));
  }
  if (setup_) {
    if (auto r = setup_(*this); !r) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", r.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  ready_ = true;
  journal("ready");
}

void AppImpl::post(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

void AppImpl::exit(int code) {
  post([this, code] {
    exit_code_ = code;
    journal(fmt::format("exit {}", code));
    gtk_main_quit();
  });
}

void AppImpl::restart() {
  post([this] {
    for (auto& f : before_restart_) f();
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = 0;
      std::vector<char*> argv{buf, nullptr};
      GError* err = nullptr;
      if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
        shell_log()->error("[Shell] restart failed: {}", err ? err->message : "");
        if (err) g_error_free(err);
      }
    }
    exit_code_ = 0;
    gtk_main_quit();
  });
}

void AppImpl::journal(std::string line) {
  std::lock_guard<std::mutex> g(journal_lock_);
  journal_.push_back(std::move(line));
}

std::vector<std::string> AppImpl::journal_lines() {
  std::lock_guard<std::mutex> g(journal_lock_);
  return journal_;
}

Plugin* AppImpl::plugin(std::string_view name) {
  for (auto& p : plugins_)
    if (p->name() == name) return p.get();
  return nullptr;
}

WindowImpl* AppImpl::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}
const WindowImpl* AppImpl::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}
std::vector<WindowImpl*> AppImpl::windows() {
  std::vector<WindowImpl*> out;
  for (const auto& l : order_)
    if (WindowImpl* w = window(l)) out.push_back(w);
  return out;
}
bool AppImpl::has_window(std::string_view label) const { return window(label) != nullptr; }
std::vector<std::string> AppImpl::window_labels() const { return order_; }

void AppImpl::destroy_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  journal(fmt::format("window {} destroyed", label));
  std::erase(order_, std::string(label));
  // The widgets are going; the record goes with them (the signal data stays valid: it is owned by GTK).
  windows_.erase(it);
}

Result<void> AppImpl::create_window(const WindowSpec& spec) {
  if (spec.label.empty()) return fail("a window needs a label");
  for (char c : spec.label)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/' || c == ':'))
      return fail(fmt::format("window labels may hold letters, digits, '-', '/', ':' and '_': {}", spec.label));
  if (window(spec.label)) return fail(fmt::format("a window with the label `{}` already exists", spec.label));
  auto w = std::make_unique<WindowImpl>();
  w->label = spec.label;
  w->spec = spec;
  w->keep_above = spec.always_on_top;
  w->requested_width = static_cast<int>(spec.width);
  w->requested_height = static_cast<int>(spec.height);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = win;
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, spec.title.empty() ? "Quorvan" : spec.title.c_str());
  // The label as the window role, so that the desktop (and our tests) can tell the windows apart.
  gtk_window_set_role(gw, spec.label.c_str());
  gtk_window_set_decorated(gw, spec.decorations);
  gtk_window_set_resizable(gw, TRUE);  // fixed sizes are held by the size hints below
  gtk_window_set_deletable(gw, spec.closable);
  gtk_window_set_keep_above(gw, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
  gtk_window_set_accept_focus(gw, spec.focusable);
  gtk_window_set_focus_on_map(gw, spec.focus && spec.focusable);
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    // The visual with alpha only where a compositing manager blends it: without one the page drawn
    // into such a window does not show at all.
    if (gdk_screen_is_composited(screen))
      if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, v);
    gtk_widget_set_app_paintable(win, TRUE);
    // Nothing would show through: the desktop as it is now (before this window is mapped) stands in.
    if (spec.desktop_still && !gdk_screen_is_composited(screen) && spec.x && spec.y) {
      GdkWindow* root = gdk_screen_get_root_window(screen);
      w->still = gdk_pixbuf_get_from_window(root, static_cast<int>(*spec.x), static_cast<int>(*spec.y),
                                            std::max(1, static_cast<int>(spec.width)), std::max(1, static_cast<int>(spec.height)));
      if (w->still) g_signal_connect(win, "draw", G_CALLBACK(on_draw_still), w.get());
      journal(fmt::format("window {} shows a still of the desktop{}", spec.label, w->still ? "" : ": none could be taken"));
    }
  }
  if (ctx_.default_window_icon && !ctx_.default_window_icon->rgba.empty()) {
    const Icon& ic = *ctx_.default_window_icon;
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(ic.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(ic.width),
                                             static_cast<int>(ic.height), static_cast<int>(ic.width * 4), nullptr, nullptr);
    gtk_window_set_icon(gw, pb);
    g_object_unref(pb);
  }
  GdkGeometry geo{};
  int hints = 0;
  if (!spec.resizable) {
    // A fixed size is what X11 says with equal minimum and maximum sizes.
    geo.min_width = geo.max_width = static_cast<int>(spec.width);
    geo.min_height = geo.max_height = static_cast<int>(spec.height);
    hints |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (spec.min_width || spec.min_height) {
    geo.min_width = static_cast<int>(spec.min_width.value_or(0));
    geo.min_height = static_cast<int>(spec.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.resizable && (spec.max_width || spec.max_height)) {
    geo.max_width = static_cast<int>(spec.max_width.value_or(G_MAXSHORT));
    geo.max_height = static_cast<int>(spec.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(gw, nullptr, &geo, static_cast<GdkWindowHints>(hints));

  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  w->overlay = gtk_overlay_new();
  w->content = w->overlay;
  gtk_widget_set_hexpand(w->overlay, TRUE);
  gtk_widget_set_vexpand(w->overlay, TRUE);
  gtk_box_pack_end(GTK_BOX(w->box), w->overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), w->box);

  w->ucm = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (const char* lv = std::getenv("QUORVAN_LOG"); lv && std::strstr(lv, "debug"))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  if (std::getenv("QUORVAN_SOFTWARE_RENDERING"))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(w->overlay), GTK_WIDGET(w->view));

  auto* key = new std::pair<AppImpl*, std::string>(this, spec.label);
  auto free_key = [](gpointer d, GClosure*) { delete static_cast<std::pair<AppImpl*, std::string>*>(d); };
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "quorvan", nullptr);
  g_signal_connect_data(w->ucm, "script-message-with-reply-received::quorvan", G_CALLBACK(on_script_message), key,
                        free_key, GConnectFlags(0));
  std::string bridge = bridge_script(*w);
  WebKitUserScript* us = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, us);
  webkit_user_script_unref(us);
  auto* key2 = new std::pair<AppImpl*, std::string>(this, spec.label);
  auto* key3 = new std::pair<AppImpl*, std::string>(this, spec.label);
  auto* key4 = new std::pair<AppImpl*, std::string>(this, spec.label);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect_data(w->view, "load-changed", G_CALLBACK(on_load_changed), key2, free_key, GConnectFlags(0));
  g_signal_connect_data(win, "delete-event", G_CALLBACK(on_delete), key3, free_key, GConnectFlags(0));
  g_signal_connect_data(win, "destroy", G_CALLBACK(on_destroy), key4, free_key, GConnectFlags(0));
  g_signal_connect(win, "realize", G_CALLBACK(on_realize), w.get());

  gtk_window_set_default_size(gw, static_cast<int>(spec.width), static_cast<int>(spec.height));
  if (spec.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (spec.x && spec.y) gtk_window_move(gw, static_cast<int>(*spec.x), static_cast<int>(*spec.y));
  if (spec.maximized) gtk_window_maximize(gw);
  if (spec.fullscreen) gtk_window_fullscreen(gw);
  gtk_widget_show_all(w->box);
  gtk_widget_realize(win);

  std::string page = spec.page.empty() ? "index.html" : spec.page;
  std::string uri = page.starts_with("app://") ? page : "app://localhost/" + page;
  WindowImpl* raw = w.get();
  windows_.emplace(spec.label, std::move(w));
  order_.push_back(spec.label);
  // A main window made again (after its first was destroyed) gets the menu bar and its keys back.
  if (accel_ && spec.label == "main") {
    if (!menu_specs_.empty()) attach_menu_bar(*raw);
    else gtk_window_add_accel_group(gw, accel_);
  }
  webkit_web_view_load_uri(raw->view, uri.c_str());
  if (spec.visible) gtk_widget_show(win);
  journal(fmt::format("window {} created", spec.label));
  return ok();
}

Result<void> AppImpl::show_window(std::string_view label) {
  WindowImpl* w = window(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  gtk_widget_show(w->window);
  // The WM may drop keep-above while unmapped; ask again once mapped.
  gtk_window_set_keep_above(GTK_WINDOW(w->window), w->keep_above);
  return ok();
}

Result<void> AppImpl::hide_window(std::string_view label) {
  WindowImpl* w = window(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  gtk_widget_hide(w->window);
  return ok();
}

Result<void> AppImpl::focus_window(std::string_view label) {
  WindowImpl* w = window(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  if (!w->spec.focusable) return ok();
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_present_with_time(gw, GDK_CURRENT_TIME);
  if (GdkWindow* gdkw = gtk_widget_get_window(w->window)) {
    // Without a window manager nobody answers the activation request: give the focus ourselves.
    GdkDisplay* d = gdk_window_get_display(gdkw);
    if (GDK_IS_X11_DISPLAY(d) && gdk_window_is_visible(gdkw)) {
      Display* x = GDK_DISPLAY_XDISPLAY(d);
      gdk_x11_display_error_trap_push(d);
      XRaiseWindow(x, GDK_WINDOW_XID(gdkw));
      XSetInputFocus(x, GDK_WINDOW_XID(gdkw), RevertToParent, CurrentTime);
      gdk_x11_display_error_trap_pop_ignored(d);
    }
  }
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return ok();
}

Result<void> AppImpl::set_window_size_logical(WindowImpl& w, double width, double height) {
  int iw = std::max(1, static_cast<int>(width)), ih = std::max(1, static_cast<int>(height));
  if (!w.spec.resizable) {
    GdkGeometry geo{};
    geo.min_width = geo.max_width = iw;
    geo.min_height = geo.max_height = ih;
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geo,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  w.requested_width = iw;
  w.requested_height = ih;
  gtk_window_resize(GTK_WINDOW(w.window), iw, ih);
  return ok();
}

Result<void> AppImpl::set_window_size_physical(std::string_view label, std::uint32_t pw, std::uint32_t ph) {
  WindowImpl* w = window(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  double scale = monitor_of(*w).scale;
  if (scale <= 0) scale = 1;
  return set_window_size_logical(*w, pw / scale, ph / scale);
}

Result<void> AppImpl::center_window(std::string_view label) {
  WindowImpl* w = window(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  MonitorInfo m = monitor_of(*w);
  int ww = 0, wh = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &ww, &wh);
  // A resize asked for just now may not have reached the window yet: centre the size asked for.
  if (w->requested_width > 0) {
    ww = w->requested_width;
    wh = w->requested_height;
  }
  int x = static_cast<int>(m.work_area.x + (m.work_area.width - ww) / 2);
  int y = static_cast<int>(m.work_area.y + (m.work_area.height - wh) / 2);
  gtk_window_move(GTK_WINDOW(w->window), x, y);
  return ok();
}

namespace {
MonitorInfo info_of(GdkMonitor* mon) {
  MonitorInfo m;
  GdkRectangle g{}, wa{};
  gdk_monitor_get_geometry(mon, &g);
  gdk_monitor_get_workarea(mon, &wa);
  m.frame = {double(g.x), double(g.y), double(g.width), double(g.height)};
  m.work_area = {double(wa.x), double(wa.y), double(wa.width), double(wa.height)};
  m.scale = gdk_monitor_get_scale_factor(mon);
  m.primary = gdk_monitor_is_primary(mon);
  if (const char* model = gdk_monitor_get_model(mon)) m.name = model;
  // Panels and docks that a desktop announces on the root window (_NET_WORKAREA) even without a
  // window manager that GDK recognises.
  GdkDisplay* d = gdk_monitor_get_display(mon);
  if (GDK_IS_X11_DISPLAY(d)) {
    Display* x = GDK_DISPLAY_XDISPLAY(d);
    Atom a = XInternAtom(x, "_NET_WORKAREA", True);
    if (a != None) {
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x, DefaultRootWindow(x), a, 0, 4, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
              Success &&
          data && format == 32 && n >= 4) {
        auto* v = reinterpret_cast<long*>(data);
        double ax = double(v[0]), ay = double(v[1]), aw = double(v[2]), ah = double(v[3]);
        double x0 = std::max(ax, m.frame.x), y0 = std::max(ay, m.frame.y);
        double x1 = std::min(ax + aw, m.frame.x + m.frame.width), y1 = std::min(ay + ah, m.frame.y + m.frame.height);
        if (x1 > x0 && y1 > y0) m.work_area = {x0, y0, x1 - x0, y1 - y0};
      }
      if (data) XFree(data);
    }
  }
  return m;
}
}  // namespace

std::vector<MonitorInfo> AppImpl::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) out.push_back(info_of(gdk_display_get_monitor(d, i)));
  return out;
}

MonitorInfo AppImpl::monitor_of(const WindowImpl& w) const {
  GdkDisplay* d = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(w.window);
  GdkMonitor* mon = nullptr;
  if (d && gw) mon = gdk_display_get_monitor_at_window(d, gw);
  if (!mon && d) mon = gdk_display_get_primary_monitor(d);
  if (!mon && d && gdk_display_get_n_monitors(d) > 0) mon = gdk_display_get_monitor(d, 0);
  if (!mon) return MonitorInfo{};
  return info_of(mon);
}

Result<MonitorInfo> AppImpl::key_monitor() const {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || gdk_display_get_n_monitors(d) == 0) return fail("no main screen");
  for (const auto& [label, w] : windows_) {
    if (gtk_window_is_active(GTK_WINDOW(w->window))) return monitor_of(*w);
  }
  GdkMonitor* mon = gdk_display_get_primary_monitor(d);
  if (!mon) mon = gdk_display_get_monitor(d, 0);
  return info_of(mon);
}

void AppImpl::activate() {
  gdk_notify_startup_complete();
  for (auto* w : windows())
    if (gtk_widget_get_visible(w->window)) gtk_window_present(GTK_WINDOW(w->window));
}

Result<void> AppImpl::apply_editor_chrome(std::string_view label) {
  WindowImpl* w = window(label);
  if (!w) return fail(fmt::format("window not found: {}", label));
  GtkWindow* gw = GTK_WINDOW(w->window);
  // The window frame is ours: a title bar without a title, with the menu and the window buttons; the
  // window is resizable, closable and can be minimised. X11 has no title bar laid over the content,
  // and one laid over the page would sit on the page's own controls: the bar is a row of its own
  // above the page, as high as its buttons and menu.
  w->spec.resizable = true;
  w->spec.closable = true;
  w->spec.minimizable = true;
  w->spec.maximizable = true;
  gtk_window_set_geometry_hints(gw, nullptr, nullptr, static_cast<GdkWindowHints>(0));
  gtk_window_set_resizable(gw, TRUE);
  gtk_window_set_deletable(gw, TRUE);
  gtk_window_set_decorated(gw, FALSE);
  if (GdkWindow* gdkw = gtk_widget_get_window(w->window))
    gdk_window_set_functions(gdkw, static_cast<GdkWMFunction>(GDK_FUNC_ALL));
  if (!w->titlebar) {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "close,minimize,maximize:");
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), nullptr);
    gtk_widget_set_name(bar, "editor-titlebar");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "headerbar { min-height: 0; padding-top: 2px; padding-bottom: 2px; border: none; box-shadow: none; }", -1,
                                    nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_box_pack_start(GTK_BOX(w->box), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(w->box), bar, 0);
    w->titlebar = bar;
    if (w->menubar) {
      // From the hidden place it has while the window draws its own frame into the title bar, shown.
      g_object_ref(w->menubar);
      gtk_container_remove(GTK_CONTAINER(w->box), w->menubar);
      gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), w->menubar);
      g_object_unref(w->menubar);
      gtk_widget_set_no_show_all(w->menubar, FALSE);
    }
    gtk_widget_show_all(bar);
  }
  journal(fmt::format("window {} editor chrome on", label));
  return ok();
}

void AppImpl::remove_editor_chrome(WindowImpl& w) {
  if (!w.titlebar) return;
  if (w.menubar) {
    // Back to its hidden place: its keys go on working.
    g_object_ref(w.menubar);
    gtk_container_remove(GTK_CONTAINER(w.titlebar), w.menubar);
    gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
    g_object_unref(w.menubar);
    gtk_widget_set_no_show_all(w.menubar, TRUE);
    gtk_widget_hide(w.menubar);
  }
  gtk_widget_destroy(w.titlebar);
  w.titlebar = nullptr;
  journal(fmt::format("window {} editor chrome off", w.label));
}

void AppImpl::set_decorations(WindowImpl& w, bool on) {
  // In the editor look the title bar is the window's decoration: turning decorations off removes it;
  // turning them on keeps it (the window manager's frame would be a second one).
  if (w.titlebar) {
    if (!on) remove_editor_chrome(w);
    return;
  }
  gtk_window_set_decorated(GTK_WINDOW(w.window), on);
}

// ---------------------------------------------------------------------------------------------------
// Page calls.

void AppImpl::on_message(WindowImpl& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(this, reply, value);
  Invocation call;
  call.respond = [pending](Result<std::string> a) { PendingReply::answer(pending, std::move(a)); };
  char* text = jsc_value_to_json(value, 0);
  auto msg = json::parse(text ? text : "null");
  g_free(text);
  const char* uri = webkit_web_view_get_uri(w.view);
  call.window_label = w.label;
  call.webview_label = w.label;
  call.url = uri ? uri : "";
  call.local = is_app_uri(call.url);
  const json::Value* cmd = msg ? msg->find("cmd") : nullptr;
  if (!cmd || !cmd->is_string()) {
    call.respond(fail("a call needs a command name"));
    return;
  }
  call.command = cmd->as_string();
  if (const json::Value* raw = msg->find("raw"); raw && raw->is_array()) {
    std::vector<std::uint8_t> bytes;
    for (const auto& b : raw->as_array()) {
      if (!b.is_integer() || b.type() != json::Value::Type::UInt || b.as_uint() > 255) {
        call.respond(fail("a raw payload holds bytes 0 to 255"));
        return;
      }
      bytes.push_back(static_cast<std::uint8_t>(b.as_uint()));
    }
    call.raw = std::move(bytes);
  } else if (const json::Value* args = msg->find("args")) {
    call.args = *args;
  }
  if (!call.args.is_object()) call.args = json::Value(json::Object{});
  dispatch(call);
}

void AppImpl::dispatch(Invocation& call) {
  // Only the application's own pages may call anything at all.
  if (!call.local) {
    call.respond(fail(fmt::format("Command {} not allowed by ACL", call.command)));
    return;
  }
  if (auto key = split_plugin_key(call.command)) {
    CallSite site{call.window_label, call.webview_label, call.local, call.url};
    auto grants = ctx_.authority ? ctx_.authority->check(call.command, site)
                                 : Result<std::vector<const CommandGrant*>>(fail(fmt::format("Command {} not allowed by ACL", call.command)));
    if (!grants) {
      call.respond(fail(grants.error()));
      return;
    }
    if (Plugin* p = plugin(key->plugin)) {
      p->handle(*this, key->command, call, *grants);
      return;
    }
    Core::handle(*this, key->plugin, key->command, call);
    return;
  }
  if (ctx_.authority && ctx_.authority->table().check_app_commands) {
    CallSite site{call.window_label, call.webview_label, call.local, call.url};
    if (auto g = ctx_.authority->check(call.command, site); !g) {
      call.respond(fail(g.error()));
      return;
    }
  }
  if (handler_ && handler_(call)) return;
  call.respond(fail(command_not_found(call.command)));
}

// ---------------------------------------------------------------------------------------------------
// Events and callbacks.

void AppImpl::run_script(WindowImpl& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void AppImpl::deliver(std::string_view webview_label, std::uint64_t callback_id, const json::Value& payload) {
  WindowImpl* w = window(webview_label);
  if (!w) return;
  run_script(*w, fmt::format("window.__quorvanIpc && window.__quorvanIpc.deliver({}, {});", callback_id,
                             json::write_compact(payload)));
}

namespace {
void emit_in(AppImpl& app, WindowImpl& w, std::string_view event, const json::Value& payload) {
  for (const auto& [id, name] : w.listeners) {
    if (name != event) continue;
    json::Object e;
    e["event"] = json::Value(std::string(event));
    e["payload"] = payload;
    e["id"] = json::Value(id);
    app.deliver(w.label, id, json::Value(std::move(e)));
  }
}
}  // namespace

void AppImpl::emit(std::string_view event, const json::Value& payload) {
  auto fn = [this, event = std::string(event), payload] {
    for (WindowImpl* w : windows()) emit_in(*this, *w, event, payload);
  };
  if (on_main_thread()) fn();
  else post(fn);
}

void AppImpl::emit_to(std::string_view label, std::string_view event, const json::Value& payload) {
  auto fn = [this, label = std::string(label), event = std::string(event), payload] {
    if (WindowImpl* w = window(label)) emit_in(*this, *w, event, payload);
  };
  if (on_main_thread()) fn();
  else post(fn);
}

void answer(Invocation& call, const json::Value& v) { call.respond(json::write_compact(v)); }
void answer_error(Invocation& call, std::string text) { call.respond(fail(std::move(text))); }

void answer_async(App& app, Invocation& call, std::function<Result<json::Value>()> fn) {
  auto respond = std::move(call.respond);
  (void)app;
  std::thread([respond = std::move(respond), fn = std::move(fn)]() mutable {
    auto r = fn();
    if (r) respond(json::write_compact(*r));
    else respond(fail(r.error()));
  }).detach();
}

void deliver_callback(App& app, std::string_view webview_label, std::uint64_t callback_id, const json::Value& payload) {
  auto& impl = static_cast<AppImpl&>(app);
  auto label = std::string(webview_label);
  auto fn = [&impl, label, callback_id, payload] { impl.deliver(label, callback_id, payload); };
  if (impl.on_main_thread()) fn();
  else impl.post(fn);
}

// ---------------------------------------------------------------------------------------------------
Builder::Builder() = default;
Builder::~Builder() = default;
Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}
Result<std::unique_ptr<App>> Builder::build(ApplicationContext context) {
  auto app = std::make_unique<AppImpl>(std::move(context), std::move(plugins_), std::move(handler_), std::move(setup_));
  if (auto r = app->init(); !r) return fail(r.error());
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace quorvan::platform::shell
