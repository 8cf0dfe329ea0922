#pragma once
// Opening a file or address with the desktop's default application (xdg-open). The program is
// started and not waited for; a detached thread reaps it, so no zombie stays behind.
#include <functional>
#include <string>

#include "base/result.hpp"

namespace quorvan::platform::system {

// Gives nothing once the opener has started, or the start error "{message} (os error {})".
using Opener = std::function<Result<void>(const std::string& target)>;

// xdg-open from PATH.
Result<void> open_with_default_app(const std::string& target);
// The same with another program (tests use a script of their own).
Result<void> open_with_program(const std::string& program, const std::string& target);

Opener default_opener();

}  // namespace quorvan::platform::system
