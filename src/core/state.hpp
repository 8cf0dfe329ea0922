#pragma once
// The application-state cells that start-up registers. Bodies take them as `state<RecorderState>()` /
// `state<InputTrackerState>()`.
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/app_handle.hpp"
#include "core/command_table.hpp"

namespace quorvan::core {

// The recording flag: on from the end of a successful start to the end of its stop. It keeps nothing
// of its own: it reads the take's phase, which the recording coordinator alone moves
// (native-media/pause/take_phase.hpp), so it never disagrees with the recording and two starts, or a
// start and a stop, cannot find it in a state the take is not in.
class RecorderState {
 public:
  bool is_recording() const;
};

// The input-tracking flag: set by a successful start of input tracking, cleared by its stop, read by
// the start to refuse a second one.
class InputTrackerState {
 public:
  bool is_tracking() const {
    std::lock_guard<std::mutex> g(lock_);
    return tracking_;
  }
  void set_tracking(bool tracking) {
    std::lock_guard<std::mutex> g(lock_);
    tracking_ = tracking;
  }

 private:
  mutable std::mutex lock_;
  bool tracking_ = false;
};

// Start-up's registrations, in order: RecorderState, InputTrackerState (both fresh), then the
// application handle. Registering any of them a second time is fatal. The shell's setup step adds its
// own (TrayRecordingItems) afterwards, before the first call.
void register_app_state(States& states, AppHandle handle);

// The application's resource folder for a program at `executable`: "share/quorvan" beside it, else
// "../share/quorvan" (an installed layout), else empty (the build tree: areas fall back to the source
// tree's resources/).
std::filesystem::path resource_dir_for(const std::filesystem::path& executable);
// The running program's own path (empty when the system cannot tell).
std::filesystem::path current_executable();

}  // namespace quorvan::core
