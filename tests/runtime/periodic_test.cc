#include "runtime/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnwick::runtime {
namespace {

using Clock = PeriodicTimer::Clock;
using std::chrono::milliseconds;

// How long a test waits for cycles a loop should run at once or within a few milliseconds:
// a loop that does not run them fails the test instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(10);

TEST(PeriodicTimerTest, OverrunGivesOneImmediateFiringThenBackOnSchedule) {
  Clock::time_point t0{};
  PeriodicTimer timer(milliseconds(100), t0);
  EXPECT_EQ(timer.nextFiring(), t0 + milliseconds(100));
  // A cycle started at 100 ms lasts 3.5 intervals: the 200 ms firing is pending, the
  // 300 and 400 ms ones are dropped.
  timer.consume(t0 + milliseconds(100));
  EXPECT_EQ(timer.nextFiring(), t0 + milliseconds(200));
  timer.consume(t0 + milliseconds(450));
  EXPECT_EQ(timer.nextFiring(), t0 + milliseconds(500));
  // A quick cycle keeps the schedule.
  timer.consume(t0 + milliseconds(501));
  EXPECT_EQ(timer.nextFiring(), t0 + milliseconds(600));
}

TEST(PeriodicLoopTest, ImmediateLoopRunsAtOnceAndStops) {
  std::mutex mu;
  std::condition_variable cv;
  int cycles = 0;
  std::jthread loop =
      startPeriodicLoop(Context::background(), std::chrono::hours(1), true, [&](const Context&) {
        std::lock_guard lock(mu);
        ++cycles;
        cv.notify_all();
      });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return cycles == 1; }));
  }
  loop.request_stop();
  loop.join();
  EXPECT_EQ(cycles, 1) << "the next cycle is an hour away";
}

TEST(PeriodicLoopTest, DelayedLoopWaitsOneIntervalFirst) {
  std::atomic<int> cycles = 0;
  std::jthread loop = startPeriodicLoop(Context::background(), std::chrono::hours(1), false,
                                        [&](const Context&) { ++cycles; });
  loop.request_stop();
  loop.join();
  EXPECT_EQ(cycles, 0);
}

TEST(PeriodicLoopTest, RepeatsOnItsInterval) {
  std::mutex mu;
  std::condition_variable cv;
  int cycles = 0;
  std::jthread loop =
      startPeriodicLoop(Context::background(), milliseconds(5), false, [&](const Context&) {
        std::lock_guard lock(mu);
        ++cycles;
        cv.notify_all();
      });
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, kDeadline, [&] { return cycles >= 3; })) << cycles << " cycles";
}

// A loop that may rest sleeps through its firings until the index changes, its own
// writes included; a failed cycle keeps it on its interval.
TEST(PeriodicLoopTest, RestsUntilAChange) {
  auto changes = std::make_shared<ChangeSignal>();
  std::mutex mu;
  std::condition_variable cv;
  int cycles = 0;
  bool succeed = true;
  std::jthread loop = startPeriodicLoop(
      Context::background(), milliseconds(1),
      [&](const Context&) {
        std::lock_guard lock(mu);
        ++cycles;
        if (cycles == 2) changes->notify();  // the cycle wrote something
        cv.notify_all();
        return succeed;
      },
      RestUntilChanged{changes, std::chrono::hours(1)});
  auto waitCycles = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return cycles >= n; });
  };
  ASSERT_TRUE(waitCycles(1));
  // Resting: a hundred firings pass without a cycle.
  std::this_thread::sleep_for(milliseconds(100));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(cycles, 1);
  }
  // A change wakes it; the second cycle's own write brings a third, then it rests again.
  changes->notify();
  ASSERT_TRUE(waitCycles(3));
  std::this_thread::sleep_for(milliseconds(100));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(cycles, 3);
    succeed = false;
  }
  // Failing cycles do not rest.
  changes->notify();
  EXPECT_TRUE(waitCycles(10));
}

// Stopping a loop ends the context of the cycle in flight, so a cycle blocked in a wait on
// it returns at once; a context ended by its parent is seen the same way.
TEST(PeriodicLoopTest, StopEndsTheRunningCyclesContext) {
  for (bool resting : {false, true}) {
    SCOPED_TRACE(resting ? "loop that rests" : "plain loop");
    std::mutex mu;
    std::condition_variable cv;
    bool inCycle = false;
    std::optional<Error> why;
    auto cycle = [&](const Context& ctx) {
      {
        std::lock_guard lock(mu);
        inCycle = true;
        cv.notify_all();
      }
      ctx.sleepFor(kDeadline);  // a stop that misses the cycle fails the test, not hangs it
      std::lock_guard lock(mu);
      why = ctx.err();
      return true;
    };
    std::jthread loop = resting
                            ? startPeriodicLoop(Context::background(), milliseconds(1), cycle,
                                                RestUntilChanged{std::make_shared<ChangeSignal>()})
                            : startPeriodicLoop(Context::background(), milliseconds(1), false,
                                                [&](const Context& ctx) { cycle(ctx); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return inCycle; }));
    }
    loop.request_stop();
    loop.join();
    ASSERT_TRUE(why.has_value());
    EXPECT_TRUE(isKind(*why, kCancelled));
  }
}

TEST(PeriodicLoopTest, CyclesInheritTheLoopsContext) {
  auto [ctx, cancel] = Context::background().withTags({{"loop", std::string("test")}}).withCancel();
  cancel();
  std::optional<Error> why;
  Tags tags;
  std::mutex mu;
  std::condition_variable cv;
  std::jthread loop = startPeriodicLoop(ctx, std::chrono::hours(1), true, [&](const Context& c) {
    std::lock_guard lock(mu);
    why = c.err();
    tags = c.tags();
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return why.has_value(); }));
  EXPECT_TRUE(isKind(*why, kCancelled));
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].first, "loop");
}

}  // namespace
}  // namespace tarnwick::runtime
