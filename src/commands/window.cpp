#include "commands/window.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace quorvan::commands::window {

namespace {

// A channel for one result, as the hand-off to the main thread uses it: the receiver learns either
// the result or that the sending end was dropped without sending.
template <class T>
struct OneShot {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<T> value;
  bool closed = false;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<OneShot<T>> s) : s_(std::move(s)) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender(const Sender&) = delete;
  ~Sender() { close(); }
  // A result nobody waits for any more is dropped.
  void send(T v) {
    std::lock_guard<std::mutex> g(s_->lock);
    if (!s_->closed) s_->value = std::move(v);
    s_->closed = true;
    s_->ready.notify_all();
  }

 private:
  void close() {
    if (!s_) return;
    std::lock_guard<std::mutex> g(s_->lock);
    s_->closed = true;
    s_->ready.notify_all();
  }
  std::shared_ptr<OneShot<T>> s_;
};

// Posts fn to the main thread and blocks this worker until its result arrives (no time limit).
template <class T>
Result<T> on_main(WindowHost& host, std::function<Result<T>()> fn) {
  auto state = std::make_shared<OneShot<Result<T>>>();
  auto sender = std::make_shared<Sender<Result<T>>>(state);
  auto posted = host.post([sender, fn = std::move(fn)]() mutable { sender->send(fn()); });
  sender.reset();
  if (!posted) return fail(posted.error());
  std::unique_lock<std::mutex> g(state->lock);
  state->ready.wait(g, [&] { return state->closed; });
  if (!state->value) return fail("receiving on a closed channel");
  return std::move(*state->value);
}

Result<void> void_of(Result<std::monostate> r) {
  if (!r) return fail(r.error());
  return ok();
}

Result<void> require_main(const WindowHost& host) {
  if (!host.has_window(kMainWindow)) return fail("Main window not found");
  return ok();
}

}  // namespace

Result<VisibleFrame> read_visible_frame(const WindowHost& host) {
  if (!host.on_main_thread()) return fail("not on the main thread");
  auto screen = host.key_screen();
  if (!screen) return fail(screen.error());
  const Rect& f = screen->frame;
  const Rect& v = screen->visible;
  const Rect& p = screen->primary_frame;
  // Into the bottom-left-origin system of the primary screen, then y as the formula has it: the
  // screen's own height minus the top of its visible frame.
  double visible_x = v.x - p.x;
  double visible_y = (p.y + p.height) - (v.y + v.height);
  return VisibleFrame{visible_x, f.height - (visible_y + v.height), v.width, v.height};
}

Result<void> configure_editor_chrome(WindowHost& host) {
  if (!host.on_main_thread()) return fail("not on the main thread");
  if (!host.has_window(kMainWindow)) return fail("Main window not found");
  return host.editor_chrome(kMainWindow);
}

Result<void> hide_window(WindowHost& host) {
  return void_of(on_main<std::monostate>(host, [&host]() -> Result<std::monostate> {
           if (auto r = require_main(host); !r) return fail(r.error());
           if (auto r = host.hide(kMainWindow); !r) return fail(r.error());
           return std::monostate{};
         }));

}

Result<void> show_window(WindowHost& host) {
  return void_of(on_main<std::monostate>(host, [&host]() -> Result<std::monostate> {
           if (auto r = require_main(host); !r) return fail(r.error());
           if (auto r = host.show(kMainWindow); !r) return fail(r.error());
           if (auto r = host.focus(kMainWindow); !r) return fail(r.error());
           return std::monostate{};
         }));

}

Result<void> set_window_size(std::uint32_t width, std::uint32_t height, WindowHost& host) {
  return void_of(on_main<std::monostate>(host, [&host, width, height]() -> Result<std::monostate> {
           if (auto r = require_main(host); !r) return fail(r.error());
           if (auto r = host.set_size_physical(kMainWindow, width, height); !r) return fail(r.error());
           if (auto r = host.center(kMainWindow); !r) return fail(r.error());
           return std::monostate{};
         }));

}

Result<VisibleFrame> get_visible_frame(WindowHost& host) {
  return on_main<VisibleFrame>(host, [&host] { return read_visible_frame(host); });
}

