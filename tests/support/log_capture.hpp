#pragma once
// Catches what one module logger writes while the capture lives (the logger is replaced by one that
// writes every level into a ring buffer, and dropped again at the end).
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::testsupport {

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
  ~LogCapture() { spdlog::drop(target_); }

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
  std::string all() const {
    std::string s;
    for (const auto& l : sink_->last_formatted()) s += l;
    return s;
  }

 private:
  std::string target_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace quorvan::testsupport
