#include "util/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tarnwick {
namespace {

using Clock = RateLimiter::Clock;
using std::chrono::duration;
using std::chrono::milliseconds;

// A clock that moves only when a caller waits.
struct FakeTime {
  Clock::time_point t{};
  std::vector<Clock::duration> waits;
  bool advance = true;
  bool cancelWaits = false;

  RateLimiter limiter(int64_t rate) {
    return RateLimiter(
        rate, [this] { return t; },
        [this](const Context&, Clock::duration d) {
          waits.push_back(d);
          if (cancelWaits) return false;
          if (advance) t += d;
          return true;
        });
  }
};

double seconds(Clock::duration d) {
  return duration<double>(d).count();
}

TEST(RateLimiterTest, SustainedRateMatchesTheLimitWithoutBursts) {
  struct Case {
    int64_t rate;
    size_t chunk;
    int64_t total;
  } cases[] = {
      {20 << 20, 64 << 10, int64_t{1} << 30},    // 1 GiB at 20 MiB/s in curl-sized reads
      {20 << 20, 16 << 20, int64_t{256} << 20},  // part-sized requests are cut down
      {1000, 100, 100'000},                      // slower than one minimum burst a second
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    FakeTime ft;
    RateLimiter rl = ft.limiter(c.rate);
    Clock::time_point start = ft.t;
    int64_t sent = 0;
    size_t largest = 0;
    while (sent < c.total) {
      auto got = rl.acquire(Context::background(), c.chunk);
      ASSERT_TRUE(got.ok());
      largest = std::max(largest, *got);
      sent += static_cast<int64_t>(*got);
    }
    // The first bucketful goes at once, everything after it at the rate.
    double want =
        static_cast<double>(sent - static_cast<int64_t>(rl.burst())) / static_cast<double>(c.rate);
    EXPECT_NEAR(seconds(ft.t - start), want, want * 0.001);
    // No grant is larger than a fiftieth of a second's bytes (or the 1 KiB floor).
    EXPECT_EQ(largest, std::min(c.chunk, rl.burst()));
    EXPECT_LE(rl.burst(), std::max<size_t>(static_cast<size_t>(c.rate / 50), 1024));
  }
}

TEST(RateLimiterTest, CallersAtTheSameInstantAreServedInTurn) {
  FakeTime ft;
  ft.advance = false;                     // every caller asks at the same moment
  RateLimiter rl = ft.limiter(50 << 10);  // 50 KiB/s: bursts of 1 KiB, 20 ms each
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(rl.acquire(Context::background(), 1 << 20).ok());
  // The first takes the full bucket; each later one waits behind the bytes promised before.
  ASSERT_EQ(ft.waits.size(), 3u);
  for (size_t i = 0; i < ft.waits.size(); ++i) {
    EXPECT_NEAR(seconds(ft.waits[i]), 0.02 * static_cast<double>(i + 1), 1e-6) << i;
  }
}

TEST(RateLimiterTest, AnEndedContextGetsNothingAndCostsOthersNothing) {
  FakeTime ft;
  ft.advance = false;
  RateLimiter rl = ft.limiter(50 << 10);
  ASSERT_TRUE(rl.acquire(Context::background(), 1024).ok());  // the bucket is empty now

  ft.cancelWaits = true;
  auto cancelled = rl.acquire(Context::background(), 1024);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(isKind(cancelled.error(), kCancelled));

  ft.cancelWaits = false;
  ASSERT_TRUE(rl.acquire(Context::background(), 1024).ok());
  // This caller waits for its own 1 KiB only, not also for the abandoned one.
  EXPECT_NEAR(seconds(ft.waits.back()), 0.02, 1e-6);

  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  auto done = rl.acquire(ctx, 1024);
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(isKind(done.error(), kCancelled));
}

}  // namespace
}  // namespace tarnwick
