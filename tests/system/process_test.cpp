// The one child-process runner: what a child is given, how its outputs are taken, that it is always
// reaped, and that none outlives the process that ran it. (The timed runs with pipes are also exercised through the core's ffmpeg runner.)
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system/process.hpp"
#include "platform/system/thread_group.hpp"

namespace quorvan::platform::system {
namespace {

using namespace std::chrono_literals;

// As the program does when it exits, this one ends its process groups once its tests are done: the
// watchers of the detached children the tests started are asked to stop and are joined.
class EndProcessGroups : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_TRUE(end_process_groups(std::chrono::steady_clock::now() + 5s)); }
};
[[maybe_unused]] const auto* const end_groups = ::testing::AddGlobalTestEnvironment(new EndProcessGroups);

// True while `pid` still names a process: running, or ended and not reaped (a zombie).
bool not_reaped(pid_t pid) { return ::kill(pid, 0) == 0; }

// True while `pid` runs (a zombie has ended: whoever adopted it reaps it in its own time).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Waits up to 10 s for `pid` to stop running.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 1000 && running(pid); ++i) std::this_thread::sleep_for(10ms);
  return !running(pid);
}

// The number in `file`, waiting up to 10 s for it to be written; -1 when it never is.
pid_t pid_in(const std::filesystem::path& file) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    pid_t pid = -1;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

std::filesystem::path fresh_file(const std::string& tag) {
  auto p = std::filesystem::temp_directory_path() / ("quorvan-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::remove(p);
  return p;
}

TEST(Process, InputOutputsAndStatusForEachCapture) {
  struct Case {
    const char* name;
    Capture capture;
    bool own_group;
  };
  for (const Case c : {Case{"pipes", Capture::Pipes, true}, Case{"files", Capture::Files, false},
                       Case{"files in a group", Capture::Files, true}}) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.input = std::string("line one\nline two\n", 18);
    options.capture = c.capture;
    options.own_group = c.own_group;
    options.limit = 20s;
    // Arguments are passed one by one: the quoted ones are never split or expanded.
    auto r = run({"sh", "-c", "cat; printf '%s|' \"$0\" \"$1\" >&2; exit 3", "a b", "$HOME*"}, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "line one\nline two\n");
    EXPECT_EQ(r->err, "a b|$HOME*|");
    EXPECT_FALSE(r->success);
    EXPECT_FALSE(r->timed_out);
    EXPECT_TRUE(WIFEXITED(r->wait_status) && WEXITSTATUS(r->wait_status) == 3);
  }
}

TEST(Process, WithoutInputTheChildReadsTheNullDevice) {
  auto r = run({"sh", "-c", "wc -c"}, {.limit = 20s});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.find_first_not_of(" \t"), r->out.find('0'));
  EXPECT_TRUE(r->success);
}

// A child that leaves a helper of its own holding the outputs (as a clipboard owner does): with files
// the run answers when the child ends, without waiting for the helper and without killing it.
TEST(Process, FilesDoNotWaitForWhatTheChildLeftRunning) {
  const auto marker = std::filesystem::temp_directory_path() / ("quorvan-process-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  const auto start = std::chrono::steady_clock::now();
  auto r = run({"sh", "-c", "echo started; (sleep 2; touch \"$0\") & exit 0", marker.string()},
               {.capture = Capture::Files, .own_group = false});
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(r->out, "started\n");
  // The helper was not killed: it finishes its work.
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}

TEST(Process, AChildPastItsLimitIsKilledAndReaped) {
  for (const Capture capture : {Capture::Pipes, Capture::Files}) {
    SCOPED_TRACE(capture == Capture::Pipes ? "pipes" : "files");
    pid_t seen = -1;
    RunOptions options;
    options.limit = 300ms;
    options.capture = capture;
    options.query_status = [&seen](pid_t pid, siginfo_t* info, int flags) {
      seen = pid;
      return ::waitid(P_PID, static_cast<id_t>(pid), info, flags);
    };
    auto r = run({"sh", "-c", "echo before; sleep 30"}, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->out, "before\n");
    ASSERT_GT(seen, 0);
    EXPECT_FALSE(not_reaped(seen));
  }
}

// A process that runs a child and is killed with SIGKILL while it waits takes the child with it,
// whichever way the outputs are taken.
TEST(Process, AChildOfARunDiesWithTheProcessThatRanIt) {
  for (const Capture capture : {Capture::Pipes, Capture::Files}) {
    SCOPED_TRACE(capture == Capture::Pipes ? "pipes" : "files");
    const auto pid_file = fresh_file("orphan");
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
      RunOptions options;
      options.capture = capture;
      options.limit = 120s;
      (void)run({"sh", "-c", "echo $$ > \"$0\"; exec sleep 60", pid_file.string()}, options);
      ::_exit(0);
    }
    const pid_t child = pid_in(pid_file);
    ::kill(middle, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ends_soon(child)) << "the child of the killed process runs on";
    if (running(child)) ::kill(child, SIGKILL);
    std::filesystem::remove(pid_file);
  }
}

