#pragma once
// Opening a file or address with the desktop's default application (xdg-open). The program is
// started and not waited for; a detached thread reaps it, so no zombie stays behind.
#include <functional>
#include <optional>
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

// An opener started and watched: `failed` gives the reason once the program has ended with a failure
// (xdg-open ends with a non-zero status when nothing could open the address), nothing while it runs
// or after it ended well. The program is still reaped by a thread of its own.
struct OpenerWatch {
  std::function<std::optional<std::string>()> failed;
};
using WatchedOpener = std::function<Result<OpenerWatch>(const std::string& target)>;

Result<OpenerWatch> open_watched(const std::string& program, const std::string& target);
// xdg-open from PATH, watched.
WatchedOpener default_watched_opener();

}  // namespace quorvan::platform::system
