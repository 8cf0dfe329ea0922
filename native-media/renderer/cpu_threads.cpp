#include "native-media/renderer/cpu_threads.hpp"

#include <sched.h>

namespace quorvan::native_media::renderer {

unsigned mr_usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

MrThreadPool::MrThreadPool(unsigned threads) {
  if (threads < 1) threads = 1;
  workers_.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { worker(); });
}

MrThreadPool::~MrThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

// Takes tasks until none are left; the one who finishes the last wakes the caller.
void MrThreadPool::work_on(Job& job) {
  for (int i = job.next.fetch_add(1, std::memory_order_relaxed); i < job.tasks;
       i = job.next.fetch_add(1, std::memory_order_relaxed)) {
    job.fn(job.ctx, i);
    if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.tasks) {
      { std::lock_guard lock(mutex_); }
      done_.notify_all();
    }
  }
}

// The caller works too and waits only for the tasks, not for workers that have not woken yet (on a
// busy machine a sleeping worker may take milliseconds to be scheduled); a worker that wakes after
// the run has ended finds no job.
void MrThreadPool::run_erased(int tasks, TaskFn fn, void* ctx) {
  if (tasks <= 0) return;
  if (workers_.empty() || tasks == 1) {
    for (int i = 0; i < tasks; ++i) fn(ctx, i);
    return;
  }
  Job job{fn, ctx, tasks};
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    ++generation_;
  }
  wake_.notify_all();
  work_on(job);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return job.done.load(std::memory_order_acquire) == tasks && job.holders == 0; });
  job_ = nullptr;
}

void MrThreadPool::worker() {
  std::uint64_t seen = 0;
  for (;;) {
    Job* job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || (generation_ != seen && job_ != nullptr); });
      if (stop_) return;
      seen = generation_;
      job = job_;
      ++job->holders;
    }
    work_on(*job);
    bool last;
    {
      std::lock_guard lock(mutex_);
      --job->holders;
      // The caller waits for both; only the one who meets them wakes it (not every worker leaving).
      last = job->holders == 0 && job->done.load(std::memory_order_acquire) == job->tasks;
    }
    if (last) done_.notify_all();
  }
}

}  // namespace quorvan::native_media::renderer
