#pragma once
// What command bodies may ask of the running application: event emission to the windows, the main
// thread, and the application's resource folder. The shell provides the real one; tools/quorvan-invoke
// and the tests provide their own. Bodies take it as `state<AppHandle>()`.
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace quorvan::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // To every window.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
  // To the window with this label only.
  virtual void emit_to(std::string_view label, std::string_view event, const json::Value& payload) = 0;
};

class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  // Queues fn to run on the main thread; returns at once.
  virtual void post(std::function<void()> fn) = 0;
  // True on the main thread itself.
  virtual bool on_main_thread() const = 0;
};

// Runs fn on the main thread and waits for its one result (a task's hand-off to the main thread).
// On the main thread itself fn runs at once.
template <class R>
R run_on_main(MainExecutor& main, std::function<R()> fn) {
  if (main.on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto fut = task->get_future();
  main.post([task] { (*task)(); });
  return fut.get();
}

struct AppHandle {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<MainExecutor> main;
  // The application's resource folder ("share/quorvan" beside the installed program); empty when the
  // program runs from the build tree, where lookups fall back to the source tree's resources/.
  std::filesystem::path resource_dir;
};

}  // namespace quorvan::core
