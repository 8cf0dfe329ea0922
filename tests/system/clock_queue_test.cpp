// The host clock, the manual clock for tests, serial queues and semaphores.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system/clock.hpp"
#include "platform/system/serial_queue.hpp"

namespace sys = quorvan::platform::system;
using namespace std::chrono_literals;

TEST(HostClock, IsMonotonicNanosecondsUnlessATestInstallsAnother) {
  const std::int64_t a = sys::host_time_ns();
  const std::int64_t b = sys::host_time_ns();
  EXPECT_GT(a, 0);
  EXPECT_GE(b, a);
  {
    sys::ManualClock manual(42);
    sys::ScopedClock use(manual);
    EXPECT_EQ(sys::host_time_ns(), 42);
    manual.advance_seconds(1.5);
    EXPECT_EQ(sys::host_time_ns(), 1'500'000'042);
    EXPECT_DOUBLE_EQ(sys::media_time_seconds(), 1.500000042);
    manual.set_ns(7);
    EXPECT_EQ(sys::host_clock().now_ns(), 7);
    {
      sys::ManualClock inner(1000);
      sys::ScopedClock nested(inner);
      EXPECT_EQ(sys::host_time_ns(), 1000);
    }
    EXPECT_EQ(sys::host_time_ns(), 7);
  }
  EXPECT_GE(sys::host_time_ns(), b);
}

TEST(SerialQueue, RunsBlocksOneAtATimeInOrderOnItsOwnThread) {
  sys::SerialQueue queue("com.quorvan.test-order");
  EXPECT_EQ(queue.label(), "com.quorvan.test-order");
  std::vector<int> order;
  std::atomic<int> running{0}, overlap{0};
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      if (running.fetch_add(1) != 0) overlap.fetch_add(1);
      EXPECT_TRUE(queue.is_current());
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  queue.sync([] {});
  EXPECT_EQ(overlap.load(), 0);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(queue.is_current());
  EXPECT_EQ(queue.pending(), 0u);
}

TEST(SerialQueue, SyncFromTheQueueItselfRunsAtOnce) {
  sys::SerialQueue queue("com.quorvan.test-reentry");
  bool inner = false;
  queue.sync([&] { queue.sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(SerialQueue, DestructionRunsWhatIsStillQueued) {
  std::atomic<int> ran{0};
  {
    sys::SerialQueue queue("com.quorvan.test-drain");
    queue.async([] { std::this_thread::sleep_for(50ms); });
    for (int i = 0; i < 10; ++i) queue.async([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueue, NamedQueuesAreMadeOnceAndKept) {
  auto& a = sys::named_queue("com.quorvan.test-named");
  auto& b = sys::named_queue("com.quorvan.test-named");
  auto& c = sys::named_queue("com.quorvan.test-other");
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
  EXPECT_EQ(a.label(), "com.quorvan.test-named");
}

TEST(Semaphore, TimedWaitsEndAndALateSignalTouchesOnlyItsOwnReference) {
  sys::SerialQueue queue("com.quorvan.test-late");
  std::atomic<bool> signalled{false};
  {
    auto sem = sys::Semaphore::make();
    EXPECT_FALSE(sem->wait_for(20ms));
    // The completion arrives after its waiter gave up and left this scope.
    queue.async([sem, &signalled] {
      std::this_thread::sleep_for(100ms);
      sem->signal();
      signalled = true;
    });
    EXPECT_FALSE(sem->wait_for(10ms));
  }
  queue.sync([] {});
  EXPECT_TRUE(signalled.load());
  auto counted = sys::Semaphore::make(2);
  EXPECT_TRUE(counted->wait_for(0ms));
  EXPECT_TRUE(counted->wait_for(0ms));
  EXPECT_FALSE(counted->wait_for(0ms));
  counted->signal();
  counted->wait();
}
