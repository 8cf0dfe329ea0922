#pragma once
// The window and tray-item commands: show, hide and size the main window, read the usable screen area,
// give the main window the editor look, and keep the tray's recording items in step with the
// recording. They run as tasks; the window work is carried out on the main thread through the host
// that the shell provides (WindowHost), and the tasks wait for it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <string>
#include <string_view>

#include "core/command_table.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::commands::window {

inline constexpr std::string_view kMainWindow = "main";

// The menu bar's and the tray's items, sent to every window without a payload; the page decides what
// follows. A take that stops by itself (a lost stream, a full disk) sends the tray's stop as well.
inline constexpr core::Event<> kMenuNewRecording{"menu-new-recording"};
inline constexpr core::Event<> kMenuOpenProject{"menu-open-project"};
inline constexpr core::Event<> kMenuSaveProject{"menu-save-project"};
inline constexpr core::Event<> kMenuExportVideo{"menu-export-video"};
inline constexpr core::Event<> kMenuStopRecording{"menu-stop-recording"};
inline constexpr core::Event<> kMenuTogglePauseRecording{"menu-toggle-pause-recording"};

struct VisibleFrame {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// A screen as the desktop describes it: global coordinates with the origin at the top-left corner of
// the root window and y downward, in logical pixels.
struct ScreenGeometry {
  Rect frame;          // the whole screen
  Rect visible;        // without panels and docks
  Rect primary_frame;  // the primary screen's whole frame (the reference of the other system)
};

// What the commands need of the running shell. Window operations and reading the screens happen on the
// main thread only; post() hands a closure there.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool on_main_thread() const = 0;
  // Queues fn for the main thread; an error when the main thread cannot take work any more. A closure
  // that is dropped without running is destroyed, never run.
  virtual Result<void> post(std::function<void()> fn) = 0;
  // Main thread only, from here on.
  virtual bool has_window(std::string_view label) const = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<void> set_size_physical(std::string_view label, std::uint32_t width, std::uint32_t height) = 0;
  virtual Result<void> center(std::string_view label) = 0;
  virtual Result<void> editor_chrome(std::string_view label) = 0;
  // The screen that holds the window with the keyboard focus (else the primary one); none without screens.
  virtual Result<ScreenGeometry> key_screen() const = 0;
};

// One item of the tray menu as the shell keeps it; a change is made on the main thread and the call
// returns once it is made.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual Result<void> set_enabled(bool enabled) = 0;
  virtual Result<void> set_text(std::string text) = 0;
};

// Application state: the tray's stop item ("stop_recording") and pause item ("pause_resume_recording").
struct TrayRecordingItems {
  std::shared_ptr<TrayItem> stop;
  std::shared_ptr<TrayItem> pause;
};

inline constexpr const char* kPauseText = "Pause Recording";
inline constexpr const char* kResumeText = "Resume Recording";

// The usable area of the key window's screen: x, width and height of the visible frame, y measured from
// the top of that screen (its height minus the visible frame's top in the bottom-left-origin system
// whose origin is the primary screen's bottom-left corner). Main thread only.
Result<VisibleFrame> read_visible_frame(const WindowHost& host);
Result<void> configure_editor_chrome(WindowHost& host);

// The command bodies.
Result<void> hide_window(WindowHost& host);
Result<void> show_window(WindowHost& host);
Result<void> set_window_size(std::uint32_t width, std::uint32_t height, WindowHost& host);
Result<VisibleFrame> get_visible_frame(WindowHost& host);
Result<void> apply_editor_window_chrome(WindowHost& host);
Result<void> recording_started(TrayRecordingItems& items);
Result<void> recording_stopped(TrayRecordingItems& items);
Result<void> pause_state_changed(bool paused, TrayRecordingItems& items);

// For programs without windows (tools/quorvan-invoke, tests): a host with no window and no screen,
// whose main thread is the calling thread, and tray items that only remember their state.
std::shared_ptr<WindowHost> headless_window_host();
class MemoryTrayItem final : public TrayItem {
 public:
  explicit MemoryTrayItem(std::string text, bool enabled = false) : text_(std::move(text)), enabled_(enabled) {}
  Result<void> set_enabled(bool enabled) override;
  Result<void> set_text(std::string text) override;
  bool enabled() const;
  std::string text() const;

 private:
  mutable std::mutex lock_;
  std::string text_;
  bool enabled_;
};
std::shared_ptr<TrayRecordingItems> headless_tray_items();
// Registers both (for a program that has no shell).
void register_headless_window_state(core::States& states);

}  // namespace quorvan::commands::window

template <>
struct quorvan::json::Record<quorvan::commands::window::VisibleFrame> {
  using T = quorvan::commands::window::VisibleFrame;
  static constexpr std::string_view name = "VisibleFrame";
  static constexpr auto fields = std::tuple{
      required("x", &T::x),
      required("y", &T::y),
      required("width", &T::width),
      required("height", &T::height),
  };
};

namespace quorvan::commands {
void register_window_commands(core::CommandTable& table);
}  // namespace quorvan::commands
