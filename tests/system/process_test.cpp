// The one child-process runner: what a child is given, how its outputs are taken, that it is always
// reaped. (The timed runs with pipes are also exercised through the core's ffmpeg runner.)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system/process.hpp"

namespace quorvan::platform::system {
namespace {

using namespace std::chrono_literals;

// True while `pid` still names a process: running, or ended and not reaped (a zombie).
bool not_reaped(pid_t pid) { return ::kill(pid, 0) == 0; }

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
    options.query_status = [&seen](pid_t pid, int* status, int flags) {
      seen = pid;
      return ::waitpid(pid, status, flags);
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
