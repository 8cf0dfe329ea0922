#pragma once
// Dispatch queues and semaphores of the native layer.
//
// A SerialQueue runs the blocks given to it one at a time, in order, on its own thread. Queues are
// labelled "com.quorvan.<component>" and are usually made once and kept for the life of the process
// (see `named_queue`). Blocks must not throw.
//
// A Semaphore is shared through std::shared_ptr: a completion handler keeps its own reference, so a
// handler that fires after its waiter gave up (time limit) touches nothing of the waiter's stack.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorvan::platform::system {

class Semaphore;

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs the blocks still queued, then joins the thread. Destroyed from one of its own blocks it
  // aborts the process (a thread cannot join itself).
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Queues fn and returns at once.
  void async(std::function<void()> fn);
  // Runs fn on the queue and waits for it. Called from the queue itself, fn runs at once (no deadlock).
  void sync(const std::function<void()>& fn);
  // True when the calling thread is this queue's thread.
  bool is_current() const;
  // Blocks queued or running right now.
  std::size_t pending() const;

 private:
  void run();

  std::string label_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  struct Block {
    std::function<void()> fn;
    std::shared_ptr<Semaphore> done;  // sync: signalled once the block has fully finished
  };
  std::deque<Block> blocks_;
  std::size_t running_ = 0;
  bool closing_ = false;
  std::thread thread_;
};

// The process-wide queue with this label, made at first use and kept until the process ends.
SerialQueue& named_queue(std::string_view label);

// A counting semaphore with a timed wait.
class Semaphore {
 public:
  static std::shared_ptr<Semaphore> make(std::int64_t initial = 0) {
    return std::make_shared<Semaphore>(initial);
  }
  explicit Semaphore(std::int64_t initial = 0) : count_(initial) {}

  void signal();
  // Waits until the count is above 0 (and takes one), or until the limit passes: true when taken.
  bool wait_for(std::chrono::nanoseconds limit);
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::int64_t count_;
};

}  // namespace quorvan::platform::system
