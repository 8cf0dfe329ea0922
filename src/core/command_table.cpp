#include "core/command_table.hpp"

#include <cstdio>
#include <cstring>

#include "platform/system/page_access.hpp"

namespace quorvan::core {
namespace {

// Fixed-width pieces: the page polls some commands every few milliseconds, so a lookup compares whole
// words and never allocates.
inline bool same8(const char* a, const char* b) {
  std::uint64_t x;
  std::uint64_t y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  return x == y;
}

inline bool same16(const char* a, const char* b) {
  std::uint64_t x[2];
  std::uint64_t y[2];
  std::memcpy(x, a, 16);
  std::memcpy(y, b, 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// Both texts are n bytes long. The last piece overlaps the one before it instead of a byte-wise tail:
// every command name (9 to 29 bytes) takes exactly two comparisons.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      if (!same16(a + i, b + i)) return false;
    }
    return same16(a + n - 16, b + n - 16);
  }
  if (n >= 8) return same8(a, b) && same8(a + n - 8, b + n - 8);
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

namespace detail {
Result<void> reachable_by_page(const std::string& path) {
  if (!platform::system::page_access().scoped()) return {};
  auto checked = platform::system::page_access().check(path);
  if (!checked) return fail(std::move(checked.error()));
  return {};
}
}  // namespace detail

const CommandDef* CommandTable::find(std::string_view name) const {
  const std::size_t n = name.size();
  if (n == 0 || n > kMaxNameLength) return nullptr;
  for (const CommandDef& def : by_length_[n]) {
    if (same_bytes(def.name.data(), name.data(), n)) return &def;
  }
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(size_);
  for (const auto& bucket : by_length_) {
    for (const CommandDef& def : bucket) out.push_back(def.name);
  }
  return out;
}

CommandDef& CommandTable::insert(CommandDef def) {
  const std::size_t n = def.name.size();
  if (n == 0 || n > kMaxNameLength) {
    std::fprintf(stderr, "command name of %zu bytes cannot be registered\n", n);
    std::abort();
  }
  if (find(def.name)) {
    std::fprintf(stderr, "command %s registered twice\n", def.name.c_str());
    std::abort();
  }
  by_length_[n].push_back(std::move(def));
  order_.push_back(&by_length_[n].back());
  ++size_;
  return by_length_[n].back();
}

}  // namespace quorvan::core
