#include "app/log.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace quorvan::app {
namespace {

// QUORVAN_LOG holds directives "level" or "target=level", separated by commas; the one for our target
// wins over a bare level. Unknown words leave errors only.
spdlog::level::level_enum level_from_env() {
  const char* env = std::getenv("QUORVAN_LOG");
  spdlog::level::level_enum level = spdlog::level::err;
  if (!env) return level;
  std::string_view rest(env);
  bool targeted = false;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::string_view target;
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      target = item.substr(0, eq);
      item = item.substr(eq + 1);
    }
    if (!target.empty() && target != "app") continue;
    if (targeted && target.empty()) continue;
    for (int l = spdlog::level::trace; l <= spdlog::level::off; ++l) {
      auto candidate = static_cast<spdlog::level::level_enum>(l);
      const auto name = spdlog::level::to_string_view(candidate);
      if (std::string_view(name.data(), name.size()) == item || (item == "warn" && l == spdlog::level::warn) ||
          (item == "error" && l == spdlog::level::err)) {
        level = candidate;
        targeted = !target.empty();
        break;
      }
    }
  }
  return level;
}

}  // namespace

std::shared_ptr<spdlog::logger> log() {
  static std::mutex lock;
  static std::shared_ptr<spdlog::logger> logger;
  std::lock_guard<std::mutex> g(lock);
  if (logger) return logger;
  logger = spdlog::get("app");
  if (!logger) {
    logger = spdlog::stderr_color_mt("app");
    logger->set_level(level_from_env());
  }
  return logger;
}

}  // namespace quorvan::app