Result<void> apply_editor_window_chrome(WindowHost& host) {
  return void_of(on_main<std::monostate>(host, [&host]() -> Result<std::monostate> {
           if (auto r = configure_editor_chrome(host); !r) return fail(r.error());
           return std::monostate{};
         }));

}

Result<void> recording_started(TrayRecordingItems& items) {
  if (auto r = items.stop->set_enabled(true); !r) return r;
  if (auto r = items.pause->set_text(kPauseText); !r) return r;
  return items.pause->set_enabled(true);
}

Result<void> recording_stopped(TrayRecordingItems& items) {
  if (auto r = items.stop->set_enabled(false); !r) return r;
  if (auto r = items.pause->set_enabled(false); !r) return r;
  return items.pause->set_text(kPauseText);
}

Result<void> pause_state_changed(bool paused, TrayRecordingItems& items) {
  return items.pause->set_text(paused ? kResumeText : kPauseText);
}

// ---- headless ----

namespace {
class HeadlessHost final : public WindowHost {
 public:
  bool on_main_thread() const override { return true; }
  Result<void> post(std::function<void()> fn) override {
    fn();
    return ok();
  }
  bool has_window(std::string_view) const override { return false; }
  Result<void> show(std::string_view) override { return fail("Main window not found"); }
  Result<void> focus(std::string_view) override { return fail("Main window not found"); }
  Result<void> hide(std::string_view) override { return fail("Main window not found"); }
  Result<void> set_size_physical(std::string_view, std::uint32_t, std::uint32_t) override {
    return fail("Main window not found");
  }
  Result<void> center(std::string_view) override { return fail("Main window not found"); }
  Result<void> editor_chrome(std::string_view) override { return fail("Main window not found"); }
  Result<ScreenGeometry> key_screen() const override { return fail("no main screen"); }
};
}  // namespace

std::shared_ptr<WindowHost> headless_window_host() { return std::make_shared<HeadlessHost>(); }

Result<void> MemoryTrayItem::set_enabled(bool enabled) {
  std::lock_guard<std::mutex> g(lock_);
  enabled_ = enabled;
  return ok();
}
Result<void> MemoryTrayItem::set_text(std::string text) {
  std::lock_guard<std::mutex> g(lock_);
  text_ = std::move(text);
  return ok();
}
bool MemoryTrayItem::enabled() const {
  std::lock_guard<std::mutex> g(lock_);
  return enabled_;
}
std::string MemoryTrayItem::text() const {
  std::lock_guard<std::mutex> g(lock_);
  return text_;
}

std::shared_ptr<TrayRecordingItems> headless_tray_items() {
  auto t = std::make_shared<TrayRecordingItems>();
  t->stop = std::make_shared<MemoryTrayItem>("Stop Recording");
  t->pause = std::make_shared<MemoryTrayItem>(kPauseText);
  return t;
}

void register_headless_window_state(core::States& states) {
  states.put<WindowHost>(headless_window_host());
  states.put<TrayRecordingItems>(headless_tray_items());
}

}  // namespace quorvan::commands::window

namespace quorvan::commands {

void register_window_commands(core::CommandTable& table) {
  using core::Runs;
  using core::arg;
  using core::state;
  using namespace window;
  for (const auto& event : {kMenuNewRecording, kMenuOpenProject, kMenuSaveProject, kMenuExportVideo, kMenuStopRecording,
                            kMenuTogglePauseRecording})
    table.add_event(event);
  table.add("hide_window", Runs::Task, &hide_window, state<WindowHost>());
  table.add("show_window", Runs::Task, &show_window, state<WindowHost>());
  table.add("set_window_size", Runs::Task, &set_window_size, arg<std::uint32_t>("width"), arg<std::uint32_t>("height"),
            state<WindowHost>());
  table.add("get_visible_frame", Runs::Task, &get_visible_frame, state<WindowHost>());
  table.add("apply_editor_window_chrome", Runs::Task, &apply_editor_window_chrome, state<WindowHost>());
  table.add("recording_started", Runs::Task, &recording_started, state<TrayRecordingItems>());
  table.add("recording_stopped", Runs::Task, &recording_stopped, state<TrayRecordingItems>());
  table.add("pause_state_changed", Runs::Task, &pause_state_changed, arg<bool>("paused"), state<TrayRecordingItems>());
}

}  // namespace quorvan::commands
