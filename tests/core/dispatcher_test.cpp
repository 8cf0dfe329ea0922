// The dispatcher: main commands inline on the calling thread, task commands on the runtime, unknown
// names left to the caller, and every handled call answered exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/main_loop.hpp"
#include "core/state.hpp"

namespace quorvan::core {
namespace {

using namespace std::chrono_literals;

// Collects answers from any thread and lets the test wait for them, with a time limit.
class Answers {
 public:
  Responder responder(int id) {
    return [this, id](Answer a) {
      std::lock_guard<std::mutex> g(lock_);
      got_[id].push_back(std::move(a));
      thread_[id] = std::this_thread::get_id();
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t calls, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, limit, [&] { return got_.size() >= calls; });
  }
  std::vector<Answer> of(int id) {
    std::lock_guard<std::mutex> g(lock_);
    return got_[id];
  }
  std::thread::id thread_of(int id) {
    std::lock_guard<std::mutex> g(lock_);
    return thread_[id];
  }
  std::size_t count() {
    std::lock_guard<std::mutex> g(lock_);
    std::size_t n = 0;
    for (auto& [id, v] : got_) n += v.size();
    return n;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<int, std::vector<Answer>> got_;
  std::map<int, std::thread::id> thread_;
};

// Answers the thread its body ran on, as a text.
std::string thread_text(std::thread::id id) {
  std::ostringstream s;
  s << id;
  return s.str();
}

class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    register_app_state(states, AppHandle{nullptr, loop, {}});
    table.add("is_multi_track_recording", Runs::Main,
              []() -> Result<std::string> { return thread_text(std::this_thread::get_id()); });
    table.add("get_sources", Runs::Task,
              []() -> Result<std::string> { return thread_text(std::this_thread::get_id()); });
    table.add("set_recordings_dir", Runs::Main, [](std::string p) -> Result<std::string> { return p; },
              arg<std::string>("path"));
    table.add("delete_project", Runs::Task, [](std::string p) -> Result<std::string> { return p; },
              arg<std::string>("projectPath"));
    table.add("get_settings", Runs::Main, []() -> Result<void> { return fail("Failed to read settings"); });
    table.add("list_recent_projects", Runs::Task, []() -> Result<void> { return fail("Failed to list"); });
    table.add("get_cursors_dir", Runs::Main, []() -> Result<void> { throw std::runtime_error("boom"); });
    table.add("create_project", Runs::Task, []() -> Result<void> { throw std::runtime_error("bang"); });
    // A task that needs the main thread for a moment, as the window commands do.
    table.add("get_visible_frame", Runs::Task,
              [](AppHandle& app) -> Result<std::string> {
                return run_on_main<std::string>(*app.main, [] { return thread_text(std::this_thread::get_id()); });
              },
              state<AppHandle>());
  }

  CommandCall call(std::string name, json::Object args, int id) {
    return CommandCall{std::move(name), json::Value(std::move(args)), CallOrigin{"main", "app://localhost/"},
                       answers.responder(id)};
  }

