#pragma once
// Our webview application shell: one process, windows that each show a page of the embedded files,
// the page's named commands carried to one handler (or to a plug-in of the shell), events carried
// back, a menu bar, a tray and the plug-ins. The toolkit (GTK 3, WebKitGTK 4.1, X11) stays behind this
// header.
//
//   Builder b;
//   b.plugin(single_instance_plugin(on_second)).plugin(opener_plugin()) ... ;
//   b.invoke_handler(handler).setup(setup);
//   auto app = b.build(std::move(context));   // may end a second launch here (exit 0)
//   return (*app)->run();                     // creates the windows when ready, then calls setup
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "platform/shell/acl.hpp"
#include "platform/shell/context.hpp"
#include "platform/system/thread_group.hpp"

namespace quorvan::platform::shell {

class App;

// One named-command call from a page. The shell fills the origin; the page cannot.
struct Invocation {
  std::string command;
  json::Value args;                                 // the argument object (null: none given)
  std::optional<std::vector<std::uint8_t>> raw;     // a raw byte payload instead of an object
  std::string window_label;
  std::string webview_label;
  std::string url;
  bool local = true;                                // served from the application's own files
  // Answered exactly once: compact JSON text, or an error text (the page's rejection).
  std::function<void(Result<std::string>)> respond;
};

// The program's command handler: true when it took the call (and will answer it), false for a name it
// does not know (the shell then answers its not-found text).
using CommandHandler = std::function<bool(Invocation&)>;
using SetupFn = std::function<Result<void>(App&)>;
using SecondInstanceFn = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using MenuHandler = std::function<void(App&, std::string_view item_id)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called while the application is built, before any window exists. Failing ends the build.
  virtual Result<void> init(App&, const json::Value& /*settings*/) { return ok(); }
  // A call of "plugin:<name>|<command>" that the access check let through: runs the handler of the
  // plug-in's table (plugin_handlers.hpp) for the command, or answers "Command plugin:<name>|<command>
  // is not available" when none serves it.
  virtual void handle(App& app, std::string_view command, Invocation& call,
                      const std::vector<const CommandGrant*>& grants);
};

// The plug-ins the program registers (each reads its settings from the configuration).
std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceFn on_second_instance);
std::unique_ptr<Plugin> opener_plugin();
std::unique_ptr<Plugin> dialog_plugin();
std::unique_ptr<Plugin> fs_plugin();
std::unique_ptr<Plugin> shell_plugin();
std::unique_ptr<Plugin> global_shortcut_plugin();
std::unique_ptr<Plugin> updater_plugin();
std::unique_ptr<Plugin> process_plugin();

// ---- menus ----
enum class StandardItem {
  None, About, Services, Hide, HideOthers, ShowAll, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll,
  Minimize, Maximize, CloseWindow, Separator
};
struct AboutMetadata {
  std::string name, version, short_version;
};
struct MenuItemSpec {
  std::string id;      // delivered to the handler when chosen (own items only)
  std::string text;    // empty on a standard item: its own text
  bool enabled = true;
  std::string accelerator;  // "CmdOrCtrl+Shift+S"
  StandardItem standard = StandardItem::None;
  AboutMetadata about;      // About only
};
struct SubmenuSpec {
  std::string title;
  std::vector<MenuItemSpec> items;
};
inline MenuItemSpec separator() { return MenuItemSpec{.standard = StandardItem::Separator}; }

// A live item of a menu (the tray's): changes are carried out on the main thread; from another thread
// the call waits until they are made.
class MenuItemHandle {
 public:
  virtual ~MenuItemHandle() = default;
  virtual std::string id() const = 0;
  virtual Result<void> set_enabled(bool enabled) = 0;
  virtual Result<void> set_text(std::string text) = 0;
  virtual bool enabled() const = 0;
  virtual std::string text() const = 0;
};

struct TraySpec {
  std::string id = "main";
  Icon icon;
  std::vector<MenuItemSpec> items;
  bool menu_on_left_click = true;
  MenuHandler on_menu_event;
};

// ---- windows ----
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct MonitorInfo {
  Rect frame;        // logical pixels, global, top-left origin
  Rect work_area;    // the frame without panels and docks
  double scale = 1;
  std::string name;
  bool primary = false;
};

class App {
 public:
  virtual ~App() = default;

  // Runs the event loop on the calling thread until exit() is asked; answers the exit code.
  virtual int run() = 0;

  virtual const ApplicationContext& context() const = 0;

  // Any thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const json::Value& payload) = 0;
  // The same with the payload as one JSON text, delivered as written (its members in their order).
  virtual void emit_json(std::string_view event, std::string payload_json) = 0;
  virtual void emit_json_to(std::string_view label, std::string_view event, std::string payload_json) = 0;

  // Main thread only.
  virtual Result<void> set_menu_bar(std::vector<SubmenuSpec> menus, MenuHandler handler) = 0;
  virtual Result<std::vector<std::shared_ptr<MenuItemHandle>>> build_tray(TraySpec spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> set_window_size_physical(std::string_view label, std::uint32_t w, std::uint32_t h) = 0;
  virtual Result<void> center_window(std::string_view label) = 0;
  // The editor look: a resizable window whose content runs under a transparent title bar without a title.
  virtual Result<void> apply_editor_chrome(std::string_view label) = 0;
  // The monitor that holds the focused window of the application (else the primary one).
  virtual Result<MonitorInfo> key_monitor() const = 0;
  virtual std::vector<MonitorInfo> monitors() const = 0;
  // Brings the application to the front (the start-up notification is completed).
  virtual void activate() = 0;

  // A line of the start-up journal (kept for the test control channel).
  virtual void journal(std::string line) = 0;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin(std::unique_ptr<Plugin> p);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupFn fn);
  // Initialises the toolkit and the plug-ins. The single-instance plug-in ends a second launch here.
  Result<std::unique_ptr<App>> build(ApplicationContext context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  SetupFn setup_;
};

// ---- helpers the plug-ins share (implemented by the shell) ----
// Answers a call with a JSON value.
void answer(Invocation& call, const json::Value& v);
void answer_error(Invocation& call, std::string text);
// The answer of a call that reaches a thread owner which is stopping (the program is ending).
inline constexpr std::string_view kEndingText = "The program is ending; the command did not run";
// Runs fn on a thread of the shell's page calls (stopped and joined when the loop ends), then answers
// on the main thread.
void answer_async(App& app, Invocation& call, std::function<Result<json::Value>()> fn);
// The same on a thread of `owner` (a plug-in's own threads, joined before the plug-in goes); long work
// looks at owner.token().
void answer_async(system::ThreadGroup& owner, Invocation& call, std::function<Result<json::Value>()> fn);
// Delivers a payload to a callback id that a page registered (dialogs, shortcuts, channels).
void deliver_callback(App& app, std::string_view webview_label, std::uint64_t callback_id, const json::Value& payload);

}  // namespace quorvan::platform::shell

namespace quorvan::platform::shell {
// The opener's "open with the system's default application" for a path or an address.
Result<void> open_with_default_application(std::string_view target);
}  // namespace quorvan::platform::shell
