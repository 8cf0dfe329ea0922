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
    for (std::thread& t : round) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // destroyed from one of its own tasks: that worker cannot wait for itself
      } else {
        t.join();
      }
    }
  }
}

void TaskRuntime::spawn(std::function<void()> task) {
  std::unique_lock<std::mutex> g(lock_);
  queue_.push_back(std::move(task));
  // Queued tasks beyond the idle workers would wait for a busy one: start another worker for them.
  if (queue_.size() > idle_ && workers_.size() < max_workers_) {
    try {
      workers_.emplace_back([this] { work(); });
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
    if (queue_.empty()) return;  // stopping, and nothing left to run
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
  // Never destroyed: detached tasks may still run while the process ends.
  static TaskRuntime* runtime = new TaskRuntime();
  return *runtime;
}

}  // namespace quorvan::core
