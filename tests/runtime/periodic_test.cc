#include "runtime/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tarnwick::runtime {
namespace {

using Clock = PeriodicTimer::Clock;
using std::chrono::milliseconds;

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
  std::jthread loop = startPeriodicLoop(std::chrono::hours(1), true, [&] {
    std::lock_guard lock(mu);
    ++cycles;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return cycles == 1; });
  }
  loop.request_stop();
  loop.join();
  EXPECT_EQ(cycles, 1) << "the next cycle is an hour away";
}

TEST(PeriodicLoopTest, DelayedLoopWaitsOneIntervalFirst) {
  std::atomic<int> cycles = 0;
  std::jthread loop = startPeriodicLoop(std::chrono::hours(1), false, [&] { ++cycles; });
  loop.request_stop();
  loop.join();
  EXPECT_EQ(cycles, 0);
}

TEST(PeriodicLoopTest, RepeatsOnItsInterval) {
  std::mutex mu;
  std::condition_variable cv;
  int cycles = 0;
  std::jthread loop = startPeriodicLoop(milliseconds(5), false, [&] {
    std::lock_guard lock(mu);
    ++cycles;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return cycles >= 3; });
}

}  // namespace
}  // namespace tarnwick::runtime
