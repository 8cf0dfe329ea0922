#include "app/run.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "app/setup.hpp"
#include "core/state.hpp"
#include "core/task_runtime.hpp"
#include "commands/files.hpp"
#include "commands/recording.hpp"
#include "commands/window.hpp"
#include "config/app_config.hpp"
#include "frontend/embedded.hpp"
#include "platform/shell/shell.hpp"
#include "platform/system/end_signals.hpp"
#include "platform/system/thread_group.hpp"

namespace quorvan::app {
using namespace quorvan::core;

namespace shell = platform::shell;

namespace {

// The application is built after the state is registered; these adapters reach it once it exists.
struct AppRef {
  std::atomic<shell::App*> app{nullptr};
};

class ShellEvents final : public EventSink {
 public:
  explicit ShellEvents(std::shared_ptr<AppRef> r) : r_(std::move(r)) {}
  void emit(std::string_view event, std::string_view payload_json) override {
    if (auto* a = r_->app.load()) a->emit_json(event, std::string(payload_json));
  }
  void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override {
    if (auto* a = r_->app.load()) a->emit_json_to(label, event, std::string(payload_json));
  }

 private:
  std::shared_ptr<AppRef> r_;
};

class ShellMain final : public MainExecutor {
 public:
  explicit ShellMain(std::shared_ptr<AppRef> r) : r_(std::move(r)) {}
  void post(std::function<void()> fn) override {
    if (auto* a = r_->app.load()) a->post(std::move(fn));
  }
  bool on_main_thread() const override {
    auto* a = r_->app.load();
    return a && a->on_main_thread();
  }

 private:
  std::shared_ptr<AppRef> r_;
};

class ShellWindowHost final : public commands::window::WindowHost {
 public:
  explicit ShellWindowHost(std::shared_ptr<AppRef> r) : r_(std::move(r)) {}
  bool on_main_thread() const override {
    auto* a = r_->app.load();
    return a && a->on_main_thread();
  }
  Result<void> post(std::function<void()> fn) override {
    auto* a = r_->app.load();
    if (!a) return fail("the application is not running");
    a->post(std::move(fn));
    return ok();
  }
  bool has_window(std::string_view label) const override { return app().has_window(label); }
  Result<void> show(std::string_view label) override { return app().show_window(label); }
  Result<void> focus(std::string_view label) override { return app().focus_window(label); }
  Result<void> hide(std::string_view label) override { return app().hide_window(label); }
  Result<void> set_size_physical(std::string_view label, std::uint32_t w, std::uint32_t h) override {
    return app().set_window_size_physical(label, w, h);
  }
  Result<void> center(std::string_view label) override { return app().center_window(label); }
  Result<void> editor_chrome(std::string_view label) override { return app().apply_editor_chrome(label); }
  Result<commands::window::ScreenGeometry> key_screen() const override {
    auto m = app().key_monitor();
    if (!m) return fail(m.error());
    auto rect = [](const shell::Rect& r) { return commands::window::Rect{r.x, r.y, r.width, r.height}; };
    commands::window::ScreenGeometry g{rect(m->frame), rect(m->work_area), rect(m->frame)};
    auto all = app().monitors();
    for (const auto& x : all)
      if (x.primary) g.primary_frame = rect(x.frame);
    if (!all.empty() && std::none_of(all.begin(), all.end(), [](const auto& x) { return x.primary; }))
      g.primary_frame = rect(all.front().frame);
    return g;
  }

