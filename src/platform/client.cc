/*
 * Turns platform operations into HTTP exchanges and their answers into decoded values or errors
 * worded for the operation. Plain GETs go through get, while PostRecordings (by way of send) and
 * PatchRecordings end in exchange; both helpers judge the outcome in the same order: no answer, a
 * 200 to decode, a broken body, another status. StreamRecordings parses while the answer arrives,
 * and Import makes two requests, the second over a transport without credentials. ConsoleClient's
 * operations are const and keep their per-request state in locals, sharing only the settings and
 * the two transports.
 */
#include "platform/client.h"

#include "http/client.h"
#include "http/deadline.h"
#include "platform/recordings_stream.h"
#include "util/format.h"
#include "util/safe_text.h"

namespace tarnwick::platform {

namespace {

// Passes a stream on and counts the bytes read from it.
class CountingReader final : public Reader {
 public:
  // Keeps a reference, so inner must outlive this reader.
  explicit CountingReader(Reader& inner) : inner_(inner) {}
  Result<size_t> read(char* buf, size_t n) override {
    // A failed read returns here, before the count changes, so bytes_ covers successful reads
    // only.
    TW_ASSIGN_OR_RETURN(size_t got, inner_.read(buf, n));
    bytes_ += static_cast<int64_t>(got);
    return got;
  }
  std::optional<int64_t> remainingBytes() const override { return inner_.remainingBytes(); }
  int64_t bytes() const { return bytes_; }

 private:
  Reader& inner_;
  int64_t bytes_ = 0;
};

constexpr std::string_view kSiteInfoPath = "/internal/platform/v1/site-info";
constexpr std::string_view kDeviceInfoPath = "/internal/platform/v1/device-info";
constexpr std::string_view kDevicesPath = "/v1/devices/";
constexpr std::string_view kRecordingsPath = "/internal/platform/v1/recordings";
constexpr std::string_view kUploadPath = "/v1/data/upload";

// The texts of one GET operation's failures.
struct GetMessages {
  // These are formats for errorf, so their verbs must match the arguments that get and
  // StreamRecordings pass: the wrapped error alone for the first two, the status and then the
  // answer's text for the last.
  std::string_view noResponse;  // "%w"
  std::string_view decode;      // "%w"
  std::string_view status;      // "%d", "%s"
};

constexpr GetMessages kSiteInfoMessages{"failed to request site profile: %w",
                                        "failed to parse site profile: %w",
                                        "got %d response fetching site profile: %s"};
constexpr GetMessages kDeviceInfoMessages{"failed to request device profile: %w",
                                          "failed to parse device profile: %w",
                                          "got %d response fetching device profile: %s"};
constexpr GetMessages kDeviceMessages{"failed to get device: %w",
                                      "failed to decode devices response: %w",
                                      "got %d response fetching device: %s"};
constexpr GetMessages kRecordingsMessages{"failed to get recordings: %w",
                                          "failed to parse recordings response: %w",
                                          "got %d response fetching recordings: %s"};

// The texts of one operation with a JSON body.
struct SendMessages {
  // As in GetMessages, the verbs must fit the arguments, here those exchange passes: read takes
  // the status and then the body's error, status the status and then the answer's text.
  std::string_view send;    // "%w"
  std::string_view decode;  // "%w"
  std::string_view status;  // "%d", "%s"
  std::string_view read;    // "%d", "%w"
};

constexpr SendMessages kPostMessages{
    "failed to post recordings: %w", "failed to decode post response: %w",
    "unexpected %d post response: %s", "failed to read %d post response: %w"};
constexpr SendMessages kPatchMessages{
    "failed to execute patch request: %w", "failed to decode patch response: %w",
    "unexpected %d patch response status: %s", "failed to read %d patch response: %w"};

HttpRequest request(std::string method, std::string url) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  return req;
}

using http::RequestScope;
using http::uploadCap;

class ConsoleClient final : public Client {
 public:
  ConsoleClient(std::string url, std::shared_ptr<const Transport> api,
                std::shared_ptr<const Transport> plain, RequestDeadlines deadlines)
      : url_(std::move(url)),
        api_(std::move(api)),
        plain_(std::move(plain)),
        deadlines_(deadlines) {}