// What a child left running in its own process group is ended with it, on every way out of the run:
// it ended by itself, it passed its limit, its state could not be read.
TEST(Process, WhatAChildLeavesInItsGroupEndsWithIt) {
  struct Case {
    const char* name;
    Capture capture;
    const char* script;  // $0: where the left process writes its pid
    std::optional<std::chrono::milliseconds> limit;
    bool unreadable;
  };
  const Case cases[] = {
      {"ended by itself, pipes", Capture::Pipes, "sleep 60 >/dev/null 2>&1 & echo $! > \"$0\"; exit 0", {}, false},
      {"ended by itself, files", Capture::Files, "sleep 60 >/dev/null 2>&1 & echo $! > \"$0\"; exit 0", {}, false},
      {"past its limit", Capture::Pipes, "sleep 60 >/dev/null 2>&1 & echo $! > \"$0\"; sleep 60", 1s, false},
      {"state unreadable", Capture::Pipes, "sleep 60 >/dev/null 2>&1 & echo $! > \"$0\"; sleep 60", 30s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pid_file = fresh_file("left");
    RunOptions options;
    options.capture = c.capture;
    options.own_group = true;
    options.limit = c.limit;
    if (c.unreadable) {
      options.query_status = [&pid_file](pid_t pid, siginfo_t* info, int flags) {
        if (pid_in(pid_file) <= 0) return ::waitid(P_PID, static_cast<id_t>(pid), info, flags);
        errno = EIO;
        return -1;
      };
    }
    const auto started = std::chrono::steady_clock::now();
    auto r = run({"sh", "-c", c.script, pid_file.string()}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(r.has_value(), !c.unreadable);
    const pid_t left = pid_in(pid_file);
    ASSERT_GT(left, 0);
    EXPECT_TRUE(ends_soon(left)) << "what the child left runs on";
    if (running(left)) ::kill(left, SIGKILL);
    std::filesystem::remove(pid_file);
  }
}

// A detached child is meant to stay (an opener's browser): it outlives the thread that started it.
TEST(Process, ADetachedChildOutlivesItsStarter) {
  const auto marker = fresh_file("stays");
  std::thread starter([&] { ASSERT_TRUE(spawn_detached({"sh", "-c", "sleep 1; touch \"$0\"", marker.string()})); });
  starter.join();
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}

TEST(Process, StartErrorsAreOperatingSystemErrors) {
  auto r = run({"/nonexistent/quorvan-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(spawn_detached({"/nonexistent/quorvan-no-such-program"}));
  EXPECT_FALSE(run({}));
}

TEST(Process, ADetachedChildIsReapedWhenItEnds) {
  const auto pid_file = std::filesystem::temp_directory_path() / ("quorvan-detached-" + std::to_string(::getpid()));
  std::filesystem::remove(pid_file);
  ASSERT_TRUE(spawn_detached({"sh", "-c", "echo $$ > \"$0\"", pid_file.string()}));
  pid_t pid = -1;
  for (int i = 0; i < 100 && pid <= 0; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(pid_file);
    in >> pid;
  }
  ASSERT_GT(pid, 0);
  bool reaped = false;
  for (int i = 0; i < 100 && !reaped; ++i) {
    reaped = !not_reaped(pid);
    if (!reaped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(reaped) << "the detached child stayed a zombie";
  std::filesystem::remove(pid_file);
}

}  // namespace
}  // namespace quorvan::platform::system