  std::shared_ptr<LoopExecutor> loop = std::make_shared<LoopExecutor>();
  CommandTable table;
  States states;
  Answers answers;
  // Declared after what its tasks use, so that it is destroyed (waiting for them) first.
  std::unique_ptr<TaskRuntime> runtime = std::make_unique<TaskRuntime>();
  CommandDispatcher dispatcher{table, states, runtime.get()};
};

TEST_F(Dispatcher, MainCommandsAnswerOnTheCallingThreadBeforeReturning) {
  CommandCall c = call("is_multi_track_recording", {}, 1);
  EXPECT_TRUE(dispatcher.dispatch(c));
  // Answered already, here.
  ASSERT_EQ(answers.of(1).size(), 1u);
  const std::string here = thread_text(std::this_thread::get_id());
  EXPECT_EQ(answers.of(1)[0], Answer("\"" + here + "\""));
  EXPECT_EQ(answers.thread_of(1), std::this_thread::get_id());
  EXPECT_EQ(runtime->worker_count(), 0u);  // the runtime is not needed for main commands
}

TEST_F(Dispatcher, TaskCommandsAnswerFromAWorker) {
  CommandCall c = call("get_sources", {}, 1);
  EXPECT_TRUE(dispatcher.dispatch(c));
  ASSERT_TRUE(answers.wait_for(1));
  ASSERT_EQ(answers.of(1).size(), 1u);
  const std::string here = thread_text(std::this_thread::get_id());
  ASSERT_TRUE(answers.of(1)[0]);
  EXPECT_NE(*answers.of(1)[0], "\"" + here + "\"");
  EXPECT_NE(answers.thread_of(1), std::this_thread::get_id());
  EXPECT_GE(runtime->worker_count(), 1u);
}

TEST_F(Dispatcher, TasksHandOffToTheMainThreadWhileItServes) {
  // The answer is handed to the main thread, as a transport does, and the main thread turns its loop
  // until it is in; meanwhile the task's own closure runs here.
  std::optional<Answer> answer;
  CommandCall c{"get_visible_frame", json::Value(json::Object{}), {},
                [&](Answer a) { loop->post([&answer, a] { answer = a; }); }};
  ASSERT_TRUE(dispatcher.dispatch(c));
  ASSERT_TRUE(loop->run_until([&] { return answer.has_value(); }, std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(*answer, Answer("\"" + thread_text(std::this_thread::get_id()) + "\""));
}

TEST_F(Dispatcher, UnknownNamesAreLeftToTheCaller) {
  for (const char* name : {"get_source", "get_sources ", "Get_sources", "no_such_command", ""}) {
    CommandCall c = call(name, {}, 9);
    EXPECT_FALSE(dispatcher.dispatch(c)) << name;
    // The call is untouched: its responder is still there for the caller's own answer.
    EXPECT_TRUE(static_cast<bool>(c.respond));
    EXPECT_EQ(c.name, name);
  }
  EXPECT_EQ(answers.count(), 0u);
  dispatcher.handle(call("no_such_command", {}, 10));
  ASSERT_EQ(answers.of(10).size(), 1u);
  EXPECT_EQ(answers.of(10)[0], Answer(fail("Command no_such_command not found")));
}

TEST_F(Dispatcher, EveryCallIsAnsweredExactlyOnce) {
  struct Case {
    const char* name;
    json::Object args;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"set_recordings_dir", {{"path", "/r"}}, "\"/r\""},
      {"set_recordings_dir", {},
       fail("invalid args `path` for command `set_recordings_dir`: command set_recordings_dir missing required key "
            "path")},
      {"delete_project", {{"projectPath", "/p"}}, "\"/p\""},
      {"delete_project", {{"projectPath", 1}},
       fail("invalid args `projectPath` for command `delete_project`: invalid type: integer `1`, expected a string")},
      {"get_settings", {}, fail("Failed to read settings")},
      {"list_recent_projects", {}, fail("Failed to list")},
      {"get_cursors_dir", {}, fail("command get_cursors_dir failed: boom")},
      {"create_project", {}, fail("command create_project failed: bang")},
      {"no_such_command", {}, fail("Command no_such_command not found")},
  };
  // Many rounds, so that tasks overlap one another and the main commands.
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      dispatcher.handle(call(cases[i].name, cases[i].args, round * 100 + static_cast<int>(i)));
    }
  }
  const std::size_t total = kRounds * cases.size();
  ASSERT_TRUE(answers.wait_for(total));
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto got = answers.of(round * 100 + static_cast<int>(i));
      ASSERT_EQ(got.size(), 1u) << cases[i].name;
      EXPECT_EQ(got[0], cases[i].expected) << cases[i].name;
    }
  }
  // Nothing answers late, twice: once every task has ended, the count is still the same.
  runtime.reset();
  EXPECT_EQ(answers.count(), total);
}

TEST(DispatcherRuntime, TheSharedRuntimeServesWhenNoneIsGiven) {
  CommandTable table;
  table.add("get_sources", Runs::Task,
            []() -> Result<bool> { return TaskRuntime::shared().on_worker_thread(); });
  States states;
  std::promise<Answer> answer;
  CommandDispatcher d(table, states);
  d.handle(CommandCall{"get_sources", json::Value(json::Object{}), {}, [&](Answer a) { answer.set_value(a); }});
  auto fut = answer.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), Answer("true"));
}

TEST(CallArgs, TextsAsTheTransportsReadThem) {
  EXPECT_EQ(parse_call_args(""), Result<json::Value>(json::Value(json::Object{})));
  EXPECT_EQ(parse_call_args("  \n"), Result<json::Value>(json::Value(json::Object{})));
  EXPECT_EQ(parse_call_args(R"({"path":"/a"})"), Result<json::Value>(json::Value(json::Object{{"path", "/a"}})));
  // The parser's own texts, with their position.
  auto eof = parse_call_args("{\"path\":");
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().starts_with("EOF while parsing a value at line 1 column ")) << eof.error();
  auto trailing = parse_call_args("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().starts_with("trailing characters at line 1 column ")) << trailing.error();
  // A member given twice, at any depth, is refused as the records refuse it; a key again in another
  // object is no repeat.
  const std::pair<const char*, const char*> repeated[] = {
      {R"({"width":1,"width":2})", "duplicate field `width` at line 1 column 19"},
      {R"({"bounds":{"x":0,"x":0}})", "duplicate field `x` at line 1 column 21"},
      {R"({"clips":[{"id":1},{"id":2,"id":3}]})", "duplicate field `id` at line 1 column 32"},
  };
  for (const auto& [text, error] : repeated) {
    auto r = parse_call_args(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_TRUE(parse_call_args(R"({"a":{"id":1},"b":{"id":1},"id":[{"id":2}]})"));
}

}  // namespace
}  // namespace quorvan::core
