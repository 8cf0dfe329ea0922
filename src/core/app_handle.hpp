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

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace quorvan::core {

// The payload is one JSON text, written by the payload's record in its fields' order.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // To every window.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  // To the window with this label only.
  virtual void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) = 0;
};

// An event the core sends to the pages: its name, and the record its payload is (void: the payload is
// null). Each is declared once, as a constant beside the code that sends it, and registered in the
// command table with `add_event`, so that `quorvan-invoke --describe` lists it for the page.
template <class Payload = void>
struct Event {
  std::string_view name;
};

template <class Payload>
void emit(EventSink& sink, const Event<Payload>& event, const Payload& payload) {
  sink.emit(event.name, json::to_compact(payload));
}
inline void emit(EventSink& sink, const Event<void>& event) { sink.emit(event.name, "null"); }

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
