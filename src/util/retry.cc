#include "util/retry.h"

#include <algorithm>

namespace tarnwick {

bool contextPause(const Context& ctx, std::chrono::milliseconds d) {
  return ctx.sleepFor(d);
}

Status WithRetries(const Context& ctx, int count, const std::function<Status()>& fn,
                   const RetryPause& pause) {
  if (count <= 0) return OkStatus();
  auto wait = [](int failure) {
    return std::chrono::milliseconds(500) * (int64_t{1} << std::min(failure, 20));
  };
  // Every attempt is made: an ended context only shortens the waits.
  RetryPause waitOut = [&pause](const Context& c, std::chrono::milliseconds d) {
    pause(c, d);
    return true;
  };
  Status st = retryLoop<void>(
      ctx, [&](int) { return fn(); },
      [&](int attempt, const Error&) -> std::optional<std::chrono::milliseconds> {
        if (attempt >= count) return std::nullopt;
        return wait(attempt - 1);
      },
      waitOut);
  // The wait after the last failure too, so that a caller looping on WithRetries never
  // sends back to back.
  if (!st.ok()) pause(ctx, wait(count - 1));
  return st;
}

}  // namespace tarnwick