  Result<GetSiteInfoResponse> SiteInfo(const Context& ctx) const override {
    return get(ctx, kSiteInfoPath, kSiteInfoMessages, decodeSiteInfo);
  }

  Result<GetDeviceInfoResponse> DeviceInfo(const Context& ctx) const override {
    return get(ctx, kDeviceInfoPath, kDeviceInfoMessages, decodeDeviceInfo);
  }

  Result<GetDeviceResponse> GetDevice(const Context& ctx,
                                      const std::string& device) const override {
    // Escaping keeps a "/" in the name from starting a new segment: device "a/b" asks for
    // "/v1/devices/a%2Fb". An empty name leaves the bare "/v1/devices/".
    std::string path = std::string(kDevicesPath) + escapePathSegment(device);
    return get(ctx, path, kDeviceMessages, decodeDevice);
  }

  Result<GetRecordingsResponse> GetRecordings(const Context& ctx) const override {
    std::string path = std::string(kRecordingsPath) + "?status=syncRequested";
    return get(ctx, path, kRecordingsMessages, decodeRecordings);
  }

  Status StreamRecordings(
      const Context& ctx,
      const std::function<Status(GetRecordingsResponseItem&&)>& onItem) const override {
    const GetMessages& msg = kRecordingsMessages;
    HttpRequest req = request("GET", url_ + std::string(kRecordingsPath) + "?status=syncRequested");
    // Runs inside roundTrip and hands items on as they are parsed, so onItem may already have
    // handled some of them when the call as a whole fails. The captures are references, which is
    // enough because the consumer is not needed after roundTrip returns.
    BodyConsumer consume = [&](Reader& body) { return streamRecordings(body, onItem); };
    RequestScope scope(ctx, transferDeadline(deadlines_, 0, 0));
    Result<HttpResponse> res = api_->roundTrip(scope.ctx(), req, &consume);
    if (!res.ok()) return Fail(errorf(msg.noResponse, scope.explain(res.error())));
    if (res->status == 200) {
      // With a 200 this covers a body that broke off as well as an error from parsing or from
      // onItem; all of them get the decode text.
      if (res->bodyError) return Fail(errorf(msg.decode, scope.explain(*res->bodyError)));
      return OkStatus();
    }
    if (res->bodyError) {
      return Fail(errorf("failed to read %d get response: %w", res->status, *res->bodyError));
    }
    return Fail(errorf(msg.status, res->status, outsideText(res->body))
                    .withDetail(UnexpectedStatus{res->status}));
  }

  Result<PostRecordingsResponse> PostRecordings(const Context& ctx,
                                                const PostRecordingsRequest& req) const override {
    std::string path = std::string(kRecordingsPath) + "?acceptPartialResult=true";
    return send(ctx, "POST", path, encodeBody(req), kPostMessages, decodePostResponse);
  }

  Result<PatchRecordingsResponse> PatchRecordings(
      const Context& ctx, const PatchRecordingsRequest& req) const override {
    // Streamed: the report of a whole collection pass is never held as one text.
    PatchBodyReader body(req);
    HttpRequest patch = request("PATCH", url_ + std::string(kRecordingsPath));
    // The request only points at body, which therefore has to stay alive until exchange returns.
    // Its length is used twice, as the announced bodyLength and as the size behind the time limit.
    patch.bodyReader = &body;
    patch.bodyLength = body.length();
    return exchange(ctx, patch, body.length(), kPatchMessages, decodePatchResponse);
  }

