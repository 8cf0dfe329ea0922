#pragma once
// Collects the lines of the av_capture component's logger during a test.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "native-media/av_capture/internal.hpp"

namespace quorvan::test {

class AvcLogCapture {
 public:
  AvcLogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    auto& logger = native_media::av_capture::log();
    sink_->set_pattern("%v");
    logger.sinks().push_back(sink_);
    previous_level_ = logger.level();
    logger.set_level(spdlog::level::info);
  }
  ~AvcLogCapture() {
    auto& logger = native_media::av_capture::log();
    auto& sinks = logger.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger.set_level(previous_level_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool contains(const std::string& line) const {
    for (auto l : lines()) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l == line) return true;
    }
    return false;
  }
  bool contains_prefix(const std::string& prefix) const {
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace quorvan::test
