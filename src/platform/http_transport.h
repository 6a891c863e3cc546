// The HTTP layers under the platform client: the base transport over the agent's HTTP
// client (kept connections, proxy settings from the environment, TLS), the layer that puts
// the agent's credentials on every request, and the layer that retries GET requests that
// got no answer. Each layer is safe for concurrent requests from any number of threads;
// their settings are fixed at construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "util/context.h"
#include "util/io.h"
#include "util/result.h"
#include "util/retry.h"

namespace tarnwick::platform {

using Headers = http::Headers;

// "GET", "POST", "PATCH", "PUT"; an in-memory body is sent with its length, a streamed
// one (bodyReader with bodyLength -1) in chunks as it is read, used by one request at a
// time and never replayed.
using HttpRequest = http::Request;

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // Set when the answer's head arrived but its body could not be received whole: the
  // connection broke, a time limit or the caller's context ended the transfer, or the body
  // was larger than allowed. `body` then holds what arrived.
  std::optional<Error> bodyError;

  const std::string* header(std::string_view name) const;
};

// Reads a 200 answer's body as a stream, in place of keeping it.
using BodyConsumer = std::function<Status(Reader& body)>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request. A failure means that no answer arrived; any status is a response.
  // With consume, the body of a 200 answer is handed to it as it arrives instead of being
  // kept (the response's body stays empty, and its bodyError is consume's failure); other
  // answers are kept as usual.
  virtual Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& req,
                                         const BodyConsumer* consume) const = 0;
  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& req) const {
    return roundTrip(ctx, req, nullptr);
  }
};

// Time and size limits of the base transport.
//
// The platform may accept a connection and then stop answering; no call may wait for it
// forever, yet an upload of a large recording can legitimately take hours. So there is no
// limit on a whole request, only on progress: connecting must finish within
// `connectTimeout`, and a transfer whose speed stays below `lowSpeedBytesPerSecond` for
// `lowSpeedWindow` (in either direction, waiting for the answer included) is aborted.
// The caller's context also ends a request at any time.
struct TransportLimits {
  std::chrono::milliseconds connectTimeout{15000};
  long lowSpeedBytesPerSecond = 1024;
  std::chrono::seconds lowSpeedWindow{60};
  // The largest answer body kept in memory; a longer body is a body error.
  size_t maxResponseBytes = 32 * 1024 * 1024;
};

// The base transport: the agent's HTTP client, whose connections stay open between
// requests of the same thread or of different threads. Redirects are not followed (a 3xx
// is an answer like any other), so credentials never travel to another host. Proxy
// variables (http_proxy, https_proxy, no_proxy) are honoured as libcurl reads them from
// the environment. Every request but a GET goes out on a connection of its own, so that
// it is sent exactly once.
class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(TransportLimits limits = {});

  using Transport::roundTrip;
  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& req,
                                 const BodyConsumer* consume) const override;

 private:
  TransportLimits limits_;
  http::Client client_;
};

// Sets Authorization, User-Agent and Content-Type "application/json" on every request,
// replacing earlier values, and passes it on.
class CredentialsTransport final : public Transport {
 public:
  CredentialsTransport(std::shared_ptr<const Transport> next, std::string authorization,
                       std::string userAgent);
  using Transport::roundTrip;
  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& req,
                                 const BodyConsumer* consume) const override;

 private:
  std::shared_ptr<const Transport> next_;
  std::string authorization_;
  std::string userAgent_;
};

// Retries a GET that got no answer: up to 3 attempts, each failed one followed by a pause
// of 500 ms, 1 s, 2 s (also after the last). A status, whatever it is, is never retried;
// other methods are passed on once.
class RetryingTransport final : public Transport {
 public:
  static constexpr int kAttempts = 3;
  static constexpr std::chrono::milliseconds kFirstPause{500};

  // The retry pauses go through pause, so that tests can record them.
  explicit RetryingTransport(std::shared_ptr<const Transport> next,
                             RetryPause pause = contextPause);
  using Transport::roundTrip;
  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& req,
                                 const BodyConsumer* consume) const override;

 private:
  std::shared_ptr<const Transport> next_;
  RetryPause pause_;
};

}  // namespace tarnwick::platform
