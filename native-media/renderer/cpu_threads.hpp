#pragma once
// A small fixed pool of worker threads for the CPU renderer: run(n, f) calls f(0) .. f(n - 1) spread
// over the workers and the calling thread, and returns when every call has returned. Nothing is
// allocated per run, so a frame's passes cost no heap traffic.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvan::native_media::renderer {

// The processors this process may run on (its affinity mask), at least 1.
unsigned mr_usable_cpus();

class MrThreadPool {
 public:
  // `threads` counts the caller: 1 runs everything on the calling thread.
  explicit MrThreadPool(unsigned threads);
  ~MrThreadPool();
  MrThreadPool(const MrThreadPool&) = delete;
  MrThreadPool& operator=(const MrThreadPool&) = delete;

  unsigned threads() const { return unsigned(workers_.size()) + 1; }

  template <class F>
  void run(int tasks, F&& f) {
    run_erased(tasks, [](void* ctx, int i) { (*static_cast<std::remove_reference_t<F>*>(ctx))(i); }, &f);
  }

 private:
  using TaskFn = void (*)(void*, int);
  // One run: lives on the caller's stack until every task is done and no worker still holds it.
  struct Job {
    TaskFn fn;
    void* ctx;
    int tasks;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    int holders = 0;  // workers inside the job (guarded by the mutex)
  };
  void run_erased(int tasks, TaskFn fn, void* ctx);
  void worker();
  void work_on(Job& job);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  Job* job_ = nullptr;  // the current run, null between runs
};

}  // namespace quorvan::native_media::renderer
