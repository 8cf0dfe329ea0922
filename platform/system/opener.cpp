#include "platform/system/opener.hpp"

#include "platform/system/process.hpp"

namespace quorvan::platform::system {

// Started and left to run; only its exit status is collected.
Result<void> open_with_program(const std::string& program, const std::string& target) {
  return spawn_detached({program, target});
}

Result<void> open_with_default_app(const std::string& target) { return open_with_program("xdg-open", target); }

Opener default_opener() { return [](const std::string& target) { return open_with_default_app(target); }; }

}  // namespace quorvan::platform::system
