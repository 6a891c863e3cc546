// A byte-rate limit shared by every task that sends data: a token bucket whose depth is
// a fiftieth of a second's worth of bytes, so that the permitted rate is spread evenly
// over time instead of being spent in bursts. Callers take at most that depth at a time
// and are served in the order they asked (a waiting caller's bytes are reserved, so a
// later one waits behind it). Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "util/context.h"
#include "util/result.h"

namespace tarnwick {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // The time source and the wait: tests inject both. The wait returns false when the
  // context ended first.
  using NowFunc = std::function<Clock::time_point()>;
  using WaitFunc = std::function<bool(const Context&, Clock::duration)>;

  // bytesPerSecond must be positive.
  explicit RateLimiter(int64_t bytesPerSecond, NowFunc now = nullptr, WaitFunc wait = nullptr);

  int64_t bytesPerSecond() const { return rate_; }
  // The most bytes one call grants.
  size_t burst() const { return burst_; }

  // Waits until up to `want` bytes (at least 1, at most burst()) may be sent and returns
  // how many. Fails only when the context ends while waiting.
  Result<size_t> acquire(const Context& ctx, size_t want);

 private:
  int64_t rate_;
  size_t burst_;
  NowFunc now_;
  WaitFunc wait_;
  std::mutex mu_;
  double tokens_;  // may go negative: bytes promised to callers still waiting
  Clock::time_point last_;
};

// The bound on the agent's upload bytes, shared by every path a recording leaves by: set
// once at start-up, before the first upload; every sender of upload bytes asks it.
// 0 (the default) or less means no bound.
void setUploadRateLimit(int64_t bytesPerSecond);
// The shared limiter, or nullptr when uploads are not bounded.
RateLimiter* uploadRateLimiter();

}  // namespace tarnwick
