#pragma once
// Module loggers: one spdlog logger per target, writing to standard error, at the level QUORVAN_LOG
// gives that target. QUORVAN_LOG is a comma-separated list of directives, each "level" (every target)
// or "target=level" (that target only, winning over a bare level). Levels: trace, debug, info,
// warn/warning, err/error, critical, off. Errors only when unset, empty or unknown.
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace quorvan::platform::system {

// The level `directives` (QUORVAN_LOG's text; null for unset) gives `target`.
spdlog::level::level_enum log_level_for(std::string_view target, const char* directives);

// The logger registered under `target`, made (stderr sink, level from QUORVAN_LOG) and registered on
// first use. Looked up on every call, so that a logger registered later under the same name (by the
// application's logging set-up, or by a test) is the one returned.
std::shared_ptr<spdlog::logger> module_logger(std::string_view target);

}  // namespace quorvan::platform::system
