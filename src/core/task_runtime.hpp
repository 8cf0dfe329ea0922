#pragma once
// The asynchronous runtime of the command layer: a pool of worker threads that runs the task commands
// (and anything else handed to it) beside one another and beside the main thread. Tasks are detached:
// nothing waits for them, cancels them or collects their result; each runs to its end.
//
// Workers are started as tasks arrive: whenever a task would otherwise wait because every worker is
// busy, another worker is started, up to `max_workers`. So a body that blocks for a long time (an
// export, the sign-in wait, a hand-off to the main thread) never holds up the tasks behind it; only past
// the cap do tasks queue, in arrival order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvan::core {

class TaskRuntime {
 public:
  static constexpr std::size_t kDefaultMaxWorkers = 64;

  explicit TaskRuntime(std::size_t max_workers = kDefaultMaxWorkers);
  // Lets every queued and running task finish, then ends the workers. (The shared runtime is never
  // destroyed: tasks outlive everything that spawned them.)
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues the task and returns at once. An exception escaping a task is logged and dropped.
  void spawn(std::function<void()> task);

  // Workers started so far (none before the first spawn).
  std::size_t worker_count() const;
  // True on one of this runtime's workers.
  bool on_worker_thread() const;

  // The process-wide runtime of the command layer, created at its first use.
  static TaskRuntime& shared();

 private:
  void work();

  const std::size_t max_workers_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quorvan::core
