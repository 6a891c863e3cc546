#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "util/format.h"
#include "util/safe_text.h"
#include "util/utils.h"

namespace tarnwick::http {

namespace {

// A transfer is paused once this much body is waiting for the reader.
constexpr size_t kMaxBuffered = 4 * 1024 * 1024;
// Idle handle pairs kept for reuse (each keeps its connections alive).
constexpr size_t kMaxIdle = 16;
// How long one wait for socket activity may last before the context is checked again.
constexpr int kPollMillis = 100;
// curl's receive and send buffers: large enough that a fast peer is not held up by
// callback round trips.
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr long kSendBufferBytes = 1024 * 1024;

// curl_global_init must run before other curl use and once per process, however many clients
// exist; the first Pool triggers it.
std::once_flag gCurlInit;

}  // namespace

// A multi handle (whose connection cache keeps the TCP/TLS connections alive between
// transfers) with the one easy handle it drives. Owned: both are cleaned up with it.
struct CurlHandles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  CurlHandles() = default;
  ~CurlHandles() {
    // The easy handle is cleaned up before the multi handle. Exchange::finish() has already
    // detached it by then if it was added.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
};

// DNS and TLS sessions are shared by every handle of a client (with locks); connections
// are not shared between threads: each pooled multi handle keeps its own.
struct Client::Pool {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own enum value, so a DNS lookup does
  // not wait for a TLS session update.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<CurlHandles>> idle;

  Pool() {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    // Curl passes this pointer back to lock and unlock, so the pool must keep its address; that is
    // why copying is deleted.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    idle.clear();  // the handles go before the share they use
    curl_share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The access mode is ignored: a request for shared access takes the mutex exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  // Idle handles first (their connections stay open), else new ones; nullptr when curl
  // cannot make one.
  std::unique_ptr<CurlHandles> take() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!idle.empty()) {
        // The pair returned last is taken first, as its connections have been idle for the
        // shortest time.
        std::unique_ptr<CurlHandles> h = std::move(idle.back());
        idle.pop_back();
        // The reset also removes the callback and buffer pointers into the Exchange that used the
        // handle before, which may no longer exist.
        curl_easy_reset(h->easy);  // forgets options, keeps the open connections
        return h;
      }
    }
    auto h = std::make_unique<CurlHandles>();
    // If only one of the two was created, the destructor of h frees it.
    if (h->multi == nullptr || h->easy == nullptr) return nullptr;
    return h;
  }
  void give(std::unique_ptr<CurlHandles> h) {
    std::lock_guard<std::mutex> g(mu);
    // When 16 pairs are already idle, h keeps its ownership and the pair is freed with it.
    if (idle.size() < kMaxIdle) idle.push_back(std::move(h));
  }
};

