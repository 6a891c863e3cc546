/*
 * Paces senders with a token bucket in which one token is one byte. acquire refills by elapsed
 * time, takes its tokens at once even into debt, and then waits until the debt is earned back. A
 * process-wide pointer publishes the current upload limiter, and null means that no limit is set.
 */
#include "util/rate_limiter.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace tarnwick {

namespace {
constexpr size_t kMinBurst = 1024;
}  // namespace

// The bucket starts full and holds a fiftieth of a second of traffic, but at least kMinBurst:
// 1000000 bytes/s gives 20000, while 10000 gives 1024 instead of 200.
RateLimiter::RateLimiter(int64_t bytesPerSecond, NowFunc now, WaitFunc wait)
    : rate_(std::max<int64_t>(bytesPerSecond, 1)),
      burst_(std::max<size_t>(static_cast<size_t>(rate_ / 50), kMinBurst)),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      wait_(wait ? std::move(wait)
                 : [](const Context& ctx, Clock::duration d) { return ctx.sleepFor(d); }),
      tokens_(static_cast<double>(burst_)),
      last_(now_()) {}

Result<size_t> RateLimiter::acquire(const Context& ctx, size_t want) {
  if (auto err = ctx.err()) return Fail(*err);
  // The grant may be less than want, so the caller may send only the returned count and must ask
  // again for the rest.
  size_t n = std::clamp<size_t>(want, 1, burst_);
  Clock::duration delay{};
  {
    std::lock_guard lock(mu_);
    Clock::time_point t = now_();
    if (t > last_) {
      double earned = std::chrono::duration<double>(t - last_).count() * static_cast<double>(rate_);
      tokens_ = std::min(tokens_ + earned, static_cast<double>(burst_));
      last_ = t;
    }
    // Going negative reserves this caller's share, so later callers wait longer. At 1000 bytes/s,
    // taking 500 from an empty bucket leaves -500 and a delay of 0.5 s.
    tokens_ -= static_cast<double>(n);
    if (tokens_ < 0) {
      delay = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
    }
  }
  // The wait happens without mu_, so other callers can reserve meanwhile.
  if (delay > Clock::duration::zero() && !wait_(ctx, delay)) {
    // The bytes were never sent: give them back so that the callers behind need not wait
    // for them.
    std::lock_guard lock(mu_);
    tokens_ += static_cast<double>(n);
    return Fail(ctx.err().value_or(Error::of(kCancelled)));
  }
  return n;
}

namespace {
std::atomic<RateLimiter*> gUploadLimiter{nullptr};
}  // namespace

void setUploadRateLimit(int64_t bytesPerSecond) {
  // Every limiter is kept for the life of the process: a sender may still hold one that
  // was replaced.
  static std::mutex mu;
  static std::vector<std::unique_ptr<RateLimiter>> kept;
  std::lock_guard lock(mu);
  if (bytesPerSecond <= 0) {
    gUploadLimiter.store(nullptr, std::memory_order_release);
    return;
  }
  kept.push_back(std::make_unique<RateLimiter>(bytesPerSecond));
  // The release store pairs with the acquire load in uploadRateLimiter, so a reader of the pointer
  // sees a fully built limiter.
  gUploadLimiter.store(kept.back().get(), std::memory_order_release);
}

RateLimiter* uploadRateLimiter() {
  return gUploadLimiter.load(std::memory_order_acquire);
}

}  // namespace tarnwick
