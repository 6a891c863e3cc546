// A small HTTP client over libcurl for the cloud object stores: request bodies streamed
// from a Reader, response bodies read as a stream (bounded buffering), connection reuse
// through a pool of curl handles, DNS and TLS sessions shared between them, proxies from
// the environment as curl reads them, a connect timeout and a low-speed limit, and
// cancellation through the Context. A Client is safe for concurrent use; a response
// stream belongs to one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/io.h"
#include "util/result.h"

namespace tarnwick::storage::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Detail attached to a failure below HTTP (connection refused, reset, timed out).
struct TransportError {
  int curlCode = 0;
  // The peer reset an HTTP/2 stream with error code INTERNAL_ERROR.
  bool http2InternalError = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body: bodyReader when set (bodyLength bytes, or chunked when -1), else body.
  std::string body;
  Reader* bodyReader = nullptr;
  int64_t bodyLength = -1;
};

struct Response {
  int status = 0;
  Headers headers;  // names in lower case, in the order received
  std::string body;

  // The first value of a header (name in any case), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // A transfer slower than lowSpeedBytes per second for lowSpeedTime is abandoned.
  long lowSpeedBytes = 1;
  std::chrono::seconds lowSpeedTime{60};
  // Extra trust anchors (PEM file) instead of the system's, for local peers.
  std::string caFile;
};

// A response whose body is read as a stream. Closing before the end drops the connection.
class ResponseBody : public ReadCloser {
 public:
  virtual const Response& response() const = 0;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole response body into Response::body.
  Result<Response> send(const Context& ctx, Request req);
  // Sends the request and returns once the status and headers are in; the body is read
  // from the returned stream. A request body reader must outlive the returned stream.
  Result<std::unique_ptr<ResponseBody>> open(const Context& ctx, Request req);

  struct Pool;

 private:
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

// Percent-encodes everything outside the unreserved set (keepSlash keeps "/").
std::string urlEscape(std::string_view s, bool keepSlash = false);
std::string urlUnescape(std::string_view s);
// True when text has characters that cannot travel in a header value (CR, LF, NUL).
bool unsafeHeaderValue(std::string_view text);

}  // namespace tarnwick::storage::http