  Status Import(const Context& ctx, const std::string& filename, const std::string& deviceID,
                const std::string& contentID, Reader& data, int64_t size) const override {
    HttpRequest linkReq = request("POST", url_ + std::string(kUploadPath));
    linkReq.body = encodeBody(ImportRequest{filename, deviceID, contentID});
    // The lambda bounds the life of scope: the link request's time limit ends with it and does not
    // run on into the upload. Errors are explained inside, while the scope that knows the limit
    // still exists.
    Result<HttpResponse> linkRes = [&]() -> Result<HttpResponse> {
      RequestScope scope(ctx, transferDeadline(deadlines_, 0, 0));
      Result<HttpResponse> res = api_->roundTrip(scope.ctx(), linkReq);
      if (!res.ok()) return Fail(scope.explain(res.error()));
      if (res->bodyError) res->bodyError = scope.explain(*res->bodyError);
      return res;
    }();
    if (!linkRes.ok()) return Fail(errorf("failed to request import: %w", linkRes.error()));
    if (linkRes->status != 200) {
      return Fail(errorf("unexpected %d status on import request", linkRes->status));
    }
    Result<ImportResponse> link = decodeAnswer(*linkRes, decodeImportResponse);
    if (!link.ok()) return Fail(errorf("failed to decode import response: %w", link.error()));

    HttpRequest put = request("PUT", link->Link);
    put.setHeader("Content-Type", "application/octet-stream");
    // Counts what the transport really reads, for the length check after the upload. bodyLength
    // stays unset here, where PatchRecordings fills it in.
    CountingReader counted(data);
    put.bodyReader = &counted;
    // rfind with position 0 can match only at the start, so this is a prefix test, and a
    // case-sensitive one. An empty link, or one with another scheme, fails here before any of data
    // is read.
    if (put.url.rfind("http://", 0) != 0 && put.url.rfind("https://", 0) != 0) {
      // A signed link grants access by itself, so the error quotes it only after redactURL.
      return Fail(
          errorf("failed to build signed upload request: unsupported link %q", redactURL(put.url)));
    }
    // A new limit for the second request, worked out from size because the data may take far
    // longer to send than the link request did.
    RequestScope scope(ctx, transferDeadline(deadlines_, size, uploadCap()));
    Result<HttpResponse> putRes = plain_->roundTrip(scope.ctx(), put);
    if (!putRes.ok()) {
      return Fail(errorf("failed to execute upload request: %w", scope.explain(putRes.error())));
    }
    if (putRes->status != 200) {
      return Fail(errorf("unexpected %d status on signed upload", putRes->status));
    }
    // A signed link names no checksum the agent could send: what the store behind it got
    // is only known by its length.
    if (counted.bytes() != size) {
      return Fail(
          errorf("the signed upload sent %d bytes, the recording has %d", counted.bytes(), size));
    }
    return OkStatus();
  }

 private:
  // The body of a 200 answer decoded; a body that did not arrive whole fails first.
  template <class T>
  static Result<T> decodeAnswer(const HttpResponse& res, Result<T> (*decode)(std::string_view)) {
    // The text of a cut-off body must not reach decode, which would report a parsing error in
    // place of the real cause.
    if (res.bodyError) return Fail(*res.bodyError);
    return decode(res.body);
  }

  // Shared by the operations that fetch one JSON document. T follows from the decode function, so
  // an operation supplies just its path, its texts and its decoder. The deadline gets 0 for both
  // size and cap because a GET sends no body.
  template <class T>
  Result<T> get(const Context& ctx, std::string_view path, const GetMessages& msg,
                Result<T> (*decode)(std::string_view)) const {
    HttpRequest req = request("GET", url_ + std::string(path));
    RequestScope scope(ctx, transferDeadline(deadlines_, 0, 0));
    Result<HttpResponse> res = api_->roundTrip(scope.ctx(), req);
    if (!res.ok()) return Fail(errorf(msg.noResponse, scope.explain(res.error())));
    // Replaced once, up front, so that the decode failure and the read failure below both carry
    // the explained cause.
    if (res->bodyError) res->bodyError = scope.explain(*res->bodyError);
    if (res->status == 200) {
      Result<T> out = decodeAnswer(*res, decode);
      if (!out.ok()) return Fail(errorf(msg.decode, out.error()));
      return out;
    }
    if (res->bodyError) {
      return Fail(errorf("failed to read %d get response: %w", res->status, *res->bodyError));
    }
    // Reached only when the body arrived whole. The status goes into the text for people and into
    // UnexpectedStatus for callers that must act on it; the answer's own text passes through
    // outsideText before it is quoted.
    return Fail(errorf(msg.status, res->status, outsideText(res->body))
                    .withDetail(UnexpectedStatus{res->status}));
  }

  // This call owns body and req merely views it, so the view is valid until exchange returns and
  // no longer. For the same reason body must not be moved or changed once the view is set.
  template <class T>
  Result<T> send(const Context& ctx, std::string_view method, std::string_view path,
                 std::string body, const SendMessages& msg,
                 Result<T> (*decode)(std::string_view)) const {
    HttpRequest req = request(std::string(method), url_ + std::string(path));
    // The transport copies the request it is given: the body goes as a view of this one.
    req.bodyView = body;
    return exchange(ctx, req, static_cast<int64_t>(body.size()), msg, decode);
  }

