/*
 * Sends the platform client's HTTP requests through layers that share one roundTrip interface.
 * RetryingTransport and CredentialsTransport each hold a next layer and pass the request on;
 * HttpTransport ends the chain by opening the request on the HTTP client and either handing the
 * body to a consumer or collecting it in memory. Two kinds of failure stay apart: a failed Result
 * means that no answer arrived, while a broken body travels inside a successful response as
 * bodyError. The retry layer relies on that split, since it repeats only failed Results.
 */
#include "platform/http_transport.h"

#include <cctype>

#include "util/format.h"
#include "util/safe_text.h"
#include "util/utils.h"

namespace tarnwick::platform {

namespace {

// "Get", "Post": the method as the error texts show it.
std::string methodWord(const std::string& method) {
  std::string out = asciiLower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// What went wrong, without the client's naming of the request: the platform client names
// it its own way.
const Error& innermost(const Error& err) {
  return err.causes().empty() ? err : err.causes().front();
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  // Names compare without regard to case, and of repeated headers the first wins. The pointer is
  // into headers and lasts only while they are unchanged.
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return &h.second;
  }
  return nullptr;
}

HttpTransport::HttpTransport(TransportLimits limits)
    : limits_(limits),
      client_(http::ClientOptions{limits.connectTimeout,
                                  limits.lowSpeedBytesPerSecond,
                                  limits.lowSpeedWindow,
                                  {},
                                  limits.maxResponseBytes}) {}

Result<HttpResponse> HttpTransport::roundTrip(const Context& ctx, const HttpRequest& req,
                                              const BodyConsumer* consume) const {
  std::string where = sprintf("%s \"%s\"", methodWord(req.method), redactURL(req.url));
  if (auto err = ctx.err()) return Fail(errorf("%s: %w", where, *err));
  HttpRequest out = req;
  // libcurl silently sends a request again when a kept connection turns out dead. That is
  // fine for a GET; other requests go out on a connection of their own.
  out.freshConnection = req.method != "GET";
  auto body = client_.open(ctx, std::move(out));
  if (!body.ok()) return Fail(errorf("%s: %w", where, innermost(body.error())));

  HttpResponse res;
  res.status = (*body)->response().status;
  res.headers = (*body)->response().headers;
  // Only a 200 body is streamed. A failure from consume becomes bodyError, so the status and
  // headers still reach the caller.
  if (consume != nullptr && res.status == 200) {
    Status consumed = (*consume)(**body);
    if (!consumed.ok()) res.bodyError = errorf("%s: %w", where, consumed.error());
    (*body)->close().ignore();
    return res;
  }
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    Result<size_t> n = (*body)->read(chunk.data(), chunk.size());
    if (!n.ok()) {
      res.bodyError = errorf("%s: %w", where, innermost(n.error()));
      break;
    }
    if (*n == 0) break;
    // Tested before the append, so body never grows past the limit: with the default of 32 MiB,
    // exactly 33554432 bytes pass this test, and one more sets bodyError while the chunks already
    // stored are kept.
    if (res.body.size() + *n > limits_.maxResponseBytes) {
      res.bodyError =
          errorf("%s: %w", where,
                 Error(sprintf("response body larger than %d bytes", limits_.maxResponseBytes)));
      break;
    }
    res.body.append(chunk.data(), *n);
  }
  (*body)->close().ignore();
  return res;
}

CredentialsTransport::CredentialsTransport(std::shared_ptr<const Transport> next,
                                           std::string authorization, std::string userAgent)
    : next_(std::move(next)),
      authorization_(std::move(authorization)),
      userAgent_(std::move(userAgent)) {}

Result<HttpResponse> CredentialsTransport::roundTrip(const Context& ctx, const HttpRequest& req,
                                                     const BodyConsumer* consume) const {
  // The caller's request is const and a retry may send it again, so the headers are set on a copy.
  HttpRequest out = req;
  out.setHeader("Authorization", authorization_);
  out.setHeader("User-Agent", userAgent_);
  out.setHeader("Content-Type", "application/json");
  return next_->roundTrip(ctx, out, consume);
}

RetryingTransport::RetryingTransport(std::shared_ptr<const Transport> next, RetryPause pause)
    : next_(std::move(next)), pause_(std::move(pause)) {}

Result<HttpResponse> RetryingTransport::roundTrip(const Context& ctx, const HttpRequest& req,
                                                  const BodyConsumer* consume) const {
  if (req.method != "GET") return next_->roundTrip(ctx, req, consume);
  std::optional<HttpResponse> answer;
  TW_RETURN_IF_ERROR(WithRetries(
      ctx, kAttempts,
      [&]() -> Status {
        if (auto err = ctx.err()) return Fail(*err);
        // A response with a bodyError counts as success here, so a GET whose body broke off, or
        // whose consumer failed, is not sent again.
        TW_ASSIGN_OR_RETURN(answer, next_->roundTrip(ctx, req, consume));
        return OkStatus();
      },
      pause_));
  return std::move(*answer);
}

}  // namespace tarnwick::platform
