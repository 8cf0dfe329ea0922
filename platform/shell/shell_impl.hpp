#pragma once
// Inside the shell: the GTK/WebKit objects behind App. Only the shell's own sources include this.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <spdlog/spdlog.h>

#include "platform/shell/media_channel.hpp"
#include "platform/shell/shape.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/single_instance.hpp"

namespace quorvan::platform::shell {

std::shared_ptr<spdlog::logger> shell_log();

struct WindowImpl {
  std::string label;
  WindowSpec spec;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;       // the editor's title bar or the hidden menu bar, above the content
  GtkWidget* overlay = nullptr;   // the web view
  GtkWidget* content = nullptr;   // what carries the size request of a fixed-size window
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  GtkWidget* titlebar = nullptr;  // the editor chrome's title bar, while the editor look is on
  GtkWidget* menubar = nullptr;
  bool keep_above = false;
  bool ignore_cursor = false;
  bool loaded = false;
  int requested_width = 0, requested_height = 0;  // the last size asked for
  std::map<std::uint64_t, std::string> listeners;  // listener id -> event name
  GdkPixbuf* still = nullptr;  // the desktop beneath, painted under the page (see WindowSpec::desktop_still)
  // A see-through window without a still is kept to what its page paints (window_shape.cpp).
  bool shaped = false;
  std::optional<std::vector<ShapeRect>> page_shape;  // the page's last measure, in the web view's pixels
  std::vector<GdkWindow*> grips;                     // the editor look's resize edges and corners (window_ops.cpp)
  bool repaint_due = false;                          // an exposure asked the page for a frame (windows.cpp)
  WindowImpl() = default;
  WindowImpl(const WindowImpl&) = delete;
  WindowImpl& operator=(const WindowImpl&) = delete;
  ~WindowImpl() {
    if (still) g_object_unref(still);
  }
};

class AppImpl;

class Core {
 public:
  // The plug-ins built into the shell (window, webview, event, app, path, tray): the handler of their
  // tables (plugin_handlers.hpp) that serves the command, else "Command plugin:{}|{} is not available".
  static void handle(AppImpl& app, std::string_view plugin, std::string_view command, Invocation& call);
};

class AppImpl final : public App {
 public:
  AppImpl(ApplicationContext ctx, std::vector<std::unique_ptr<Plugin>> plugins, CommandHandler handler,
          SetupFn setup);
  ~AppImpl() override;

  Result<void> init();

  int run() override;
  const ApplicationContext& context() const override { return ctx_; }
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void exit(int code) override;
  void restart() override;
  void emit(std::string_view event, const json::Value& payload) override;
  void emit_to(std::string_view label, std::string_view event, const json::Value& payload) override;
  void emit_json(std::string_view event, std::string payload_json) override;
  void emit_json_to(std::string_view label, std::string_view event, std::string payload_json) override;
  Result<void> set_menu_bar(std::vector<SubmenuSpec> menus, MenuHandler handler) override;
  Result<std::vector<std::shared_ptr<MenuItemHandle>>> build_tray(TraySpec spec) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<void> create_window(const WindowSpec& spec) override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> set_window_size_physical(std::string_view label, std::uint32_t w, std::uint32_t h) override;
  Result<void> center_window(std::string_view label) override;
  Result<void> apply_editor_chrome(std::string_view label) override;
  // The editor look's moves and resizes: presses on its title bar and its edges (window_ops.cpp).
  void watch_chrome_presses(WindowImpl& w);
  // Takes the editor's title bar away again (the menu bar goes back out of sight).
  void remove_editor_chrome(WindowImpl& w);
  // The page's decorations switch, which in the editor look is our title bar.
  void set_decorations(WindowImpl& w, bool on);
  // The window's shape and input shape from its page's painted boxes, its title bar and whether it
  // lets the pointer through (window_shape.cpp).
  void apply_shape(WindowImpl& w);
  // Makes a see-through window follow its page's painted boxes.
  void follow_page_shape(WindowImpl& w);
  // Gives the main window the menu bar of the last set_menu_bar (hidden unless in the editor look).
  void attach_menu_bar(WindowImpl& main);
  Result<MonitorInfo> key_monitor() const override;
  std::vector<MonitorInfo> monitors() const override;
  void activate() override;
  void journal(std::string line) override;

