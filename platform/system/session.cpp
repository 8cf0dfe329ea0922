// The session's backend choice and each facility's pick.
#include "platform/system/session.hpp"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "platform/system/log.hpp"

namespace quorvan::platform::system {

namespace {

bool set(const char* v) { return v != nullptr && *v != '\0'; }

}  // namespace

SessionChoice choose_session_backend(const char* override_value, const char* wayland_display, const char* display,
                                     const char* session_type) {
  std::string ignored;
  if (set(override_value)) {
    const std::string_view v(override_value);
    if (v == "x11" || v == "wayland") return {std::string(v), "QUORVAN_CAPTURE_BACKEND=" + std::string(v)};
    ignored = "QUORVAN_CAPTURE_BACKEND has the unknown value \"" + std::string(v) + "\" (x11 or wayland); ";
  }
  if (set(wayland_display)) return {"wayland", ignored + "WAYLAND_DISPLAY is set"};
  if (set(session_type) && std::string_view(session_type) == "wayland") {
    return {"wayland", ignored + "XDG_SESSION_TYPE is wayland"};
  }
  if (set(display)) return {"x11", ignored + "DISPLAY is set"};
  return {"x11", ignored + "no session variable is set"};
}

const SessionChoice& session_backend() {
  static const SessionChoice choice = choose_session_backend(
      std::getenv("QUORVAN_CAPTURE_BACKEND"), std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"),
      std::getenv("XDG_SESSION_TYPE"));
  return choice;
}

std::size_t pick_backend(std::string_view facility, std::span<const std::string_view> names,
                         const SessionChoice& choice, bool log) {
  std::size_t index = 0;
  bool found = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == choice.backend) {
      index = i;
      found = true;
      break;
    }
  }
  if (log) {
    auto logger = module_logger("platform.backend");
    if (found) {
      logger->info("[Backend] {}: {} ({})", facility, names[index], choice.reason);
    } else {
      logger->warn("[Backend] {}: {} (no {} backend; the session asks for it: {})", facility, names[index],
                   choice.backend, choice.reason);
    }
  }
  return index;
}

}  // namespace quorvan::platform::system
