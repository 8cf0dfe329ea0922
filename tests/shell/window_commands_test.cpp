// The window and tray-item commands through the command table, with a host that stands in for the
// shell: a main thread of its own, windows that can be taken away, screens as a desktop gives them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/command_table.hpp"
#include "commands/window.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::commands::window;

// A main thread that runs what is posted to it, and a record of what was done there.
class FakeHost final : public WindowHost {
 public:
  FakeHost() : thread_([this] { loop(); }) {}
  ~FakeHost() override {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }
  Result<void> post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(lock_);
    if (refuse_posts) return fail("the event loop is gone");
    if (drop_posts) return ok();  // taken, then dropped unrun
    queue_.push_back(std::move(fn));
    wake_.notify_all();
    return ok();
  }
  bool has_window(std::string_view label) const override { return main_exists && label == "main"; }
  Result<void> show(std::string_view) override { return note("show"); }
  Result<void> focus(std::string_view) override { return note("focus"); }
  Result<void> hide(std::string_view) override { return note("hide"); }
  Result<void> set_size_physical(std::string_view, std::uint32_t w, std::uint32_t h) override {
    return note("size " + std::to_string(w) + "x" + std::to_string(h));
  }
  Result<void> center(std::string_view) override { return note("center"); }
  Result<void> editor_chrome(std::string_view) override { return note("chrome"); }
  Result<ScreenGeometry> key_screen() const override {
    if (!screen) return fail("no main screen");
    return *screen;
  }
  std::vector<std::string> done() {
    std::lock_guard<std::mutex> g(lock_);
    return done_;
  }

  bool main_exists = true;
  bool refuse_posts = false;
  bool drop_posts = false;
  bool fail_focus = false;
  std::optional<ScreenGeometry> screen;

 private:
  Result<void> note(std::string what) {
    if (!on_main_thread()) return fail("window operation off the main thread");
    if (what == "focus" && fail_focus) return fail("focus refused");
    std::lock_guard<std::mutex> g(lock_);
    done_.push_back(std::move(what));
    return ok();
  }
  void loop() {
    std::unique_lock<std::mutex> g(lock_);
    while (true) {
      wake_.wait(g, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty() && stop_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      fn();
      g.lock();
    }
  }
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> done_;
  bool stop_ = false;
  std::thread thread_;
};

class WindowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<FakeHost>();
    states_.put<WindowHost>(host_);
    tray_ = std::make_shared<TrayRecordingItems>();
    stop_ = std::make_shared<MemoryTrayItem>("Stop Recording");
    pause_ = std::make_shared<MemoryTrayItem>("Pause Recording");
    tray_->stop = stop_;
    tray_->pause = pause_;
    states_.put<TrayRecordingItems>(tray_);
    quorvan::commands::register_window_commands(table_);
  }
  // Runs a command the way a task of the runtime does: on a thread other than the main one.
  core::Answer call(const std::string& name, json::Value args = json::Value(json::Object{})) {
    const auto* def = table_.find(name);
    EXPECT_NE(def, nullptr) << name;
    if (!def) return fail("no such command");
    EXPECT_EQ(def->runs, core::Runs::Task) << name;
    core::Answer out = fail("not run");
    std::thread t([&] { out = def->invoke(core::Payload(args), states_); });
    t.join();
    return out;
  }
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<TrayRecordingItems> tray_;
  std::shared_ptr<MemoryTrayItem> stop_, pause_;
  core::States states_;
  core::CommandTable table_;
};

TEST_F(WindowCommands, MainWindowOperationsRunOnTheMainThreadInOrder) {
  EXPECT_EQ(call("show_window"), "null");
  EXPECT_EQ(call("hide_window"), "null");
  json::Object size;
  size["width"] = json::Value(560);
  size["height"] = json::Value(620);
  EXPECT_EQ(call("set_window_size", json::Value(size)), "null");
  EXPECT_EQ(call("apply_editor_window_chrome"), "null");
  EXPECT_EQ(call("apply_editor_window_chrome"), "null");
  EXPECT_EQ(host_->done(), (std::vector<std::string>{"show", "focus", "hide", "size 560x620", "center", "chrome", "chrome"}));
}

TEST_F(WindowCommands, WithoutTheMainWindow) {
  host_->main_exists = false;
  for (const char* name : {"show_window", "hide_window", "apply_editor_window_chrome"}) {
    auto r = call(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "Main window not found") << name;
  }
  json::Object size;
  size["width"] = json::Value(10);
  size["height"] = json::Value(10);
  EXPECT_EQ(call("set_window_size", json::Value(size)).error(), "Main window not found");
  // The tray commands and the screen query do not need it.
  host_->screen = ScreenGeometry{{0, 0, 1440, 900}, {0, 24, 1440, 806}, {0, 0, 1440, 900}};
  EXPECT_TRUE(call("get_visible_frame").has_value());
  EXPECT_EQ(call("recording_started"), "null");
  EXPECT_TRUE(host_->done().empty());
}

