#include "platform/system/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace quorvan::platform::system {

namespace {

bool level_word(std::string_view word, spdlog::level::level_enum& out) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> levels[] = {
      {"trace", spdlog::level::trace},   {"debug", spdlog::level::debug},       {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},     {"warning", spdlog::level::warn},      {"err", spdlog::level::err},
      {"error", spdlog::level::err},     {"critical", spdlog::level::critical}, {"off", spdlog::level::off}};
  for (const auto& [name, level] : levels) {
    if (name == word) {
      out = level;
      return true;
    }
  }
  return false;
}

}  // namespace

spdlog::level::level_enum log_level_for(std::string_view target, const char* directives) {
  spdlog::level::level_enum level = spdlog::level::err;
  if (!directives) return level;
  std::string_view rest(directives);
  bool targeted = false;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::string_view named;
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      named = item.substr(0, eq);
      item = item.substr(eq + 1);
    }
    if (!named.empty() && named != target) continue;
    if (targeted && named.empty()) continue;
    if (level_word(item, level)) targeted = !named.empty();
  }
  return level;
}

namespace {
// Every logger handed out lives to the very end of the process: a thread still running while the
// statics are destroyed at exit (a track that was never stopped) logs through the one it was given
// after the registry and the callers' own copies have let go of it. Never freed on purpose.
std::shared_ptr<spdlog::logger> kept_for_good(std::shared_ptr<spdlog::logger> l) {
  static auto* const kept = new std::vector<std::shared_ptr<spdlog::logger>>();
  if (std::find(kept->begin(), kept->end(), l) == kept->end()) kept->push_back(l);
  return l;
}
}  // namespace

std::shared_ptr<spdlog::logger> module_logger(std::string_view target) {
  static std::mutex creating;
  const std::string name(target);
  std::lock_guard<std::mutex> guard(creating);
  if (auto existing = spdlog::get(name)) return kept_for_good(std::move(existing));
  auto l = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  l->set_level(log_level_for(target, std::getenv("QUORVAN_LOG")));
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by code that does not take our lock: that one is the logger to use.
    if (auto existing = spdlog::get(name)) return kept_for_good(std::move(existing));
  }
  return kept_for_good(std::move(l));
}

}  // namespace quorvan::platform::system
