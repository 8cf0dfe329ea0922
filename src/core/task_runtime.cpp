#include "core/task_runtime.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "core/log.hpp"

namespace quorvan::core {

TaskRuntime::TaskRuntime(std::size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {}

TaskRuntime::~TaskRuntime() {
  if (on_worker_thread()) {
    std::fprintf(stderr, "[Runtime] a task runtime was destroyed by one of its own tasks\n");
    std::abort();
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A task that is still running may spawn more: take the workers in rounds until none is left.
  for (;;) {
    std::vector<std::thread> round;
    {
      std::lock_guard<std::mutex> g(lock_);
      round.swap(workers_);
    }
    if (round.empty()) break;
    for (std::thread& t : round) t.join();
  }
}

bool TaskRuntime::stop(std::chrono::steady_clock::time_point until) {
  std::deque<std::function<void()>> dropped;
  std::unique_lock<std::mutex> g(lock_);
  stopping_ = ended_ = true;
  dropped.swap(queue_);
  stop_.request_stop();
  wake_.notify_all();
  // A task calling this is its own worker's reason to be alive: it is not waited for.
  const std::size_t self = on_worker_thread() ? 1 : 0;
  g.unlock();
  dropped.clear();  // their responders answer now, outside the lock
  g.lock();
  if (!exited_.wait_until(g, until, [&] { return live_ <= self; })) return false;
  if (self) return false;
  std::vector<std::thread> all;
  all.swap(workers_);
  g.unlock();
  for (std::thread& t : all) t.join();
  return true;
}

void TaskRuntime::spawn(std::function<void()> task) {
  std::unique_lock<std::mutex> g(lock_);
  if (ended_) {
    g.unlock();
    return;  // the task (and what it holds) goes here
  }
  queue_.push_back(std::move(task));
  // Queued tasks beyond the idle workers would wait for a busy one: start another worker for them.
  if (queue_.size() > idle_ && workers_.size() < max_workers_) {
    try {
      workers_.emplace_back([this] { work(); });
      ++live_;
    } catch (const std::system_error& e) {
      if (workers_.empty()) {
        // Without a single worker no task would ever run and its call never be answered.
        std::fprintf(stderr, "[Runtime] cannot start a worker thread: %s\n", e.what());
        std::abort();
      }
      log()->error("[Runtime] cannot start another worker ({}); the task waits for a free one", e.what());
    }
  }
  g.unlock();
  wake_.notify_one();
}

std::size_t TaskRuntime::worker_count() const {
  std::lock_guard<std::mutex> g(lock_);
  return workers_.size();
}

namespace {
thread_local const TaskRuntime* current_runtime = nullptr;  // the runtime whose worker this thread is
}  // namespace

bool TaskRuntime::on_worker_thread() const { return current_runtime == this; }

void TaskRuntime::work() {
  pthread_setname_np(pthread_self(), "quorvan-task");
  current_runtime = this;
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    ++idle_;
    wake_.wait(g, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {  // stopping, and nothing left to run
      --live_;
      exited_.notify_all();
      return;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    g.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log()->error("[Runtime] a task ended with an exception: {}", e.what());
    } catch (...) {
      log()->error("[Runtime] a task ended with an unknown exception");
    }
    task = nullptr;  // release what the task holds before taking the lock again
    g.lock();
  }
}

TaskRuntime& TaskRuntime::shared() {
  // Never destroyed: the end of the process stops it (stop), and tasks may still run while it ends.
  static TaskRuntime* runtime = new TaskRuntime();
  return *runtime;
}

}  // namespace quorvan::core