TEST_F(WindowCommands, AFailingStepEndsTheCommand) {
  host_->fail_focus = true;
  auto r = call("show_window");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "focus refused");
  EXPECT_EQ(host_->done(), std::vector<std::string>{"show"});  // shown, not focused: left as it is
}

TEST_F(WindowCommands, SizesAreWholeNumbers) {
  struct C {
    json::Value width;
    bool ok;
  };
  for (const auto& c : std::vector<C>{{json::Value(4294967295u), true},
                                      {json::Value(1.5), false},
                                      {json::Value(-1), false},
                                      {json::Value(4294967296ull), false},
                                      {json::Value("10"), false}}) {
    json::Object size;
    size["width"] = c.width;
    size["height"] = json::Value(10);
    auto r = call("set_window_size", json::Value(size));
    EXPECT_EQ(r.has_value(), c.ok) << json::write_compact(c.width);
    if (!c.ok) {
      EXPECT_TRUE(r.error().starts_with("invalid args `width` for command `set_window_size`")) << r.error();
    }
  }
}

TEST_F(WindowCommands, VisibleFrameMeasuresFromTheTopOfItsScreen) {
  struct C {
    ScreenGeometry screen;
    std::string answer;
  };
  const std::vector<C> cases = {
      // A 1440 x 900 screen with a 24 point bar at the top and a 70 point dock at the bottom.
      {{{0, 0, 1440, 900}, {0, 24, 1440, 806}, {0, 0, 1440, 900}}, R"({"x":0.0,"y":24.0,"width":1440.0,"height":806.0})"},
      // No panels at all.
      {{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}}, R"({"x":0.0,"y":0.0,"width":1920.0,"height":1080.0})"},
      // A second screen to the right, of another height: x stays global, y is taken against that
      // screen's own height.
      {{{1440, 0, 1280, 1024}, {1440, 0, 1280, 1024}, {0, 0, 1440, 900}},
       R"({"x":1440.0,"y":124.0,"width":1280.0,"height":1024.0})"},
  };
  for (const auto& c : cases) {
    host_->screen = c.screen;
    EXPECT_EQ(call("get_visible_frame"), c.answer);
  }
  host_->screen.reset();
  EXPECT_EQ(call("get_visible_frame").error(), "no main screen");
}

TEST_F(WindowCommands, HandOffFailures) {
  host_->refuse_posts = true;
  EXPECT_EQ(call("get_visible_frame").error(), "the event loop is gone");
  host_->refuse_posts = false;
  host_->drop_posts = true;
  EXPECT_EQ(call("get_visible_frame").error(), "receiving on a closed channel");
  EXPECT_EQ(call("apply_editor_window_chrome").error(), "receiving on a closed channel");
  // Off the main thread, the reader refuses.
  host_->screen = ScreenGeometry{};
  EXPECT_EQ(read_visible_frame(*host_).error(), "not on the main thread");
}

TEST_F(WindowCommands, TrayItemsFollowTheRecording) {
  struct Step {
    std::string command;
    json::Value args;
    bool stop_enabled, pause_enabled;
    std::string pause_text;
  };
  json::Object paused, resumed;
  paused["paused"] = json::Value(true);
  resumed["paused"] = json::Value(false);
  const std::vector<Step> steps = {
      {"recording_started", json::Value(json::Object{}), true, true, "Pause Recording"},
      {"pause_state_changed", json::Value(paused), true, true, "Resume Recording"},
      {"pause_state_changed", json::Value(resumed), true, true, "Pause Recording"},
      {"pause_state_changed", json::Value(paused), true, true, "Resume Recording"},
      {"recording_stopped", json::Value(json::Object{}), false, false, "Pause Recording"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(call(s.command, s.args), "null") << s.command;
    EXPECT_EQ(stop_->enabled(), s.stop_enabled) << s.command;
    EXPECT_EQ(pause_->enabled(), s.pause_enabled) << s.command;
    EXPECT_EQ(pause_->text(), s.pause_text) << s.command;
  }
  auto r = call("pause_state_changed");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("missing required key paused"), std::string::npos) << r.error();
}

TEST(HeadlessWindowState, AnswersWithoutWindows) {
  core::States states;
  register_headless_window_state(states);
  core::CommandTable table;
  quorvan::commands::register_window_commands(table);
  auto run = [&](const char* name) { return table.find(name)->invoke(core::Payload(json::Value(json::Object{})), states); };
  EXPECT_EQ(run("show_window").error(), "Main window not found");
  EXPECT_EQ(run("get_visible_frame").error(), "no main screen");
  EXPECT_EQ(run("recording_started"), "null");
}

}  // namespace
