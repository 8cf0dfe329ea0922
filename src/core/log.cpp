#include "core/log.hpp"

#include "platform/system/log.hpp"

namespace quorvan::core {

// The first logger found or made under "app" stays this layer's logger.
std::shared_ptr<spdlog::logger> log() {
  static const std::shared_ptr<spdlog::logger> logger = platform::system::module_logger("app");
  return logger;
}

}  // namespace quorvan::core
