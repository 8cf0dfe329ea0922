// The task runtime and the plain main loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/main_loop.hpp"
#include "core/task_runtime.hpp"

namespace quorvan::core {
namespace {

using namespace std::chrono_literals;

// A meeting point with a time limit: arrive() answers whether all `n` parties got there in time.
class Meeting {
 public:
  explicit Meeting(int n) : n_(n) {}
  bool arrive(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> g(lock_);
    ++arrived_;
    all_.notify_all();
    return all_.wait_for(g, limit, [&] { return arrived_ >= n_; });
  }

 private:
  const int n_;
  int arrived_ = 0;
  std::mutex lock_;
  std::condition_variable all_;
};

// A gate that tasks wait at until the test opens it (or the time limit passes).
class Gate {
 public:
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, limit, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> g(lock_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  bool open_ = false;
  std::mutex lock_;
  std::condition_variable cv_;
};

TEST(TaskRuntime, StartsNoWorkerBeforeItsFirstTask) {
  TaskRuntime rt;
  EXPECT_EQ(rt.worker_count(), 0u);
  EXPECT_FALSE(rt.on_worker_thread());
}

TEST(TaskRuntime, TasksRunBesideOneAnother) {
  // More tasks than this machine has cores, each of which ends only when all are running at once.
  const int n = static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 4;
  std::atomic<int> met{0};
  {
    Meeting meeting(n);
    TaskRuntime rt;
    for (int i = 0; i < n; ++i) {
      rt.spawn([&] {
        if (meeting.arrive()) ++met;
      });
    }
  }  // the destructor waits for every task
  EXPECT_EQ(met.load(), n);
}

TEST(TaskRuntime, BeyondTheCapTasksWaitForAFreeWorker) {
  Gate gate;
  std::atomic<int> done{0};
  std::atomic<bool> opened{false};
  std::atomic<bool> third_ran_while_held{false};
  {
    TaskRuntime rt(2);
    for (int i = 0; i < 2; ++i) {
      rt.spawn([&] {
        gate.wait();
        ++done;
      });
    }
    rt.spawn([&] {
      if (!opened.load()) third_ran_while_held = true;
      ++done;
    });
    EXPECT_EQ(rt.worker_count(), 2u);
    std::this_thread::sleep_for(20ms);  // room for a wrong third worker to run the task early
    opened = true;
    gate.open();
  }
  EXPECT_EQ(done.load(), 3);
  EXPECT_FALSE(third_ran_while_held.load());
}

TEST(TaskRuntime, EndingWaitsForQueuedTasksAndTheTasksTheySpawn) {
  std::atomic<int> ran{0};
  {
    TaskRuntime rt;
    for (int i = 0; i < 20; ++i) {
      rt.spawn([&] {
        std::this_thread::sleep_for(1ms);
        rt.spawn([&] { ++ran; });
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 40);
}

// The end of the process stops the runtime: what has not started is dropped (its call is answered by
// what it held going), what runs is asked to stop and joined, and nothing runs after.
TEST(TaskRuntime, StoppingDropsWhatWaitsAsksWhatRunsAndJoinsIt) {
  TaskRuntime rt(1);
  Gate started;
  std::atomic<bool> saw_stop{false};
  rt.spawn([&] {
    started.open();
    while (!rt.stop_token().stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
  });
  ASSERT_TRUE(started.wait());
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> dropped = held;
  std::atomic<bool> queued_ran{false};
  rt.spawn([&, held = std::move(held)] { queued_ran = true; });  // waits behind the one worker
  EXPECT_TRUE(rt.stop(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(saw_stop.load());
  EXPECT_FALSE(queued_ran.load());
  EXPECT_TRUE(dropped.expired());
  rt.spawn([&] { queued_ran = true; });
  EXPECT_EQ(rt.worker_count(), 0u);
  EXPECT_FALSE(queued_ran.load());
}

TEST(TaskRuntime, AStopThatCannotWaitForATaskSaysSo) {
  Gate release;
  Gate started;
  TaskRuntime rt;
  rt.spawn([&] {
    started.open();
    release.wait();  // does not look at the stop
  });
  ASSERT_TRUE(started.wait());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt.stop(std::chrono::steady_clock::now() + 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  release.open();  // the destructor joins it
}

TEST(TaskRuntime, AThrowingTaskLeavesTheRuntimeWorking) {
  std::atomic<bool> on_worker{false};
  {
    TaskRuntime rt(1);
    rt.spawn([] { throw std::runtime_error("task failed"); });
    rt.spawn([&] { on_worker = rt.on_worker_thread(); });
  }
  EXPECT_TRUE(on_worker.load());
}

TEST(LoopExecutor, RunsPostedClosuresOnItsThreadInPostingOrder) {
  LoopExecutor loop;
  EXPECT_TRUE(loop.on_main_thread());
  std::vector<int> order;
  std::atomic<bool> other_thread_is_main{true};
  std::thread poster([&] {
    other_thread_is_main = loop.on_main_thread();
    for (int i = 0; i < 100; ++i) {
      loop.post([&order, i] { order.push_back(i); });
    }
  });
  ASSERT_TRUE(loop.run_until([&] { return order.size() == 100; }, std::chrono::steady_clock::now() + 10s));
  poster.join();
  EXPECT_FALSE(other_thread_is_main.load());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(LoopExecutor, RunOnMainFromAnotherThreadWaitsForTheLoop) {
  LoopExecutor loop;
  std::atomic<bool> answered{false};
  std::thread task([&] {
    const bool ran_on_main = run_on_main<bool>(loop, [&] { return loop.on_main_thread(); });
    loop.post([&answered, ran_on_main] { answered = ran_on_main; });
  });
  const bool done = loop.run_until([&] { return answered.load(); }, std::chrono::steady_clock::now() + 10s);
  task.join();
  EXPECT_TRUE(done);
  // On the loop's own thread it runs at once.
  EXPECT_EQ(run_on_main<int>(loop, [] { return 7; }), 7);
}

TEST(LoopExecutor, DeadlinesAndPendingWork) {
  LoopExecutor loop;
  EXPECT_FALSE(loop.run_until([] { return false; }, std::chrono::steady_clock::now() + 20ms));
  int ran = 0;
  loop.post([&] { ++ran; });
  loop.post([&] {
    ++ran;
    loop.post([&] { ++ran; });  // posted while running: left for the next turn
  });
  EXPECT_EQ(loop.run_pending(), 2u);
  EXPECT_EQ(ran, 2);
  loop.post([] { throw std::runtime_error("closure failed"); });
  EXPECT_EQ(loop.run_pending(), 2u);
  EXPECT_EQ(ran, 3);
  loop.run_for(5ms);
  EXPECT_EQ(loop.run_pending(), 0u);
}

}  // namespace
}  // namespace quorvan::core
