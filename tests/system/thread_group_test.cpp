// Threads with an owner: groups that stop and join what they started, lanes whose callers wait with a
// time limit without leaving a thread behind, and the process's groups ended last made first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/thread_group.hpp"

namespace sys = quorvan::platform::system;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The threads of this process right now.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Something outside the process that answers only when the test says so (a server that is stuck).
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock g(lock);
    cv.wait(g, [this] { return open; });
  }
  void release() {
    std::lock_guard g(lock);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(ThreadGroup, StopAsksEveryThreadToStopAndJoinsThemAll) {
  std::atomic<int> ended{0};
  std::optional<sys::ThreadGroup> group(std::in_place, "test-stop");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group->start([&ended](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
  }
  EXPECT_EQ(group->running(), 4u);
  EXPECT_TRUE(group->stop());
  EXPECT_EQ(ended.load(), 4);  // joined: every one had ended when stop returned
  EXPECT_EQ(group->running(), 0u);
  // Nothing starts once it has stopped; the work is dropped, not run.
  bool ran = false;
  EXPECT_FALSE(group->start([&ran](std::stop_token) { ran = true; }));
  group.reset();
  EXPECT_FALSE(ran);
}

TEST(ThreadGroup, ADeadlineLeavesWhatDoesNotEndAndSaysSo) {
  Gate gate;
  sys::ThreadGroup group("test-deadline");
  ASSERT_TRUE(group.start([&gate](std::stop_token) { gate.wait(); }));  // does not look at its token
  const auto before = Clock::now();
  EXPECT_FALSE(group.stop(Clock::now() + 100ms));
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_EQ(group.running(), 1u);
  gate.release();
  EXPECT_TRUE(group.stop());  // and now it is joined
}

TEST(ThreadGroup, EndedThreadsAreJoinedAsNewOnesStart) {
  sys::ThreadGroup group("test-reap");
  const std::size_t before = thread_count();
  for (int i = 0; i < 200; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(group.start([&done](std::stop_token) { done = true; }));
    while (!done) std::this_thread::yield();
  }
  // The threads do not pile up: at most the last one stays, once those still on their way out after
  // their work (a busy machine leaves a few of them there for a moment) have ended.
  const auto deadline = Clock::now() + 5s;
  while (thread_count() > before + 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_LE(thread_count(), before + 1);
}

TEST(Lane, ACallThatNeverComesBackHoldsOneThreadHoweverOftenItIsAsked) {
  Gate gate;
  sys::Lane lane("test-lane");
  const std::size_t before = thread_count();
  std::atomic<int> calls{0};
  const auto stuck = [&] {
    ++calls;
    gate.wait();
    return 7;
  };
  // Polled like the page polls a listing: each caller gives up at its limit.
  for (int i = 0; i < 30; ++i) {
    const auto t0 = Clock::now();
    EXPECT_FALSE(lane.call<int>("list", stuck, 20ms));
    EXPECT_LT(Clock::now() - t0, 500ms);
  }
  EXPECT_EQ(thread_count(), before + 1);
  EXPECT_EQ(lane.backlog(), 2u);  // the stuck one and one waiting its turn, for all the callers
  EXPECT_EQ(calls.load(), 1);
  gate.release();
  // The one that waited its turn ran once for all of them; then the lane is free for the next.
  const auto deadline = Clock::now() + 5s;
  while (lane.backlog() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(lane.call<int>(
                "list", [] { return 8; }, 2s),
            8);
}

TEST(Lane, CallsRunInTheOrderAskedAndKeysDoNotShare) {
  sys::Lane lane("test-order");
  std::mutex lock;
  std::vector<std::string> order;
  Gate gate;
  std::thread first([&] {
    lane.call<int>(
        "a",
        [&] {
          gate.wait();
          std::lock_guard g(lock);
          order.push_back("a");
          return 1;
        },
        5s);
  });
  while (lane.backlog() == 0) std::this_thread::sleep_for(1ms);
  std::thread second([&] {
    EXPECT_EQ(lane.call<int>(
                  "b",
                  [&] {
                    std::lock_guard g(lock);
                    order.push_back("b");
                    return 2;
                  },
                  5s),
              2);
  });
  while (lane.backlog() < 2) std::this_thread::sleep_for(1ms);
  gate.release();
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

TEST(ProcessGroups, TheEndStopsThemLastMadeFirstAndRefusesNewWork) {
  std::mutex lock;
  std::vector<std::string> ended;
  for (const char* name : {"test-first", "test-second", "test-third"}) {
    ASSERT_TRUE(sys::process_group(name).start([&, name](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      std::lock_guard g(lock);
      ended.emplace_back(name);
    }));
  }
  EXPECT_EQ(&sys::process_group("test-second"), &sys::process_group("test-second"));
  sys::Lane lane("test-lane-ended");  // a lane is one of them
  EXPECT_EQ(lane.call<int>(
                "x", [] { return 1; }, 2s),
            1);
  EXPECT_TRUE(sys::end_process_groups(Clock::now() + 2s));
  EXPECT_EQ(ended, (std::vector<std::string>{"test-third", "test-second", "test-first"}));
  EXPECT_FALSE(sys::process_group("test-first").start([](std::stop_token) {}));
  // The ended lane answers at once that nothing came.
  const auto t0 = Clock::now();
  EXPECT_FALSE(lane.call<int>(
      "x", [] { return 1; }, 2s));
  EXPECT_LT(Clock::now() - t0, 500ms);
}
