#pragma once
// How an operating-system error number reads in an error text.
#include <string>

namespace quorvan::platform::system {

// "{message} (os error {number})", the message being strerror's (safe on any thread).
std::string os_error(int errnum);

}  // namespace quorvan::platform::system
