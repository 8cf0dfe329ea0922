#include "core/main_loop.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/log.hpp"

namespace quorvan::core {
namespace {

void require_loop_thread(const LoopExecutor& loop) {
  if (!loop.on_main_thread()) {
    std::fprintf(stderr, "the main loop was turned from another thread\n");
    std::abort();
  }
}

}  // namespace

LoopExecutor::LoopExecutor() : thread_(std::this_thread::get_id()) {}

void LoopExecutor::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

bool LoopExecutor::on_main_thread() const { return std::this_thread::get_id() == thread_; }

bool LoopExecutor::run_one(std::unique_lock<std::mutex>& g) {
  if (queue_.empty()) return false;
  std::function<void()> fn = std::move(queue_.front());
  queue_.pop_front();
  g.unlock();
  try {
    fn();
  } catch (const std::exception& e) {
    log()->error("[MainLoop] a posted closure ended with an exception: {}", e.what());
  } catch (...) {
    log()->error("[MainLoop] a posted closure ended with an unknown exception");
  }
  fn = nullptr;
  g.lock();
  return true;
}

bool LoopExecutor::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  require_loop_thread(*this);
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    g.unlock();
    const bool finished = done();
    g.lock();
    if (finished) return true;
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return false;
    if (queue_.empty()) {
      if (deadline == Clock::time_point::max()) {
        wake_.wait(g, [this] { return !queue_.empty(); });
      } else if (!wake_.wait_until(g, deadline, [this] { return !queue_.empty(); })) {
        return false;
      }
    }
    run_one(g);
  }
}

void LoopExecutor::run_for(Clock::duration d) {
  run_until([] { return false; }, Clock::now() + d);
}

std::size_t LoopExecutor::run_pending() {
  require_loop_thread(*this);
  std::unique_lock<std::mutex> g(lock_);
  std::size_t n = queue_.size();
  std::size_t ran = 0;
  while (ran < n && run_one(g)) ++ran;
  return ran;
}

}  // namespace quorvan::core
