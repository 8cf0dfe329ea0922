#pragma once
// Catches what one logger writes while the capture lives. By name: the registered module logger is
// replaced by one that writes every level into a ring buffer ("level text" lines), and dropped again at
// the end. By reference (a component's own logger): a ring buffer is added to its sinks ("text"
// lines), its level lowered to info, and both are restored at the end. The logger's sink list is
// changed without a lock: a capture by reference must outlive every thread that may still log through
// that logger (stop what logs before the capture goes; a fixture member goes after TearDown).
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& target) : target_(target) {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
    sink_->set_pattern("%l %v");
    spdlog::drop(target);
    auto logger = std::make_shared<spdlog::logger>(target, sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  explicit LogCapture(spdlog::logger& logger)
      : attached_(&logger), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_pattern("%v");
    logger.sinks().push_back(sink_);
    previous_level_ = logger.level();
    logger.set_level(spdlog::level::info);
  }
  ~LogCapture() {
    if (!attached_) {
      spdlog::drop(target_);
      return;
    }
    auto& sinks = attached_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    attached_->set_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written, without its line break.
  std::vector<std::string> lines() const {
    auto all = sink_->last_formatted();
    for (auto& l : all) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return all;
  }
  bool has(std::string_view line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool has_prefix(std::string_view prefix) const {
    for (const auto& l : lines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : sink_->last_formatted()) s += l;
    return s;
  }

 private:
  std::string target_;
  spdlog::logger* attached_ = nullptr;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_level_ = spdlog::level::info;
};

}  // namespace quorvan::testing
