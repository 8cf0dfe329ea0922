#pragma once
// Environment changes a test makes, put back when it ends.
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

}  // namespace quorvan::testing
