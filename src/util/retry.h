// The one retry loop of the agent. Every caller that sends something again after a failure
// (the HTTP layer's retries of idempotent requests, the platform's GETs, the identity
// fetch, the S3 copy's parts) runs it with its own rule for whether and how long to wait;
// the waits end as soon as the caller's context does.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "util/context.h"
#include "util/result.h"

namespace tarnwick {

// Waits d unless ctx ends first (false then). Tests substitute one that records the waits.
using RetryPause = std::function<bool(const Context& ctx, std::chrono::milliseconds d)>;
bool contextPause(const Context& ctx, std::chrono::milliseconds d);

// Runs once(attempt), attempt counting from 1, until it succeeds, next(attempt, error)
// gives no wait (nullopt: no further attempt) or the wait is cut short by ctx; returns the
// last result.
template <class T, class Once, class Next>
Result<T> retryLoop(const Context& ctx, Once&& once, Next&& next,
                    const RetryPause& pause = contextPause) {
  for (int attempt = 1;; ++attempt) {
    Result<T> res = once(attempt);
    if (res.ok()) return res;
    std::optional<std::chrono::milliseconds> wait = next(attempt, res.error());
    if (!wait || !pause(ctx, *wait)) return res;
  }
}

// Calls fn up to count times until it succeeds. After failure i (from 0) it waits
// 500ms * 2^i, also after the last one, then returns the last failure. A count of 0 or
// less returns success without calling fn. The waits end early when ctx ends; the
// attempts are all made.
Status WithRetries(const Context& ctx, int count, const std::function<Status()>& fn,
                   const RetryPause& pause = contextPause);

}  // namespace tarnwick
