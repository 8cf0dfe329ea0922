// The end signals in a child process of the test's own: the orderly end runs at the first SIGTERM,
// SIGINT or SIGHUP and ends the process with its code; a second SIGTERM or SIGINT, or the bound
// passing, ends it at once, killed by the signal; a SIGHUP beside the first SIGTERM (as a logout sends
// them, in either order) changes nothing.
#include "platform/system/end_signals.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sys = quorvan::platform::system;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kOrderlyCode = 7;

struct Sent {
  int signal_number;
  std::chrono::milliseconds after;  // after the one before (the first: after the handlers are in place)
};

struct Case {
  std::string name;
  std::vector<Sent> signals;
  std::chrono::milliseconds orderly;  // how long the orderly end takes before it ends the process
  std::chrono::milliseconds bound;
  std::optional<int> killed_by;                 // none: the orderly end's code
  std::chrono::milliseconds at_least, at_most;  // from the first signal to the process's end
};

struct Ended {
  bool exited = false;
  int code = -1;       // exit code, or the signal that ended it
  double seconds = 0;  // from the first signal
  bool ran_orderly = false;
};

// Runs the case in a child: it watches the signals, says so down a pipe, and its orderly end writes
// "o" down the same pipe, waits `orderly` and exits with kOrderlyCode.
Ended run(const Case& c) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const int out = p[1];
    auto watched = sys::watch_end_signals({.orderly_end =
                                               [out, orderly = c.orderly](int) {
                                                 (void)!::write(out, "o", 1);
                                                 std::this_thread::sleep_for(orderly);
                                                 ::_exit(kOrderlyCode);
                                               },
                                           .bound = c.bound});
    (void)!::write(out, watched ? "r" : "x", 1);
    for (;;) ::pause();
  }
  ::close(p[1]);
  Ended e;
  char ready = 0;
  pollfd pf{p[0], POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 10000), 1);
  EXPECT_EQ(::read(p[0], &ready, 1), 1);
  EXPECT_EQ(ready, 'r');
  Clock::time_point first{};
  for (std::size_t i = 0; i < c.signals.size(); ++i) {
    std::this_thread::sleep_for(c.signals[i].after);
    if (i == 0) first = Clock::now();
    ::kill(pid, c.signals[i].signal_number);
  }
  int status = 0;
  const auto limit = Clock::now() + 15s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the child did not end";
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  e.seconds = std::chrono::duration<double>(Clock::now() - first).count();
  e.exited = WIFEXITED(status);
  e.code = e.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  char o = 0;
  e.ran_orderly = ::read(p[0], &o, 1) == 1 && o == 'o';
  ::close(p[0]);
  return e;
}

TEST(EndSignals, TheFirstEndsInOrderASecondOrTheBoundEndsAtOnce) {
  const Case cases[] = {
      {"SIGTERM", {{SIGTERM, 0ms}}, 300ms, 2000ms, std::nullopt, 300ms, 1500ms},
      {"SIGINT", {{SIGINT, 0ms}}, 300ms, 2000ms, std::nullopt, 300ms, 1500ms},
      {"SIGHUP", {{SIGHUP, 0ms}}, 300ms, 2000ms, std::nullopt, 300ms, 1500ms},
      // logind's pair at a logout: SIGTERM, then SIGHUP right behind it.
      {"SIGTERM then SIGHUP", {{SIGTERM, 0ms}, {SIGHUP, 5ms}}, 300ms, 2000ms, std::nullopt, 300ms, 1500ms},
      // The same pair pending at once is taken lowest number first: SIGHUP, then SIGTERM.
      {"SIGHUP then SIGTERM", {{SIGHUP, 0ms}, {SIGTERM, 5ms}}, 300ms, 2000ms, std::nullopt, 300ms, 1500ms},
      {"SIGHUP, SIGTERM, then SIGTERM again", {{SIGHUP, 0ms}, {SIGTERM, 5ms}, {SIGTERM, 200ms}}, 5000ms, 2000ms, SIGTERM,
       200ms, 1000ms},
      {"SIGTERM twice", {{SIGTERM, 0ms}, {SIGTERM, 200ms}}, 5000ms, 2000ms, SIGTERM, 200ms, 1000ms},
      {"SIGINT then SIGTERM", {{SIGINT, 0ms}, {SIGTERM, 200ms}}, 5000ms, 2000ms, SIGTERM, 200ms, 1000ms},
      {"SIGTERM then SIGINT", {{SIGTERM, 0ms}, {SIGINT, 200ms}}, 5000ms, 2000ms, SIGINT, 200ms, 1000ms},
      // An orderly end that does not end in time is cut at the bound, by the first signal.
      {"the bound passes", {{SIGTERM, 0ms}}, 10000ms, 500ms, SIGTERM, 500ms, 1500ms},
      {"the bound passes after a SIGHUP", {{SIGHUP, 0ms}, {SIGHUP, 100ms}}, 10000ms, 500ms, SIGHUP, 500ms, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended e = run(c);
    EXPECT_TRUE(e.ran_orderly) << "the orderly end did not start";
    if (c.killed_by) {
      EXPECT_FALSE(e.exited) << "exited with " << e.code;
      EXPECT_EQ(e.code, *c.killed_by);
    } else {
      EXPECT_TRUE(e.exited) << "killed by " << e.code;
      EXPECT_EQ(e.code, kOrderlyCode);
    }
    EXPECT_GE(e.seconds, std::chrono::duration<double>(c.at_least).count() - 0.01);
    EXPECT_LE(e.seconds, std::chrono::duration<double>(c.at_most).count());
  }
}

TEST(EndSignals, TheBoundIsTwoSecondsUnlessTheEnvironmentGivesAnother) {
  const struct {
    const char* value;  // null: unset
    long ms;
  } cases[] = {{nullptr, 2000}, {"", 2000},      {"500", 500},  {"60000", 60000}, {"0", 2000},
               {"-5", 2000},    {"60001", 2000}, {"12x", 2000}, {"x", 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) ::setenv("QUORVAN_END_BOUND_MS", c.value, 1);
    else ::unsetenv("QUORVAN_END_BOUND_MS");
    EXPECT_EQ(sys::orderly_end_bound().count(), c.ms);
  }
  ::unsetenv("QUORVAN_END_BOUND_MS");
}

}  // namespace
