#pragma once
// Environment changes a test makes, put back when it ends.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace quorvan::testing {

// Sets or unsets environment variables and puts every one back when it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// One variable set (or, for a null value, unset) for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) {
    if (value) env_.set(name, value);
    else env_.unset(name);
  }

 private:
  ScopedEnv env_;
};

// How many times longer than usual the programs of this run take: the sanitizer trees' runs set
// QUORVAN_TEST_TIME_SCALE (their programs, and the ones they start, run a few times slower), and a
// test that gives work a time limit gives it that many times as long. 1 when unset.
inline double time_scale() {
  const char* v = std::getenv("QUORVAN_TEST_TIME_SCALE");
  if (!v || !*v) return 1;
  char* end = nullptr;
  const double s = std::strtod(v, &end);
  return *end == '\0' && s >= 1 ? s : 1;
}

// A time limit stretched by time_scale().
template <class Rep, class Period>
std::chrono::microseconds scaled(std::chrono::duration<Rep, Period> limit) {
  return std::chrono::microseconds(static_cast<std::int64_t>(
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count()) * time_scale()));
}
inline std::uint64_t scaled_secs(std::uint64_t secs) {
  return static_cast<std::uint64_t>(static_cast<double>(secs) * time_scale() + 0.5);
}

}  // namespace quorvan::testing
