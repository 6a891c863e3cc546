// Retries of requests that are safe to send again: the one loop every caller of the HTTP
// client uses. An attempt that failed for a passing reason (no answer or a broken one, a
// 5xx, 429, 408, or a service's throttling code) is repeated after a pause that doubles
// from `initial` up to `max` with random jitter, at most `maxAttempts` times in all; a
// server's Retry-After is honoured (up to `maxRetryAfter`); the caller's context ends the
// loop at once, a pause included. Whether a request may be repeated at all is the
// caller's decision: only idempotent requests go through retry().
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "http/client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"
#include "util/retry.h"
#include "util/time_text.h"

namespace tarnwick::http {

struct RetryPolicy {
  int maxAttempts = 5;
  std::chrono::milliseconds initial{200};
  std::chrono::milliseconds max{10000};
  std::chrono::milliseconds maxRetryAfter{60000};
};

// The server's wish, carried by an error (see withRetryAfter).
struct RetryAfter {
  std::chrono::milliseconds wait{0};
};

// The Retry-After value (seconds, or an HTTP date) as a wait from now; nullopt when absent
// or unreadable.
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value, TimePoint now);
// err, carrying the response's Retry-After when it has one (the message stays as it is).
Error withRetryAfter(const Error& err, const Response& resp);

// Statuses that tell a request may succeed when sent again: 408, 429, 5xx except 501 and
// 505.
bool transientStatus(int status);
// The services' throttling and busy codes (SlowDown, ServerBusy, ...).
bool transientCode(std::string_view code);
// A failure below HTTP that a new attempt may not meet: no connection, a connection reset
// or closed mid-answer, a stalled transfer.
bool transientTransport(const Error& err);

// The pause before attempt number `attempt` + 1 (attempt counts from 1): doubling from
// initial up to max, each drawn at random from its upper half.
std::chrono::milliseconds backoff(const RetryPolicy& policy, int attempt);

// Waits d unless ctx ends first (false then); tests substitute one that records.
using Pause = RetryPause;
using tarnwick::contextPause;

// Runs once(attempt) until it succeeds, fails for good (transient says no), the attempts
// run out or ctx ends. once gets the attempt's number, from 1.
template <class T, class Once>
Result<T> retry(const Context& ctx, const RetryPolicy& policy,
                const std::function<bool(const Error&)>& transient, Once&& once,
                const Pause& pause = contextPause) {
  return retryLoop<T>(
      ctx, std::forward<Once>(once),
      [&](int attempt, const Error& err) -> std::optional<std::chrono::milliseconds> {
        if (attempt >= policy.maxAttempts || ctx.done() || !transient(err)) return std::nullopt;
        std::chrono::milliseconds wait = backoff(policy, attempt);
        if (const RetryAfter* ra = findDetail<RetryAfter>(err)) {
          wait = std::max(wait, std::min(ra->wait, policy.maxRetryAfter));
        }
        return wait;
      },
      pause);
}

}  // namespace tarnwick::http
