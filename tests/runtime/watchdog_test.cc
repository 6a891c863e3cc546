// The watchdog: which loop counts as wedged, and the keep-alives that stop for good once
// one does.
#include "runtime/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace tarnwick::runtime {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using Clock = LoopMonitor::Clock;

// The times are passed in as offsets from t0, so hours of running are checked without waiting.
TEST(LoopMonitor, ALoopIsStalledOnlyInsideOneCycleLongerThanItsAllowance) {
  LoopMonitor monitor;
  auto gc = monitor.add("garbage collection", hours(1));
  auto import = monitor.add("recording import", hours(12));
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(monitor.stalled(t0 + hours(100))) << "idle loops are never stalled";

  gc->begin(t0);
  import->begin(t0);
  // Both cycles are open here, and each is held to its own allowance: 59 minutes is within the one
  // hour, 61 minutes is past it, while the import still has most of its 12 hours.
  EXPECT_FALSE(monitor.stalled(t0 + minutes(59)));
  auto stall = monitor.stalled(t0 + minutes(61));
  ASSERT_TRUE(stall);
  EXPECT_EQ(stall->loop, "garbage collection");
  EXPECT_EQ(stall->inCycle, minutes(61));

  gc->end();
  EXPECT_FALSE(monitor.stalled(t0 + hours(11))) << "the import's allowance is longer";
  stall = monitor.stalled(t0 + hours(13));
  ASSERT_TRUE(stall);
  EXPECT_EQ(stall->loop, "recording import");

  // A new cycle counts from its own beginning.
  import->end();
  import->begin(t0 + hours(13));
  // The import began again at 13 h, so at 14 h it has run for 1 h of 12; counted from t0 it would
  // be stalled.
  EXPECT_FALSE(monitor.stalled(t0 + hours(14)));
}

TEST(LoopMonitor, MonitoredCycleBracketsEveryWayOut) {
  LoopMonitor monitor;
  // With an allowance of zero, an open cycle is stalled as soon as time has passed, which lets
  // stalled() tell whether the wrapper has called begin and end.
  auto loop = monitor.add("recording submission", milliseconds(0));
  bool inside = false;
  auto cycle = monitoredCycle(loop, [&] {
    // Asking 1 ms ahead guarantees a positive elapsed time even if the clock has not ticked since
    // the cycle began.
    inside = monitor.stalled(Clock::now() + milliseconds(1)).has_value();
    return 7;
  });
  EXPECT_EQ(cycle(), 7);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(monitor.stalled(Clock::now() + hours(1)));

  auto throwing = monitoredCycle(loop, []() -> int { throw 1; });
  EXPECT_THROW(throwing(), int);
  // Had the exception skipped the end of the cycle, it would count as an hour long here.
  EXPECT_FALSE(monitor.stalled(Clock::now() + hours(1)));
}

TEST(Watchdog, KeepsAliveUntilALoopIsWedgedThenStopsForGood) {
  testing::LogCapture logs;
  auto monitor = std::make_shared<LoopMonitor>();
  auto loop = monitor->add("command monitoring", milliseconds(50));
  // Atomic because the watchdog thread increments it while the test thread polls it.
  std::atomic<int> keepAlives{0};
  std::jthread watchdog = startWatchdog(Context::background(), monitor,
                                        std::chrono::microseconds(5000), [&] { ++keepAlives; });
  ASSERT_TRUE(testing::eventually([&] { return keepAlives >= 5; }));

  loop->begin();  // and never ends
  ASSERT_TRUE(testing::eventually([&] {
    return !logs.startingWith("The command monitoring loop has been in one cycle for ").empty();
  }));
  // The task ends with that line: no keep-alive follows, even once the cycle ends.
  watchdog.join();
  // The join above returned with the cycle still open, so the task ended by itself and ending the
  // cycle now cannot revive it.
  loop->end();
  auto lines = logs.startingWith("The command monitoring loop has been in one cycle for ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["severity"], "ERROR");
  EXPECT_NE(lines[0]["message"].get<std::string>().find(
                "; no more watchdog keep-alives, the service manager restarts the agent"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwick::runtime