  // Sends req, whose body has size bytes, and decodes a 200 answer.
  template <class T>
  Result<T> exchange(const Context& ctx, const HttpRequest& req, int64_t size,
                     const SendMessages& msg, Result<T> (*decode)(std::string_view)) const {
    // Unlike get, this passes the body's size, so that the time limit can allow for sending it.
    RequestScope scope(ctx, transferDeadline(deadlines_, size, uploadCap()));
    Result<HttpResponse> res = api_->roundTrip(scope.ctx(), req);
    if (!res.ok()) return Fail(errorf(msg.send, scope.explain(res.error())));
    if (res->bodyError) res->bodyError = scope.explain(*res->bodyError);
    if (res->status == 200) {
      Result<T> out = decodeAnswer(*res, decode);
      if (!out.ok()) return Fail(errorf(msg.decode, out.error()));
      return out;
    }
    // Tested after the 200 branch, where decodeAnswer deals with a broken body, so this text is
    // used for other statuses only.
    if (res->bodyError) return Fail(errorf(msg.read, res->status, *res->bodyError));
    return Fail(errorf(msg.status, res->status, outsideText(res->body))
                    .withDetail(UnexpectedStatus{res->status}));
  }

  // Paths are joined to it without a check. They begin with "/", so a base that ends in "/" would
  // produce "//v1/devices/".
  std::string url_;
  std::shared_ptr<const Transport> api_;    // credentials, then GET retries, then HTTP
  std::shared_ptr<const Transport> plain_;  // HTTP alone, for signed upload links
  RequestDeadlines deadlines_;
};

}  // namespace

Status Client::StreamRecordings(
    const Context& ctx, const std::function<Status(GetRecordingsResponseItem&&)>& onItem) const {
  // The list is read and decoded whole before the first item is handed on, so if GetRecordings
  // fails, onItem is never called.
  TW_ASSIGN_OR_RETURN(GetRecordingsResponse all, GetRecordings(ctx));
  for (GetRecordingsResponseItem& item : all.Data)
    TW_RETURN_IF_ERROR(onItem(std::move(item)));
  return OkStatus();
}

std::pair<std::string, std::string> credentialHeaders(const ClientRole& role,
                                                      const std::string& version,
                                                      const std::string& token) {
  // An exact comparison: a role that differs even in case gets the site's token scheme and agent
  // name. The version goes in parentheses, so "1.2" gives "tw-device-agent (1.2)".
  if (role == kRoleDeviceAgent) {
    return {tarnwick::sprintf("%s %s", "DeviceToken", token),
            tarnwick::sprintf("%s (%s)", "tw-device-agent", version)};
  }
  return {tarnwick::sprintf("%s %s", "SiteToken", token),
          tarnwick::sprintf("%s (%s)", "tw-vantreo", version)};
}

std::shared_ptr<const Client> NewConsoleClient(const ClientRole& role, const std::string& url,
                                               const std::string& version, const std::string& token,
                                               ClientOptions options) {
  // Each transport wraps the one made before it, so an API request gets its credentials first,
  // then passes the retries, then goes out over HTTP. base also serves alone as the plain
  // transport: a signed upload must not carry the platform's token to the store, and its reader,
  // once consumed, could not be sent again by a retry.
  auto base = std::make_shared<HttpTransport>(options.limits);
  auto retrying = std::make_shared<RetryingTransport>(base, std::move(options.retryPause));
  auto [authorization, userAgent] = credentialHeaders(role, version, token);
  auto api = std::make_shared<CredentialsTransport>(retrying, std::move(authorization),
                                                    std::move(userAgent));
  // base may be moved here because retrying already holds its own shared pointer to the same
  // transport.
  return std::make_shared<ConsoleClient>(url, std::move(api), std::move(base), options.deadlines);
}

std::string escapePathSegment(std::string_view s) {
  // The second argument lists the bytes that stay as they are beyond the unreserved ones. "a/b c"
  // becomes "a%2Fb%20c", while "a:b" is unchanged. A "%" is encoded too, so a name that is already
  // escaped would be escaped twice.
  return http::percentEncode(s, ":@&=+$");
}

}  // namespace tarnwick::platform
