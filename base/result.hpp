#pragma once
// Fallible results: the error is the system's own human-readable text.
#include <expected>
#include <string>

namespace quorvan {

template <class T>
using Result = std::expected<T, std::string>;

// Result<void> success value: `return ok();`
inline std::expected<void, std::string> ok() { return {}; }

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace quorvan
