// Time limits of whole requests, on top of the client's limits on progress: a peer that
// answers, or takes a body, slowly but steadily (above the low-speed limit) must not hold a
// loop for longer than the request deserves.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/context.h"
#include "util/result.h"

namespace tarnwick::http {

// A request with a body gets `request` plus the time its body takes at
// `slowestBytesPerSecond` (or at half the agent's upload bound, when that is slower);
// every other request gets `request`.
struct RequestDeadlines {
  std::chrono::milliseconds request{std::chrono::minutes(2)};
  int64_t slowestBytesPerSecond = 32 * 1024;
};

// The time limit of a request whose body has bodyBytes bytes, under an upload bound of
// capBytesPerSecond (0: none).
std::chrono::milliseconds transferDeadline(const RequestDeadlines& deadlines, int64_t bodyBytes,
                                           int64_t capBytesPerSecond);

// The upload bound that applies to request bodies by default, in bytes per second (0: none).
int64_t uploadCap();

// A context for one request that ends at the request's time limit; what ran out is said
// in the request's error.
class RequestScope {
 public:
  RequestScope(const Context& ctx, std::chrono::milliseconds limit);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  const Context& ctx() const { return ctx_; }
  // err, said to be the request's own time limit when that is what ended it.
  Error explain(const Error& err) const;

 private:
  Context parent_;
  std::chrono::milliseconds limit_;
  Context ctx_ = Context::background();
  CancelFunc cancel_;
};

}  // namespace tarnwick::http
