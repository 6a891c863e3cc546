/*
 * Works out how long a whole request may take from its body size and the upload bound, and tells
 * that limit's expiry apart from the caller's own.
 */
#include "http/deadline.h"

#include <algorithm>

#include "util/format.h"
#include "util/rate_limiter.h"
#include "util/time_text.h"

namespace tarnwick::http {

std::chrono::milliseconds transferDeadline(const RequestDeadlines& deadlines, int64_t bodyBytes,
                                           int64_t capBytesPerSecond) {
  // At least 1, as the rate divides below.
  int64_t rate = std::max<int64_t>(deadlines.slowestBytesPerSecond, 1);
  if (capBytesPerSecond > 0) rate = std::min(rate, std::max<int64_t>(capBytesPerSecond / 2, 1));
  int64_t bytes = std::max<int64_t>(bodyBytes, 0);
  // Whole seconds and a remainder, so that no product overflows for any file size; a
  // limit beyond a century is as good as none.
  constexpr int64_t kCenturySeconds = int64_t{100} * 365 * 24 * 3600;
  int64_t seconds = bytes / rate;
  if (seconds > kCenturySeconds) seconds = kCenturySeconds;
  // With the default limits and no cap, 100000 bytes at 32768 per second give 3 seconds and 1696
  // bytes over (51 ms), so 3051 ms are added.
  int64_t millis = seconds * 1000 + bytes % rate * 1000 / rate;
  return deadlines.request + std::chrono::milliseconds(millis);
}

int64_t uploadCap() {
  const RateLimiter* limit = uploadRateLimiter();
  return limit == nullptr ? 0 : limit->bytesPerSecond();
}

RequestScope::RequestScope(const Context& ctx, std::chrono::milliseconds limit)
    : parent_(ctx), limit_(limit) {
  auto [c, cancel] = ctx.withTimeout(limit);
  ctx_ = c;
  cancel_ = std::move(cancel);
}

RequestScope::~RequestScope() {
  cancel_();
}

Error RequestScope::explain(const Error& err) const {
  // A finished parent means the caller's context ended too, so the error stays as it is.
  if (parent_.done() || !ctx_.done()) return err;
  return errorf("%w (no whole answer within the request's limit of %s)", err,
                formatDuration(limit_));
}

}  // namespace tarnwick::http
