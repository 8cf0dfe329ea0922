// The CPU renderer's thread pool: every task index runs exactly once per run, runs follow each other
// without mixing, and the caller gets control back only when all of them have finished.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <vector>

#include "native-media/renderer/cpu_threads.hpp"

namespace quorvan::native_media::renderer {
namespace {

TEST(CpuThreadPool, EveryTaskOnceInEveryRun) {
  struct Case {
    unsigned threads;
    int tasks;
  };
  const Case cases[] = {{1, 0}, {1, 5}, {2, 1}, {2, 7}, {8, 3}, {8, 1000}, {16, 64}};
  for (const Case& c : cases) {
    MrThreadPool pool(c.threads);
    EXPECT_EQ(pool.threads(), c.threads);
    for (int run = 0; run < 200; ++run) {
      std::vector<std::atomic<int>> hits(std::size_t(c.tasks));
      pool.run(c.tasks, [&](int i) { hits[std::size_t(i)].fetch_add(1); });
      // Nothing may still be running: every count is final when run() returns.
      for (int i = 0; i < c.tasks; ++i)
        ASSERT_EQ(hits[std::size_t(i)].load(), 1) << c.threads << " threads, " << c.tasks << " tasks, run " << run;
    }
  }
}

TEST(CpuThreadPool, UsableProcessorsFollowTheAffinityMask) {
  const unsigned n = mr_usable_cpus();
  EXPECT_GE(n, 1u);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(n, unsigned(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace quorvan::native_media::renderer
