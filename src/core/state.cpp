#include "core/state.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <typeinfo>

#include "native-media/pause/take_phase.hpp"

namespace quorvan::core {
namespace {

template <class S>
void register_once(States& states, std::shared_ptr<S> cell) {
  if (states.find<S>()) {
    std::fprintf(stderr, "application state %s registered twice\n", typeid(S).name());
    std::abort();
  }
  states.put(std::move(cell));
}

}  // namespace

bool RecorderState::is_recording() const {
  return native_media::pause::takes_place(native_media::pause::take_phase());
}

void register_app_state(States& states, AppHandle handle) {
  register_once(states, std::make_shared<RecorderState>());
  register_once(states, std::make_shared<InputTrackerState>());
  register_once(states, std::make_shared<AppHandle>(std::move(handle)));
}

std::filesystem::path resource_dir_for(const std::filesystem::path& executable) {
  if (executable.empty()) return {};
  const std::filesystem::path dir = executable.parent_path();
  for (const std::filesystem::path& candidate : {dir / "share" / "quorvan", dir.parent_path() / "share" / "quorvan"}) {
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return {};
}

std::filesystem::path current_executable() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : p;
}

}  // namespace quorvan::core
