#pragma once
// The asynchronous runtime of the command layer: a pool of worker threads that runs the task commands
// (and anything else handed to it) beside one another and beside the main thread. Nothing waits for a
// task or collects its result; the runtime owns the workers, and the end of the process stops it
// (`stop`): queued tasks are dropped, running ones see `stop_token()` asked and are joined.
//
// Workers are started as tasks arrive: whenever a task would otherwise wait because every worker is
// busy, another worker is started, up to `max_workers`. So a body that blocks for a long time (an
// export, the sign-in wait, a hand-off to the main thread) never holds up the tasks behind it; only past
// the cap do tasks queue, in arrival order.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quorvan::core {

class TaskRuntime {
 public:
  static constexpr std::size_t kDefaultMaxWorkers = 64;

  explicit TaskRuntime(std::size_t max_workers = kDefaultMaxWorkers);
  // Lets every queued and running task finish, then joins the workers. Destroying a runtime from one
  // of its own tasks aborts the process: a worker cannot join itself. (The shared runtime is never
  // destroyed: it is stopped at the end of the process.)
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues the task and returns at once. An exception escaping a task is logged and dropped. After
  // stop() the task is dropped without running (what it holds is released at once).
  void spawn(std::function<void()> task);

  // For the end of the process: drops the tasks not yet started, asks the running ones to stop
  // (stop_token()), and joins the workers once all have ended, waiting no later than `until`. True
  // when every worker was joined; false leaves the workers still running to the end of the process.
  // Called from one of its own tasks it does not wait for that one.
  bool stop(std::chrono::steady_clock::time_point until);
  // Asked by stop(): long work on a worker (a wait, a transfer) looks at it and ends early.
  std::stop_token stop_token() const { return stop_.get_token(); }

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
  std::size_t live_ = 0;  // workers that have not returned from work()
  std::condition_variable exited_;
  std::stop_source stop_;
  bool stopping_ = false;
  bool ended_ = false;  // stop() was called: nothing more runs
};

}  // namespace quorvan::core