  // ---- used by the shell's own parts ----
  WindowImpl* window(std::string_view label);
  const WindowImpl* window(std::string_view label) const;
  std::vector<WindowImpl*> windows();
  void destroy_window(std::string_view label);
  Plugin* plugin(std::string_view name);
  void run_script(WindowImpl& w, const std::string& script);
  void deliver(std::string_view webview_label, std::uint64_t callback_id, const json::Value& payload);
  std::uint64_t next_id() { return ++ids_; }
  std::vector<std::string> journal_lines();
  // The start-up journal notes when the first page call is answered.
  void note_answer() {
    if (!answered_.exchange(true)) journal("first answer");
  }
  bool is_ready() const { return ready_; }
  json::Value tray_model() const;
  void activate_tray_item(std::string_view id);
  void activate_menu_item(std::string_view id);
  void add_before_restart(std::function<void()> fn) { before_restart_.push_back(std::move(fn)); }
  Result<void> set_window_size_logical(WindowImpl& w, double width, double height);
  MonitorInfo monitor_of(const WindowImpl& w) const;

  // IPC entry (main thread).
  void on_message(WindowImpl& w, JSCValue* value, WebKitScriptMessageReply* reply);

  // The threads of the page calls answered off the main thread (answer_async, the file reads).
  system::ThreadGroup& call_threads() { return call_threads_; }

  // This process's private folder (made on first use): tray icon, media channel.
  Result<const PrivateFolder*> private_folder();

  // Tray internals (tray.cpp).
  struct TrayItem;
  struct Tray;

 private:
  static gboolean on_ready(gpointer self);
  void ready();
  void setup_web_context();
  void setup_media_channel();
  void dispatch(Invocation& call);

  ApplicationContext ctx_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  SetupFn setup_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  std::unique_ptr<PrivateFolder> private_;
  std::unique_ptr<PrivateFolder> media_folder_;  // only when private_ is too deep for a socket
  std::unique_ptr<MediaChannel> media_;
  std::map<std::string, std::unique_ptr<WindowImpl>, std::less<>> windows_;
  std::vector<std::string> order_;  // labels in creation order
  std::atomic<std::uint64_t> ids_{0};
  std::atomic<bool> answered_{false};
  int exit_code_ = 0;
  bool ready_ = false;
  std::mutex journal_lock_;
  std::vector<std::string> journal_;
  std::vector<std::function<void()>> before_restart_;
  // menus
  MenuHandler menu_handler_;
  std::vector<SubmenuSpec> menu_specs_;
  GtkAccelGroup* accel_ = nullptr;
  std::shared_ptr<Tray> tray_;
  std::vector<std::weak_ptr<WindowImpl>> unused_;
  // Last, so destroyed first: no call thread outlives the plug-ins or the windows it answers through.
  system::ThreadGroup call_threads_{"page-call"};

  friend class Core;
  friend struct MenuBuilder;
  friend class TestControl;
};

// Builds the menu bar widget of the main window (menu.cpp).
GtkWidget* build_menu_bar(AppImpl& app, const std::vector<SubmenuSpec>& menus, GtkAccelGroup* accel,
                          const MenuHandler& handler);
// Starts the test control channel when QUORVAN_TEST_CONTROL names a socket path (test_control.cpp).
void start_test_control(AppImpl& app);
// "CmdOrCtrl+Shift+S" -> GTK's "<Control><Shift>s".
std::string gtk_accelerator(std::string_view accel);

}  // namespace quorvan::platform::shell
