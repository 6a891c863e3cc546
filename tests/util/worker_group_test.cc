#include "util/worker_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tarnwick {
namespace {

TEST(WorkerGroupTest, RunsEveryTaskOnceAndNeverMoreThanTheLimitAtOnce) {
  struct Case {
    int64_t limit;
    size_t count;
    int64_t mostAtOnce;
  };
  const Case cases[] = {{4, 100, 4}, {1, 20, 1}, {0, 5, 1}, {-3, 5, 1}, {8, 3, 3}, {3, 0, 0}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<int64_t> running{0};
    std::atomic<int64_t> most{0};
    runBounded(c.limit, c.count, [&](size_t i) {
      int64_t now = ++running;
      int64_t seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      ++runs[i];
      --running;
    });
    for (size_t i = 0; i < c.count; ++i)
      EXPECT_EQ(runs[i].load(), 1) << "limit " << c.limit << ", task " << i;
    EXPECT_LE(most.load(), c.mostAtOnce) << "limit " << c.limit;
    EXPECT_EQ(running.load(), 0) << "every task returned before runBounded did";
  }
}

// The first `limit` tasks each wait for all of them to have started: they can only finish
// together when the group really runs that many at once. Each waits ten seconds at the
// most, so that a group that runs fewer fails the test instead of hanging it.
TEST(WorkerGroupTest, RunsUpToTheLimitAtOnce) {
  constexpr int64_t kLimit = 3;
  std::mutex mu;
  std::condition_variable cv;
  int64_t started = 0;   // guarded by mu
  bool together = true;  // guarded by mu
  std::atomic<int> done{0};
  runBounded(kLimit, 10, [&](size_t i) {
    if (i < static_cast<size_t>(kLimit)) {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == kLimit; })) {
        together = false;
      }
    }
    ++done;
  });
  EXPECT_TRUE(together) << "the first " << kLimit << " tasks did not run at once";
  EXPECT_EQ(done.load(), 10);
}

// Tasks report their own failures; a failed one leaves the others to run.
TEST(WorkerGroupTest, AFailingTaskStopsNoOther) {
  std::mutex mu;
  std::vector<size_t> failed;  // guarded by mu
  std::atomic<int> ran{0};
  runBounded(2, 9, [&](size_t i) {
    ++ran;
    if (i % 3 == 0) {
      std::lock_guard lock(mu);
      failed.push_back(i);
    }
  });
  EXPECT_EQ(ran.load(), 9);
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<size_t>{0, 3, 6}));
}

}  // namespace
}  // namespace tarnwick
