// The agent's one HTTP client over libcurl, used by every outbound request (the platform
// API, the object stores, the token endpoints): request bodies from memory or streamed
// from a Reader, response bodies read whole (bounded) or as a stream (bounded
// buffering), connection reuse through a pool of curl handles, DNS and TLS sessions
// shared between them, proxies from the environment as curl reads them, a connect
// timeout and a low-speed limit instead of a limit on a whole request, and cancellation
// through the Context. Redirects are not followed (a 3xx is an answer like any other),
// so credentials never travel to another host. A Client is safe for concurrent use; a
// response stream belongs to one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/deadline.h"
#include "util/context.h"
#include "util/io.h"
#include "util/rate_limiter.h"
#include "util/result.h"
#include "util/time_text.h"

namespace tarnwick::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Detail attached to a failure below HTTP (connection refused, reset, timed out, a body
// cut short).
struct TransportError {
  int curlCode = 0;
  // The peer reset an HTTP/2 stream with error code INTERNAL_ERROR.
  bool http2InternalError = false;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent in this order. An empty value is sent as an empty header. Without a
  // Content-Type the request carries none (curl adds none of its own either).
  Headers headers{};
  // The body, the first of: bodyReader when set (bodyLength bytes, or chunked when -1),
  // bodyView when set (the caller keeps the bytes alive during the request), else body.
  std::string body{};
  Reader* bodyReader = nullptr;
  int64_t bodyLength = -1;
  std::optional<std::string_view> bodyView{};
  // Sends the request on a connection of its own. libcurl silently sends a request again
  // when a kept connection turns out dead; a request that must go out exactly once sets
  // this.
  bool freshConnection = false;

  // Replaces every header of that name (any case) by one with the given value.
  void setHeader(const std::string& name, const std::string& value);
  // The bytes of body sent (-1: chunked, of unknown length).
  int64_t bodySize() const;
};

struct Response {
  int status = 0;
  Headers headers;  // names in lower case, in the order received
  std::string body;

  // The first value of a header (name in any case), or "" when absent.
  std::string header(std::string_view name) const;
  // The first value of a header (name in any case), or nullptr when absent.
  const std::string* find(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // A transfer slower than lowSpeedBytes per second for lowSpeedTime (in either direction,
  // waiting for the answer included) is abandoned.
  long lowSpeedBytes = 1;
  std::chrono::seconds lowSpeedTime{60};
  // Extra trust anchors (PEM file) instead of the system's, for local peers.
  std::string caFile;
  // The largest answer body send() keeps in memory; a longer body is an error.
  size_t maxResponseBytes = 32 * 1024 * 1024;
  // Bounds the rate at which request bodies go out. When null, the agent-wide upload bound
  // (uploadRateLimiter()) applies, if one is set.
  RateLimiter* sendLimit = nullptr;
  // When set, send() of a request whose body has a known length above zero ends within
  // transferDeadline() of that length and the bound on sending (sendLimit, or the
  // agent-wide one), so that a peer taking the body at a trickle cannot hold it for ever.
  std::optional<RequestDeadlines> bodyDeadlines = std::nullopt;
};

// A response whose body is read as a stream. Closing before the end drops the connection.
class ResponseBody : public ReadCloser {
 public:
  virtual const Response& response() const = 0;
};

// The answer of a request that failed, for its error: the status and headers with the
// first `limit` bytes of the body or so (a read failure ends the body early); the stream
// is closed.
Response failedAnswer(ResponseBody& body, size_t limit = 64 * 1024);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole response body (at most maxResponseBytes) into
  // Response::body. A failure means that no whole answer arrived; any status is a
  // response. See ClientOptions::bodyDeadlines for its time limit.
  Result<Response> send(const Context& ctx, Request req) const;
  // Sends the request and returns once the status and headers are in; the body is read
  // from the returned stream. A request body reader must outlive the returned stream.
  Result<std::unique_ptr<ResponseBody>> open(const Context& ctx, Request req) const;

  const ClientOptions& options() const { return options_; }

  struct Pool;

 private:
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

// The one percent-encoder: every byte outside the unreserved set (letters, digits, "-_.~")
// and outside `keep` becomes "%XX" (uppercase hexadecimal).
std::string percentEncode(std::string_view s, std::string_view keep = {});
// percentEncode keeping nothing more, or "/" with keepSlash.
std::string urlEscape(std::string_view s, bool keepSlash = false);
std::string urlUnescape(std::string_view s);
// An HTTP date ("Tue, 15 Nov 1994 08:12:31 GMT").
std::optional<TimePoint> parseHttpDate(const std::string& text);
// True when text has characters that cannot travel in a header value (CR, LF, NUL).
bool unsafeHeaderValue(std::string_view text);

}  // namespace tarnwick::http
