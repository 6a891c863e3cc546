// HTTP over libcurl for the S3 client: whole requests (perform) and responses whose body
// is read as a stream (open). Connections are reused through a pool of transfer handles
// that any thread may borrow; proxies come from the environment as curl reads them. A
// connect timeout and a low-speed limit keep a hung server from stalling a request, and
// the context's cancellation or deadline ends a transfer. HttpClient is safe for
// concurrent use; an HttpStream belongs to one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/io.h"
#include "util/result.h"

namespace tarnwick::storage::s3 {

struct HttpOptions {
  std::chrono::seconds connectTimeout{10};
  // A transfer slower than lowSpeedBytes per second for lowSpeedTime fails.
  int64_t lowSpeedBytes = 1;
  std::chrono::seconds lowSpeedTime{60};
};

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // sent as is; the caller keeps it alive during the request
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lowercased
  std::string body;

  // The first header of that (lowercase) name, or nullptr.
  const std::string* header(std::string_view name) const;
};

class ConnectionPool;

// A response body read as it arrives. status and headers are known once open() returned.
class HttpStream final : public ReadCloser {
 public:
  ~HttpStream() override;
  Result<size_t> read(char* buf, size_t n) override;
  Status close() override;
  const HttpResponse& response() const { return response_; }

  struct Transfer;

 private:
  friend class HttpClient;
  HttpStream(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Transfer> t);
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Transfer> t_;
  HttpResponse response_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();

  // Sends the request and reads the whole response. Transport failures are errors;
  // any HTTP status is a response.
  Result<HttpResponse> perform(const Context& ctx, const HttpRequest& request);
  // Sends the request and returns once the response headers arrived. The body is read
  // from the stream; ctx must outlive it.
  Result<std::unique_ptr<HttpStream>> open(const Context& ctx, const HttpRequest& request);

 private:
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace tarnwick::storage::s3
