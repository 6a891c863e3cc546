/*
 * Judges whether a failed request is worth another attempt and how long to wait before it. The
 * transient functions classify statuses, service codes and transport failures, while
 * parseRetryAfter() and backoff() supply the two waits that retry() combines by taking the longer.
 */
#include "http/retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <random>

#include "util/utils.h"

namespace tarnwick::http {

std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value, TimePoint now) {
  std::string text = trimHeaderValue(value);
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Nine digits at most keep std::stol inside a 32-bit long (999999999 is below 2147483647). A
    // longer number would risk its out_of_range exception and counts as 365 days.
    if (text.size() > 9) return std::chrono::milliseconds(std::chrono::hours(24 * 365));
    return std::chrono::seconds(std::stol(text));
  }
  std::optional<TimePoint> at = parseHttpDate(text);
  if (!at) return std::nullopt;
  if (*at <= now) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(*at - now);
}

Error withRetryAfter(const Error& err, const Response& resp) {
  const std::string* value = resp.find("retry-after");
  if (value == nullptr) return err;
  std::optional<std::chrono::milliseconds> wait = parseRetryAfter(*value, nowUTC());
  if (!wait) return err;
  // The wait travels as a detail of the added cause, where retry() finds it with findDetail().
  return err.withCause(Error("Retry-After: " + *value).withDetail(RetryAfter{*wait}));
}

bool transientStatus(int status) {
  return status == 408 || status == 429 ||
         (status >= 500 && status <= 599 && status != 501 && status != 505);
}

bool transientCode(std::string_view code) {
  static constexpr std::array<std::string_view, 12> kCodes = {
      "SlowDown",        "ServerBusy",           "OperationTimedOut",   "InternalError",
      "RequestTimeout",  "ServiceUnavailable",   "Throttling",          "ThrottlingException",
      "TooManyRequests", "RequestLimitExceeded", "InternalServerError", "rateLimitExceeded"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

bool transientTransport(const Error& err) {
  // Checked first, so that an ended context is final even when the error also carries a retryable
  // curl code.
  if (isKind(err, kCancelled) || isKind(err, kDeadlineExceeded)) return false;
  const TransportError* te = findDetail<TransportError>(err);
  if (te == nullptr) return false;
  if (te->http2InternalError) return true;
  switch (te->curlCode) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds backoff(const RetryPolicy& policy, int attempt) {
  std::chrono::milliseconds d = policy.initial;
  // With the defaults, attempt 4 gives 200, 400, 800, then 1600 ms, and attempt 7 reaches 12800
  // and is cut to 10000. Stopping at max also keeps a high attempt number from overflowing d.
  for (int i = 1; i < attempt && d < policy.max; ++i)
    d *= 2;
  d = std::min(d, policy.max);
  if (d.count() <= 1) return d;
  // One generator per thread needs no lock. A d of 1600 ms draws from 800 to 1600, both included.
  thread_local std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> half(d.count() / 2, d.count());
  return std::chrono::milliseconds(half(rng));
}

}  // namespace tarnwick::http
