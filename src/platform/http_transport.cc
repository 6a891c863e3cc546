#include "platform/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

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

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Everything one transfer's callbacks touch. Lives on the stack of roundTrip.
struct Transfer {
  const Context* ctx = nullptr;
  Reader* stream = nullptr;
  size_t maxBody = 0;

  HttpResponse response;
  int blockStatus = 0;        // status of the header block being received
  Headers blockHeaders;       // its headers
  bool headComplete = false;  // a final (non-1xx) head has arrived
  std::optional<Error> readError;
  std::optional<Error> contextError;
  bool bodyTooLarge = false;

  static size_t onHeader(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      t->blockHeaders.clear();
      t->blockStatus = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        std::string code(line.substr(sp + 1, 3));
        t->blockStatus = std::atoi(code.c_str());
      }
      return size * n;
    }
    if (line == "\r\n" || line == "\n") {
      if (t->blockStatus >= 200) {
        t->headComplete = true;
        t->response.status = t->blockStatus;
        t->response.headers = std::move(t->blockHeaders);
      }
      return size * n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->blockHeaders.emplace_back(trimHeaderValue(line.substr(0, colon)),
                                   trimHeaderValue(line.substr(colon + 1)));
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    if (t->response.body.size() + len > t->maxBody) {
      t->bodyTooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->response.body.append(data, len);
    return len;
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (auto err = t->ctx->err()) {
      t->contextError = *err;
      return CURL_READFUNC_ABORT;
    }
    Result<size_t> got = t->stream->read(buf, size * n);
    if (!got.ok()) {
      t->readError = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }

  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(ud);
    if (auto err = t->ctx->err()) {
      t->contextError = *err;
      return 1;
    }
    return 0;
  }
};

}  // namespace

void HttpRequest::setHeader(const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
  headers.emplace_back(name, value);
}

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return &h.second;
  }
  return nullptr;
}

// Idle easy handles. A handle keeps its connections between transfers, so drawing from
// the pool reuses them; each handle serves one transfer at a time.
class CurlTransport::HandlePool {
 public:
  static constexpr size_t kMaxIdle = 8;

  ~HandlePool() {
    for (CURL* h : idle_)
      curl_easy_cleanup(h);
  }

  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    curl_easy_reset(h);  // forgets options, keeps the open connections
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
};

CurlTransport::CurlTransport(TransportLimits limits)
    : limits_(limits), pool_(std::make_unique<HandlePool>()) {
  initCurlOnce();
}

CurlTransport::~CurlTransport() = default;

Result<HttpResponse> CurlTransport::roundTrip(const Context& ctx, const HttpRequest& req) const {
  std::string where = sprintf("%s \"%s\"", methodWord(req.method), redactURL(req.url));
  if (auto err = ctx.err()) return Fail(errorf("%s: %w", where, *err));

  CURL* h = pool_->acquire();
  if (h == nullptr) return Fail(sprintf("%s: cannot create a transfer handle", where));
  std::unique_ptr<CURL, std::function<void(CURL*)>> handle(h,
                                                           [this](CURL* c) { pool_->release(c); });

  Transfer t;
  t.ctx = &ctx;
  t.stream = req.stream;
  t.maxBody = limits_.maxResponseBytes;

  Slist headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : req.headers)
    addHeader(name + ": " + value);
  // No "Expect: 100-continue" round trip before a body.
  addHeader("Expect:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits_.lowSpeedBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.lowSpeedWindow.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (req.stream != nullptr) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // libcurl silently sends a request again when a kept connection turns out dead. That is
  // fine for a GET; other requests go out on a connection of their own, so that each is
  // sent exactly once.
  if (req.method != "GET") curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK && t.headComplete) return std::move(t.response);

  Error cause("");
  if (t.contextError) {
    cause = *t.contextError;
  } else if (t.readError) {
    cause = *t.readError;
  } else if (t.bodyTooLarge) {
    cause = Error(sprintf("response body larger than %d bytes", limits_.maxResponseBytes));
  } else {
    cause = Error(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
  }
  Error err = errorf("%s: %w", where, cause);
  if (!t.headComplete) return Fail(err);
  t.response.bodyError = err;
  return std::move(t.response);
}

CredentialsTransport::CredentialsTransport(std::shared_ptr<const Transport> next,
                                           std::string authorization, std::string userAgent)
    : next_(std::move(next)),
      authorization_(std::move(authorization)),
      userAgent_(std::move(userAgent)) {}

Result<HttpResponse> CredentialsTransport::roundTrip(const Context& ctx,
                                                     const HttpRequest& req) const {
  HttpRequest out = req;
  out.setHeader("Authorization", authorization_);
  out.setHeader("User-Agent", userAgent_);
  out.setHeader("Content-Type", "application/json");
  return next_->roundTrip(ctx, out);
}

void contextPause(const Context& ctx, std::chrono::milliseconds d) {
  (void)ctx.sleepFor(d);
}

RetryingTransport::RetryingTransport(std::shared_ptr<const Transport> next, PauseFunc pause)
    : next_(std::move(next)), pause_(std::move(pause)) {}

Result<HttpResponse> RetryingTransport::roundTrip(const Context& ctx,
                                                  const HttpRequest& req) const {
  if (req.method != "GET") return next_->roundTrip(ctx, req);
  std::optional<Error> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto err = ctx.err()) {
      last = *err;
    } else {
      Result<HttpResponse> res = next_->roundTrip(ctx, req);
      if (res.ok()) return res;
      last = res.error();
    }
    pause_(ctx, kFirstPause * (1 << attempt));
  }
  return Fail(*last);
}

}  // namespace tarnwick::platform