namespace {

// One request and its response, driven by the calling thread through the multi handle.
class Exchange final : public ResponseBody {
 public:
  // The body view is set after req_ has taken over the request, because it may point into
  // req_.body. Memory behind a bodyView stays the caller's and must last as long as the exchange.
  // A bodyReader takes precedence over both in-memory forms, and bodyView over body.
  Exchange(const Context& ctx, std::shared_ptr<Client::Pool> pool, const ClientOptions& options,
           Request req)
      : ctx_(ctx), pool_(std::move(pool)), options_(options), req_(std::move(req)) {
    if (req_.bodyReader == nullptr) {
      body_ = req_.bodyView ? *req_.bodyView : std::string_view(req_.body);
    }
  }
  ~Exchange() override { finish(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const Response& response() const override { return resp_; }

  Status start() {
    // A context that has already ended fails before a handle is taken from the pool.
    if (auto err = ctx_.err()) {
      closed_ = true;
      return Fail(errorf("%s: %w", where(), *err));
    }
    h_ = pool_->take();
    if (h_ == nullptr) {
      closed_ = true;
      return Fail(errorf("%s: cannot create a transfer handle", where()));
    }
    setup();
    CURLMcode mc = curl_multi_add_handle(h_->multi, h_->easy);
    if (mc != CURLM_OK) return Fail(errorf("%s: %s", where(), curl_multi_strerror(mc)));
    added_ = true;
    // One round may bring neither headers nor the end of the transfer, so this repeats. An interim
    // 1xx answer does not end the loop, since onHeader sets headersDone_ only from status 200
    // upwards.
    while (!headersDone_ && !finished_)
      TW_RETURN_IF_ERROR(pump());
    // A transfer that broke after its headers is reported by read(), after the bytes
    // that did arrive.
    if (finished_ && result_ != CURLE_OK && !gotHeaders_) return Fail(transferError());
    if (!gotHeaders_) return Fail(errorf("%s: answer without a status line", where()));
    return OkStatus();
  }

  // Blocks until body bytes are buffered or the transfer ends, then copies at most n of them. A
  // result of 0 marks the end of the body, so callers should pass a nonzero n. Bytes that arrived
  // before a failure are delivered first, and the error follows once the buffer is empty.
  Result<size_t> read(char* buf, size_t n) override {
    if (closed_) return Fail("read of a closed response body");
    while (pending() == 0 && !finished_) {
      if (paused_) {
        // Cleared before the call because curl may run onBody inside curl_easy_pause, and onBody
        // may set the flag again.
        paused_ = false;
        curl_easy_pause(h_->easy, CURLPAUSE_CONT);
      }
      TW_RETURN_IF_ERROR(pump());
    }
    size_t k = std::min(n, pending());
    if (k == 0) {
      if (result_ != CURLE_OK) return Fail(transferError());
      return size_t{0};
    }
    std::memcpy(buf, buffer_.data() + bufPos_, k);
    bufPos_ += k;
    if (bufPos_ == buffer_.size()) {
      buffer_.clear();
      bufPos_ = 0;
    }
    return k;
  }

  Status close() override {
    finish();
    return OkStatus();
  }

  // Reads the rest of the body into the response (for send()), at most maxResponseBytes.
  Result<Response> drain() {
    std::string body;
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
      TW_ASSIGN_OR_RETURN(size_t n, read(chunk.data(), chunk.size()));
      if (n == 0) break;
      // Checked before appending, so body never grows past the limit; a body of exactly
      // maxResponseBytes is accepted.
      if (body.size() + n > options_.maxResponseBytes) {
        finish();
        return Fail(
            errorf("%s: response body larger than %d bytes", where(), options_.maxResponseBytes));
      }
      body.append(chunk.data(), n);
    }
    resp_.body = std::move(body);
    return resp_;
  }

 private:
  size_t pending() const { return buffer_.size() - bufPos_; }

  std::string where() const { return sprintf("%s %s", req_.method, redactURL(req_.url)); }

  void setup() {
    CURL* e = h_->easy;
    curl_easy_setopt(e, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, pool_->share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // The path goes out as written (and as signed): no folding of "./" and "../".
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options_.lowSpeedBytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.lowSpeedTime.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferBytes);
    if (!options_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
    if (req_.freshConnection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

    const std::string& m = req_.method;
    bool hasBody = req_.bodyReader != nullptr || !body_.empty();
    bool bodyMethod = m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!hasBody && !bodyMethod) {
      if (m == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      }
    } else {
      // Every body goes out through the read callback, an empty one included, so that
      // curl never adds a form content type of its own to a POST.
      int64_t length = req_.bodyReader ? req_.bodyLength : static_cast<int64_t>(body_.size());
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      if (req_.bodyReader == nullptr || dynamic_cast<Rewinder*>(req_.bodyReader) != nullptr) {
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Exchange::onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      }
      if (length >= 0) curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t{length});
      if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    // No "Expect: 100-continue" round trip; no Content-Type unless the caller sets one.
    headerList_ = curl_slist_append(headerList_, "Expect:");
    bool hasType = false;
    for (const auto& [name, value] : req_.headers) {
      if (equalFold(name, "content-type")) hasType = true;
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    if (!hasType) headerList_ = curl_slist_append(headerList_, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
  }

  Status pump() {
    if (ctx_.done()) {
      finished_ = true;
      result_ = CURLE_ABORTED_BY_CALLBACK;
      return Fail(errorf("%s: %w", where(), *ctx_.err()));
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(h_->multi, &running);
    if (mc != CURLM_OK) return Fail(errorf("%s: %s", where(), curl_multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h_->multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
        curl_off_t sent = 0;
        if (curl_easy_getinfo(h_->easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK) {
          onProgress(this, 0, 0, 0, sent);
        }
      }
    }
    if (finished_) {
      headersDone_ = true;
      if (result_ == CURLE_ABORTED_BY_CALLBACK && readerError_) {
        return Fail(errorf("%s: failed to read request body: %w", where(), *readerError_));
      }
      if (result_ == CURLE_ABORTED_BY_CALLBACK && ctx_.done()) {
        return Fail(errorf("%s: %w", where(), *ctx_.err()));
      }
      return OkStatus();
    }
    if (headersDone_ && pending() > 0) return OkStatus();
    mc = curl_multi_poll(h_->multi, nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) return Fail(errorf("%s: %s", where(), curl_multi_strerror(mc)));
    return OkStatus();
  }

  // Picks the most telling cause. A failed body reader and an ended context both reach curl as the
  // same abort code, so they are checked before curl's own text is used.
  Error transferError() const {
    if (readerError_) return errorf("%s: failed to read request body: %w", where(), *readerError_);
    if (result_ == CURLE_ABORTED_BY_CALLBACK && ctx_.done())
      return errorf("%s: %w", where(), *ctx_.err());
    // The error buffer holds details of this transfer but may stay empty, in which case the
    // general text for the code is used.
    std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
    TransportError detail{static_cast<int>(result_), false};
    // INTERNAL_ERROR is the name of an HTTP/2 stream error. The flag lets callers recognise it
    // from the detail without searching the message themselves.
    if ((result_ == CURLE_HTTP2_STREAM || result_ == CURLE_HTTP2) &&
        text.find("INTERNAL_ERROR") != std::string::npos) {
      detail.http2InternalError = true;
    }
    return errorf("%s: %w", where(), Error(text).withDetail(detail));
  }

  void finish() {
    // Both close() and the destructor come here, and closed_ makes the second call do nothing.
    if (closed_) return;
    closed_ = true;
    // The easy handle must leave the multi handle before the pair is pooled, since the next
    // exchange adds it again.
    if (added_) curl_multi_remove_handle(h_->multi, h_->easy);
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
    // A transfer cut short leaves its connection in an unknown state: drop the handles.
    if (finished_ && result_ == CURLE_OK) pool_->give(std::move(h_));
    h_.reset();
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    // A status line begins a new header block, so what an interim answer such as 103 left behind
    // is discarded and only the final answer's fields remain.
    if (line.rfind("HTTP/", 0) == 0) {
      self->resp_.headers.clear();
      self->resp_.status = 0;
      size_t sp = line.find(' ');
      // In "HTTP/1.1 200 OK" the space is at 8, so at least 12 characters are needed and the code
      // is taken from 9 to 11. A shorter line leaves the status at 0.
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        std::string code(line.substr(sp + 1, 3));
        self->resp_.status = std::atoi(code.c_str());
      }
      return line.size();
    }
    if (line == "\r\n" || line == "\n") {
      if (self->resp_.status >= 200) self->headersDone_ = self->gotHeaders_ = true;
      return line.size();
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Names are stored in lower case, and repeated fields stay separate entries in order of
      // arrival.
      self->resp_.headers.emplace_back(asciiLower(trimHeaderValue(line.substr(0, colon))),
                                       trimHeaderValue(line.substr(colon + 1)));
    }
    return line.size();
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    size_t n = size * count;
    self->headersDone_ = self->gotHeaders_ = true;
    // With 4190000 bytes pending, a chunk of 16384 would make 4206384, above the bound of 4194304,
    // so curl is told to pause. It keeps the refused chunk and delivers it again after read()
    // resumes the transfer. An empty buffer accepts a chunk of any size, so the transfer cannot
    // stall.
    if (self->pending() > 0 && self->pending() + n > kMaxBuffered) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->bufPos_ > 0) {
      self->buffer_.erase(0, self->bufPos_);
      self->bufPos_ = 0;
    }
    self->buffer_.append(data, n);
    return n;
  }

  static size_t onRead(char* buf, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (self->ctx_.done()) return CURL_READFUNC_ABORT;
    // Under a send bound each call hands curl at most what the bound grants now, so the
    // body goes out evenly instead of in bursts at line rate.
    if (self->req_.bodyReader == nullptr) n = std::min(n, self->body_.size() - self->bodyPos_);
    // A limiter in the client's options replaces the one from uploadRateLimiter(); the two are not
    // combined.
    RateLimiter* limit = self->options_.sendLimit ? self->options_.sendLimit : uploadRateLimiter();
    if (limit != nullptr && n > 0) {
      auto granted = limit->acquire(self->ctx_, n);
      if (!granted.ok()) return CURL_READFUNC_ABORT;
      n = *granted;
    }
    if (self->req_.bodyReader == nullptr) {
      size_t k = n;
      std::memcpy(buf, self->body_.data() + self->bodyPos_, k);
      self->bodyPos_ += k;
      return k;
    }
    auto r = self->req_.bodyReader->read(buf, n);
    if (!r.ok()) {
      // Curl can carry only an abort code, so the reader's error is kept here for pump() and
      // transferError() to report.
      self->readerError_ = r.error();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }

  // Lets curl rewind an in-memory body, or a stream that can start again, when it must send
  // the request again on its own.
  static int onSeek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<Exchange*>(user);
    if (self->req_.bodyReader != nullptr) {
      auto* rewinder = dynamic_cast<Rewinder*>(self->req_.bodyReader);
      if (rewinder == nullptr || origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
      return rewinder->rewind().ok() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
    }
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > self->body_.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->bodyPos_ = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // Also tells the context's send observer the body bytes that went out since last time
  // (curl counts them as it hands them to the connection).
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Exchange*>(user);
    if (SendObserver* observer = self->ctx_.sendObserver()) {
      const int64_t now = static_cast<int64_t>(ulnow);
      if (now < self->uploaded_) self->uploaded_ = 0;  // curl began the body again
      if (now > self->uploaded_) observer->sent(now - self->uploaded_);
      self->uploaded_ = now;
    }
    return self->ctx_.done() ? 1 : 0;
  }

  Context ctx_;
  std::shared_ptr<Client::Pool> pool_;
  const ClientOptions& options_;  // the client's; it outlives its exchanges
  const Request req_;
  std::string_view body_;  // an in-memory request body
  std::unique_ptr<CurlHandles> h_;
  curl_slist* headerList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  Response resp_;
  std::string buffer_;
  size_t bufPos_ = 0;
  size_t bodyPos_ = 0;
  int64_t uploaded_ = 0;  // body bytes curl reported sent, told to the send observer
  std::optional<Error> readerError_;
  bool added_ = false;
  bool headersDone_ = false;
  bool gotHeaders_ = false;  // a complete status line and header block arrived
  bool finished_ = false;
  bool paused_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

// Replaces every entry whose name matches regardless of case, so after setting "content-type" an
// earlier "Content-Type" is gone. The new entry goes to the end.
void Request::setHeader(const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
  headers.emplace_back(name, value);
}

// Follows the same precedence as Exchange: reader, then view, then string. The result can be
// negative when a reader's length is unknown.
int64_t Request::bodySize() const {
  if (bodyReader != nullptr) return bodyLength;
  return static_cast<int64_t>(bodyView ? bodyView->size() : body.size());
}

// Returns the first match when a field is repeated. The pointer refers into headers and is valid
// only while that vector is unchanged.
const std::string* Response::find(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return &v;
  }
  return nullptr;
}

std::string Response::header(std::string_view name) const {
  const std::string* v = find(name);
  return v == nullptr ? std::string() : *v;
}

// Tells a field that is present but empty from one that is absent, which header() cannot do.
bool Response::hasHeader(std::string_view name) const {
  return find(name) != nullptr;
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>()) {}

Client::~Client() = default;

Result<Response> Client::send(const Context& ctx, Request req) const {
  int64_t bodyBytes = req.bodySize();
  if (!options_.bodyDeadlines || bodyBytes <= 0) {
    Exchange ex(ctx, pool_, options_, std::move(req));
    TW_RETURN_IF_ERROR(ex.start());
    return ex.drain();
  }
  int64_t cap = options_.sendLimit ? options_.sendLimit->bytesPerSecond() : uploadCap();
  RequestScope scope(ctx, transferDeadline(*options_.bodyDeadlines, bodyBytes, cap));
  Exchange ex(scope.ctx(), pool_, options_, std::move(req));
  Status started = ex.start();
  if (!started.ok()) return Fail(scope.explain(started.error()));
  Result<Response> res = ex.drain();
  if (!res.ok()) return Fail(scope.explain(res.error()));
  return res;
}

Result<std::unique_ptr<ResponseBody>> Client::open(const Context& ctx, Request req) const {
  // Allocated on the heap because curl holds the exchange's address for its callbacks, so it must
  // not move when it is handed to the caller.
  auto ex = std::make_unique<Exchange>(ctx, pool_, options_, std::move(req));
  TW_RETURN_IF_ERROR(ex->start());
  return std::unique_ptr<ResponseBody>(std::move(ex));
}

Response failedAnswer(ResponseBody& body, size_t limit) {
  Response resp = body.response();
  resp.body.clear();
  char chunk[4096];
  // The limit is tested before each read, so the body may exceed it by less than one chunk: with a
  // limit of 5000, two full reads give 8192 bytes.
  while (resp.body.size() < limit) {
    Result<size_t> n = body.read(chunk, sizeof chunk);
    if (!n.ok()) {
      n.ignore();  // the error text is made from what arrived
      break;
    }
    if (*n == 0) break;
    resp.body.append(chunk, *n);
  }
  body.close().ignore();
  return resp;
}

std::string percentEncode(std::string_view s, std::string_view keep) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps bytes from 128 up non-negative, as isalnum and the table index
  // require. Byte 0xC3 gives indexes 12 and 3, hence "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "a/b c" becomes "a/b%20c" with keepSlash and "a%2Fb%20c" without it.
std::string urlEscape(std::string_view s, bool keepSlash) {
  return percentEncode(s, keepSlash ? "/" : "");
}

std::string urlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be present, so stoi cannot throw. An incomplete or malformed escape is
    // copied as it stands: "100%" stays "100%", while "a%2Fb+c" becomes "a/b c".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<TimePoint> parseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  // timegm reads the fields as UTC whatever the local time zone. "Thu, 01 Jan 1970 00:00:10 GMT"
  // gives 10 seconds, or 10000000000 nanoseconds; the zone name after the seconds is not parsed.
  return UTCTimeFromUnixNanos(static_cast<int64_t>(timegm(&tm)) * 1000000000);
}

bool unsafeHeaderValue(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set, which a plain literal would lose. CR or
  // LF would end the header line early, and NUL would cut the text where it is passed on as a C
  // string.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace tarnwick::http
