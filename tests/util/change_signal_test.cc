#include "util/change_signal.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnwick {
namespace {

using Clock = ChangeSignal::Clock;

TEST(ChangeSignalTest, AWaitEndsAtAChangeTheDeadlineOrAStop) {
  ChangeSignal signal;
  uint64_t seen = signal.generation();
  // A change made before the wait is seen at once.
  signal.notify();
  EXPECT_TRUE(signal.waitChange(seen, Clock::now() + std::chrono::hours(1), {}));
  seen = signal.generation();
  // Nothing changes: the deadline ends the wait.
  EXPECT_FALSE(signal.waitChange(seen, Clock::now(), {}));
  // A change from another thread wakes the waiter.
  std::jthread writer([&] { signal.notify(); });
  EXPECT_TRUE(signal.waitChange(seen, Clock::now() + std::chrono::hours(1), {}));
  writer.join();
  // So does a stop request.
  std::stop_source stop;
  seen = signal.generation();
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(signal.waitChange(seen, Clock::now() + std::chrono::hours(1), stop.get_token()));
}

}  // namespace
}  // namespace tarnwick
