#pragma once
// The command layer's logger (target "app"). Its level comes from QUORVAN_LOG (errors only when unset);
// the setup step may configure logging before, in which case the logger registered under "app" is used.
#include <memory>

#include <spdlog/spdlog.h>

namespace quorvan::core {

std::shared_ptr<spdlog::logger> log();

}  // namespace quorvan::core
