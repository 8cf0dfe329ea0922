// The shell's plug-ins without a window: their tables, and their threads.
// The threads of the shell's plug-ins have an owner. The updater's checks and downloads once ran on
// detached threads that used the plug-in itself, so a check still waiting on a server when the
// plug-in went at exit used freed memory; now the plug-in stops its transfers and joins its threads
// before it goes, and the page's call is answered first.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "base/json/value.hpp"
#include "platform/shell/plugin_commands.hpp"
#include "platform/shell/plugin_handlers.hpp"
#include "platform/shell/shell.hpp"

namespace {

using namespace quorvan::platform::shell;
namespace json = quorvan::json;
using namespace std::chrono_literals;

// Only what a plug-in's start reads: the program's context.
class ContextOnly final : public App {
 public:
  ContextOnly() {
    ctx_.config.version = "0.1.5";
    ctx_.config.identifier = "com.dorn.quorvan.test";
  }
  int run() override { return 0; }
  const ApplicationContext& context() const override { return ctx_; }
  void post(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  void exit(int) override {}
  void restart() override {}
  void emit(std::string_view, const json::Value&) override {}
  void emit_to(std::string_view, std::string_view, const json::Value&) override {}
  void emit_json(std::string_view, std::string) override {}
  void emit_json_to(std::string_view, std::string_view, std::string) override {}
  quorvan::Result<void> set_menu_bar(std::vector<SubmenuSpec>, MenuHandler) override { return quorvan::ok(); }
  quorvan::Result<std::vector<std::shared_ptr<MenuItemHandle>>> build_tray(TraySpec) override {
    return std::vector<std::shared_ptr<MenuItemHandle>>{};
  }
  bool has_window(std::string_view) const override { return false; }
  std::vector<std::string> window_labels() const override { return {}; }
  quorvan::Result<void> create_window(const WindowSpec&) override { return quorvan::ok(); }
  quorvan::Result<void> show_window(std::string_view) override { return quorvan::ok(); }
  quorvan::Result<void> hide_window(std::string_view) override { return quorvan::ok(); }
  quorvan::Result<void> focus_window(std::string_view) override { return quorvan::ok(); }
  quorvan::Result<void> set_window_size_physical(std::string_view, std::uint32_t, std::uint32_t) override {
    return quorvan::ok();
  }
  quorvan::Result<void> center_window(std::string_view) override { return quorvan::ok(); }
  quorvan::Result<void> apply_editor_chrome(std::string_view) override { return quorvan::ok(); }
  quorvan::Result<MonitorInfo> key_monitor() const override { return quorvan::fail("none"); }
  std::vector<MonitorInfo> monitors() const override { return {}; }
  void activate() override {}
  void journal(std::string) override {}

 private:
  ApplicationContext ctx_;
};

// A release server that takes the connection and never says a word (no TLS handshake either).
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PlugInThreads, TheUpdaterAnswersStopsAndJoinsItsWorkBeforeItGoes) {
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(server.port()) + "/latest.json";
  ContextOnly app;
  auto plugin = updater_plugin();
  json::Value settings(
      json::Object{{"endpoints", json::Value(json::Array{json::Value(endpoint)})},
                   {"pubkey", json::Value("RWTdzA3BfHPiKeVw4ieWl99Ye8QJ3U1Lu7WTs/s09oWWBkpOB0C80hOj")}});
  ASSERT_TRUE(plugin->init(app, settings));

  std::promise<quorvan::Result<std::string>> answer;
  auto answered = answer.get_future();
  Invocation call;
  call.command = "plugin:updater|check";
  call.respond = [&answer](quorvan::Result<std::string> r) { answer.set_value(std::move(r)); };
  plugin->handle(app, "check", call, {});
  // The check waits on the silent server, on a thread of the plug-in's own.
  EXPECT_EQ(answered.wait_for(500ms), std::future_status::timeout);

  const auto before = std::chrono::steady_clock::now();
  plugin.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  // Answered before the plug-in was gone, with the reason.
  ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
  auto r = answered.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The transfer from " + endpoint + " was stopped: the program is ending");
}

// The plug-ins' tables: every command the served list (which the access check and the description
// use) names has its handler under the same plug-in's name, and a registered plug-in asked for a
// command no handler of its serves answers that it is not available, whatever the command is.
TEST(PlugInTables, EveryServedCommandHasItsHandlerAndNoOtherIsAvailable) {
  for (const auto& p : plugin_commands()) {
    for (std::string_view command : p.commands) {
      const bool handled =
          handler_of(kBuiltInTables, p.plugin, command) || handler_of(kPluginTables, p.plugin, command);
      EXPECT_TRUE(handled) << p.plugin << "|" << command;
    }
  }
  EXPECT_EQ(handler_of(kPluginTables, "fs", "read"), nullptr);
  EXPECT_EQ(handler_of(kBuiltInTables, "fs", "exists"), nullptr) << "the fs plug-in is a registered one";

  ContextOnly app;
  const struct {
    std::unique_ptr<Plugin> plugin;
    const char* command;
  } cases[] = {
      {fs_plugin(), "read"},                                       // granted once, never served
      {dialog_plugin(), "ask"},                                    // another plug-in's name
      {updater_plugin(), ""},         {process_plugin(), "Exit"},  // names are exact
      {opener_plugin(), "open_url "}, {shell_plugin(), "opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plugin->name()) + "|" + c.command);
    std::optional<quorvan::Result<std::string>> got;
    Invocation call;
    call.respond = [&got](quorvan::Result<std::string> r) { got = std::move(r); };
    c.plugin->handle(app, c.command, call, {});
    ASSERT_TRUE(got.has_value()) << "answered at once";
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), fmt::format("Command plugin:{}|{} is not available", c.plugin->name(), c.command));
  }
}

}  // namespace
