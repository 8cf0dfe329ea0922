// The shell's start-up and loop: the toolkit and plug-ins start, the configured windows are made, work
// from other threads is posted to the loop, and the program ends or starts again.
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/shell/shell_impl.hpp"

namespace quorvan::platform::shell {

namespace {
// How long the end of the loop waits for page calls still running.
constexpr std::chrono::seconds kCallThreadsGrace{2};
}  // namespace

std::shared_ptr<spdlog::logger> shell_log() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto existing = spdlog::get("shell");
    return existing ? existing : spdlog::default_logger()->clone("shell");
  }();
  return l;
}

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

int AppImpl::run() {
  main_thread_ = std::this_thread::get_id();
  g_idle_add(&AppImpl::on_ready, this);
  gtk_main();
  // The threads end in order: the page calls' first (a short wait, then the process ends what is
  // left), then each plug-in's with the plug-in, last registered first.
  if (!call_threads_.stop(std::chrono::steady_clock::now() + kCallThreadsGrace))
    shell_log()->warn("[Shell] {} page calls still running at exit are ended with the process",
                      call_threads_.running());
  while (!plugins_.empty()) plugins_.pop_back();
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
void AppImpl::activate() {
  gdk_notify_startup_complete();
  for (auto* w : windows())
    if (gtk_widget_get_visible(w->window)) gtk_window_present(GTK_WINDOW(w->window));
}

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
