#pragma once
// A main-thread executor of the simplest kind: a queue of closures that the thread which made it runs
// whenever it turns the loop. Used where no GUI main loop exists (tools/quorvan-invoke, the tests): task
// bodies post their main-thread work here and wait, while the main thread waits for their answer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/app_handle.hpp"

namespace quorvan::core {

class LoopExecutor final : public MainExecutor {
 public:
  using Clock = std::chrono::steady_clock;

  // The constructing thread becomes the loop's (main) thread.
  LoopExecutor();

  // Any thread; the closure runs on the loop's thread, in posting order.
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override;

  // On the loop's thread only: runs posted closures until done() answers true or the deadline
  // passes; true when done. done() is asked first and after every closure, on the loop's thread, so
  // whatever it reads should be set by a posted closure (which also wakes the loop).
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline = Clock::time_point::max());
  // Runs posted closures for this long (a wait that keeps the main thread serving).
  void run_for(Clock::duration d);
  // Runs what is queued now, without waiting; answers how many ran.
  std::size_t run_pending();

 private:
  bool run_one(std::unique_lock<std::mutex>& g);

  const std::thread::id thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace quorvan::core
