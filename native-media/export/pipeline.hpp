#pragma once
// The export's stages run as plain functions on threads of their own, joined by closable queues.
//
// A queue carries items one way between two stages. Its writer ends it when it has nothing more to
// say (the reader then drains what is left and sees the end); anyone may close it with an error,
// which wakes both sides at once and makes every later push and pop fail. The scheduler owns the
// stage threads: the first stage to fail records its error (later ones are ignored), and every
// queue it watches is closed with that error, so no stage keeps working or waiting once one has
// failed. Every thread is joined on every way out, and an exception in a stage becomes its error
// instead of reaching std::terminate.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quorvan::native_media::export_ {

// Anything the scheduler can close when a stage fails.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void close(const std::string& error) = 0;
};

template <class T>
class ClosableQueue final : public Closable {
 public:
  explicit ClosableQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // Waits while the queue is full; false once it is closed or ended (the item is then dropped).
  bool push(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || ended_ || items_.size() < capacity_; });
    if (closed_ || ended_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits while the queue is empty; none once it is closed, or ended and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || ended_ || !items_.empty(); });
    if (closed_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // The writer is done: the reader gets what is left, then the end.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Wakes both sides; the first error given is the queue's.
  void close(const std::string& error) override {
    std::lock_guard lock(mutex_);
    if (!closed_) error_ = error;
    closed_ = true;
    items_.clear();
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  std::optional<std::string> error() const {
    std::lock_guard lock(mutex_);
    if (!closed_) return std::nullopt;
    return error_;
  }

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  bool ended_ = false;
  bool closed_ = false;
  std::string error_;
};

// Runs the stages of one export and stops them all at the first failure.
class StageScheduler {
 public:
  StageScheduler() = default;
  StageScheduler(const StageScheduler&) = delete;
  StageScheduler& operator=(const StageScheduler&) = delete;
  // A scheduler left early (an exception on the caller's side) still closes and joins everything.
  ~StageScheduler();

  // Queues to close when a stage fails.
  void watch(Closable& queue);
  // Starts `task` on a thread of its own; its error (or exception) fails the run.
  void spawn(std::string stage, std::function<Result<void>()> task);
  // Runs `task` on the calling thread under the same rules.
  void run_here(const std::string& stage, const std::function<Result<void>()>& task);
  // Records `error` when it is the first and closes every watched queue with it.
  void fail(const std::string& error);
  bool failed() const;
  // Joins every thread; the first error of the run, if any.
  std::optional<std::string> join();

 private:
  void run_guarded(const std::string& stage, const std::function<Result<void>()>& task);

  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<Closable*> watched_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvan::native_media::export_
