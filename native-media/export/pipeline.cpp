#include "native-media/export/pipeline.hpp"

#include <exception>

#include <fmt/format.h>

namespace quorvan::native_media::export_ {

StageScheduler::~StageScheduler() {
  if (threads_.empty()) return;
  fail("Export failed: the export was abandoned");
  join();
}

void StageScheduler::watch(Closable& queue) {
  std::lock_guard lock(mutex_);
  watched_.push_back(&queue);
}

void StageScheduler::spawn(std::string stage, std::function<Result<void>()> task) {
  try {
    threads_.emplace_back([this, stage = std::move(stage), task = std::move(task)] { run_guarded(stage, task); });
  } catch (const std::exception& e) {
    fail(fmt::format("Export failed: the {} stage could not start: {}", stage, e.what()));
  }
}

void StageScheduler::run_here(const std::string& stage, const std::function<Result<void>()>& task) {
  run_guarded(stage, task);
}

void StageScheduler::run_guarded(const std::string& stage, const std::function<Result<void>()>& task) {
  try {
    Result<void> r = task();
    if (!r) fail(r.error());
  } catch (const std::exception& e) {
    fail(fmt::format("Export failed: the {} stage stopped: {}", stage, e.what()));
  } catch (...) {
    fail(fmt::format("Export failed: the {} stage stopped", stage));
  }
}

void StageScheduler::fail(const std::string& error) {
  std::vector<Closable*> to_close;
  {
    std::lock_guard lock(mutex_);
    if (error_) return;
    error_ = error;
    to_close = watched_;
  }
  for (Closable* q : to_close) q->close(error);
}

bool StageScheduler::failed() const {
  std::lock_guard lock(mutex_);
  return error_.has_value();
}

std::optional<std::string> StageScheduler::join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace quorvan::native_media::export_
