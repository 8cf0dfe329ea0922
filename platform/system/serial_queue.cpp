#include "platform/system/serial_queue.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace quorvan::platform::system {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
  // Thread names are limited to 15 bytes: keep the component part of the label.
  std::string name = label_;
  if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
  if (is_current()) {
    // A block that destroys its own queue: the thread cannot join itself.
    std::fprintf(stderr, "[Queue] %s was destroyed by one of its own blocks\n", label_.c_str());
    std::abort();
  }
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    blocks_.push_back(Block{std::move(fn), nullptr});
  }
  wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& fn) {
  if (is_current()) {
    fn();
    return;
  }
  auto done = Semaphore::make();
  {
    std::lock_guard lock(mutex_);
    blocks_.push_back(Block{[&fn] { fn(); }, done});
  }
  wake_.notify_one();
  done->wait();
}

bool SerialQueue::is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

std::size_t SerialQueue::pending() const {
  std::lock_guard lock(mutex_);
  return blocks_.size() + running_;
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !blocks_.empty(); });
    if (blocks_.empty()) return;  // closing and drained
    Block block = std::move(blocks_.front());
    blocks_.pop_front();
    ++running_;
    lock.unlock();
    block.fn();
    block.fn = nullptr;  // captured state is released on the queue, before the next block
    lock.lock();
    --running_;
    if (block.done) block.done->signal();
  }
}

SerialQueue& named_queue(std::string_view label) {
  // Leaked on purpose: queues live as long as the process, and blocks may still be queued at exit.
  static std::mutex mutex;
  static auto* queues = new std::map<std::string, SerialQueue*, std::less<>>();
  std::lock_guard lock(mutex);
  auto it = queues->find(label);
  if (it != queues->end()) return *it->second;
  auto* q = new SerialQueue(std::string(label));
  queues->emplace(std::string(label), q);
  return *q;
}

void Semaphore::signal() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  cv_.notify_one();
}

bool Semaphore::wait_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, limit, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

}  // namespace quorvan::platform::system