 private:
  // Called on the main thread only, where the application exists.
  shell::App& app() const { return *r_->app.load(); }
  std::shared_ptr<AppRef> r_;
};

struct ContextJob {
  shell::ApplicationContext context;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->context = config::build_app_context(frontend::embedded_files());
  return nullptr;
}

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s%s\n", what, why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

void run() {
  // 1. The builder.
  shell::Builder builder;
  // 2. One instance only, unless QUORVAN_ALLOW_MULTI is set (to anything, the empty value too).
  if (std::getenv("QUORVAN_ALLOW_MULTI") == nullptr) builder.plugin(shell::single_instance_plugin(&on_second_instance));
  // 3. The plug-ins, in this order.
  builder.plugin(shell::opener_plugin())
      .plugin(shell::dialog_plugin())
      .plugin(shell::fs_plugin())
      .plugin(shell::shell_plugin())
      .plugin(shell::global_shortcut_plugin())
      .plugin(shell::updater_plugin())
      .plugin(shell::process_plugin());
  // 4. Application state: RecorderState, InputTrackerState (and the handle the bodies use), then the
  // window host of the window commands.
  auto ref = std::make_shared<AppRef>();
  static States states;
  static CommandTable table;
  register_app_state(states, AppHandle{std::make_shared<ShellEvents>(ref), std::make_shared<ShellMain>(ref),
                                       resource_dir_for(current_executable())});
  states.put<commands::window::WindowHost>(std::make_shared<ShellWindowHost>(ref));
  // The pages reach only the program's places and what the user picks (asset addresses, file commands).
  commands::files::install_page_places(AppHandle{nullptr, nullptr, resource_dir_for(current_executable())});
  register_all_commands(table);
  // 5. The dispatcher as the one handler of the page's commands (it answers unknown names too), and the
  // setup step.
  static const CommandDispatcher dispatcher(table, states);
  builder.invoke_handler([](shell::Invocation& inv) {
    CommandCall call;
    call.name = inv.command;
    if (inv.raw) call.payload = std::move(*inv.raw);
    else call.payload = std::move(inv.args);
    call.origin = CallOrigin{inv.window_label, inv.url};
    call.respond = std::move(inv.respond);
    dispatcher.handle(std::move(call));
    return true;
  });
  builder.setup([](shell::App& app) { return app_setup(app, states); });
  // 6. The context, on a thread of its own with an 8 MiB stack.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, context_thread_main, &job); rc != 0)
    die("failed to spawn the context thread with an 8 MiB stack: ", std::strerror(rc));
  pthread_setname_np(thread, "build_app_context");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  // 7. The application (a second launch hands over and ends in here).
  auto app = builder.build(std::move(job.context));
  if (!app) die("error while running the application: ", app.error());
  ref->app.store(app->get());
  // A logout, Ctrl+C or a closed terminal: the take that runs stops as a stop does (its files, previews
  // and first cut made), then the loop ends as at Quit. A second signal, or the bound, cuts it short.
  shell::App* running = app->get();
  platform::system::EndSignals end;
  end.orderly_end = [running](int) {
    commands::recording::stop_take_at_exit();
    running->exit(0);
  };
  end.bound = platform::system::orderly_end_bound();
  auto watched = platform::system::watch_end_signals(std::move(end));
  if (!watched) std::fprintf(stderr, "the end signals are not watched: %s\n", watched.error().c_str());
  // 8. The loop, on this thread, for the rest of the process.
  int code = (*app)->run();
  // The threads end in order, each owner waited for a short while: the shell's (page calls, then the
  // plug-ins') have ended in run; then the command tasks (asked to stop, queued ones dropped); then
  // the process's own groups (listings, device calls, child watchers). What has not ended by then is
  // ended with the process.
  // (Those threads mostly wait on something outside the process that a stop does not reach: a short
  // wait is all they get.)
  const auto now = [] { return std::chrono::steady_clock::now(); };
  if (!core::TaskRuntime::shared().stop(now() + std::chrono::seconds(2)))
    std::fprintf(stderr, "[Runtime] tasks still running at exit are ended with the process\n");
  if (!platform::system::end_process_groups(now() + std::chrono::milliseconds(500)))
    std::fprintf(stderr, "[Threads] threads still running at exit are ended with the process\n");
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing of the program's own runs at exit.
  std::_Exit(code);
}

}  // namespace quorvan::app
