/*
 * Runs each HTTP request as one libcurl transfer on a connection borrowed from a shared pool.
 * start() prepares the transfer, pump() drives it on the caller's own thread, and finish()
 * detaches it and decides whether the connection goes back to the pool. libcurl's callbacks record
 * headers, body bytes and pauses in the Transfer, which pump()'s stop condition then inspects.
 * perform() pumps to the end in one go, while open() stops at the headers and each read() pumps a
 * little further, so a stream makes no progress between reads.
 */
#include "storage/s3/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "util/format.h"
#include "util/safe_text.h"
#include "util/utils.h"

namespace tarnwick::storage::s3 {

namespace {

constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr long kSendBufferBytes = 1024 * 1024;
// Limits only the connections kept for reuse. Any number may be in use at once, because acquire()
// makes a new one whenever none is idle.
constexpr size_t kMaxIdleConnections = 32;
// The longest sleep between two checks of the context in pump(), and so about how long a
// cancellation can go unnoticed on a silent connection.
constexpr int kPollMillis = 100;

// Runs from the HttpClient constructor, before any handle exists, since the pool creates its
// handles only on demand. call_once also makes a second thread wait until the first has finished
// initialising.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One borrowed connection: a multi handle (whose connection cache keeps the TCP/TLS
// connection alive between requests) with one easy handle.
struct Conn {
  // Either handle stays null when curl cannot create it; acquire() checks for that, and the
  // destructor skips it. The easy handle has to be detached from the multi handle before a Conn is
  // destroyed, which Transfer::detach() takes care of.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Conn() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Conn() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

class ConnectionPool {
 public:
  explicit ConnectionPool(HttpOptions options) : options_(options) {}

  const HttpOptions& options() const { return options_; }

  // Takes the connection released last, which is the likeliest to be still open at the server. A
  // new one is created outside the lock, so other threads do not wait for it. Returns nullptr when
  // curl cannot make the handles.
  std::unique_ptr<Conn> acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Conn>();
    if (c->multi == nullptr || c->easy == nullptr) return nullptr;
    return c;
  }

  void release(std::unique_ptr<Conn> c) {
    std::lock_guard<std::mutex> lock(mu_);
    // Beyond the limit c keeps its connection, which is closed when the parameter is destroyed,
    // after the lock is released.
    if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(c));
  }

 private:
  const HttpOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
};

// The state of one request. curl keeps raw pointers to this object, to errbuf and to the header
// list, so a Transfer must stay at one address until it is detached; that is why it is handled
// through unique_ptr.
struct HttpStream::Transfer {
  Context ctx;
  std::string method;
  std::string url;
  std::string_view body;
  size_t bodyOffset = 0;
  curl_slist* headers = nullptr;
  std::unique_ptr<Conn> conn;
  // True while the easy handle is attached to the multi handle. It lets detach() run twice, from
  // finish() and again from the destructor, when conn may already have been moved away.
  bool added = false;

  HttpResponse response;
  bool headersDone = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Where the write callback puts body bytes: the whole body (collect), or the reader's
  // buffer with the overflow of one callback in pending.
  bool collect = false;
  bool paused = false;
  char* userBuf = nullptr;
  size_t userCap = 0;
  size_t userFilled = 0;
  // pending holds body bytes that had no room in a reader's buffer, and pendingOffset marks the
  // first unread one. The two are level when nothing waits.
  std::string pending;
  size_t pendingOffset = 0;

  explicit Transfer(const Context& c) : ctx(c) {}
  ~Transfer() {
    detach();
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  void detach() {
    if (added) curl_multi_remove_handle(conn->multi, conn->easy);
    added = false;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    // A status line starts a new header block, so the headers of an earlier interim answer are
    // dropped.
    if (line.rfind("HTTP/", 0) == 0) {
      t->response.headers.clear();
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->conn->easy, CURLINFO_RESPONSE_CODE, &code);
      // A blank line ends a header block. After a 1xx answer such as 100 the real one is still to
      // come, so headersDone stays false.
      if (code >= 200) {
        t->response.status = code;
        t->headersDone = true;
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.emplace_back(asciiLower(line.substr(0, colon)),
                                       trimHeaderValue(line.substr(colon + 1)));
    }
    // curl aborts the transfer if a callback reports fewer bytes than it was given.
    return size * n;
  }

  // With a 4096-byte reader buffer and a chunk of 16384, 4096 bytes go straight to the reader and
  // 12288 into pending. The next chunk finds the buffer full and bytes waiting, so it is held
  // back. Order is kept because read() empties pending before it offers a buffer.
  static size_t onWrite(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    if (t->collect) {
      t->response.body.append(data, len);
      return len;
    }
    bool roomForReader = t->userBuf != nullptr && t->userFilled < t->userCap;
    if (!roomForReader && t->pendingOffset < t->pending.size()) {
      // Nobody is reading and one chunk is already waiting: hold the transfer, so that
      // memory stays at one chunk however fast the server sends.
      t->paused = true;
      // curl keeps the refused chunk and hands it over again after the transfer is resumed.
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t direct = 0;
    if (t->userBuf != nullptr) {
      // This is 0 when the buffer is already full, and the whole chunk then goes to pending.
      direct = std::min(len, t->userCap - t->userFilled);
      std::memcpy(t->userBuf + t->userFilled, data, direct);
      t->userFilled += direct;
    }
    // Everything in pending has been read, so its space is reused and the offset restarts with the
    // new bytes.
    if (t->pendingOffset == t->pending.size()) {
      t->pending.clear();
      t->pendingOffset = 0;
    }
    t->pending.append(data + direct, len - direct);
    return len;
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // bodyOffset never passes the end, as onSeek refuses larger offsets, so the subtraction cannot
    // wrap. At the end len is 0, which tells curl the body is complete.
    size_t len = std::min(size * n, t->body.size() - t->bodyOffset);
    std::memcpy(buf, t->body.data() + t->bodyOffset, len);
    t->bodyOffset += len;
    return len;
  }

  // curl rewinds the body through this when it must send it again, for example after a reused
  // connection turned out to be closed.
  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->body.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->bodyOffset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero result makes curl abort with CURLE_ABORTED_BY_CALLBACK, which failure()
    // translates into the context's error.
    return static_cast<Transfer*>(self)->ctx.done() ? 1 : 0;
  }

  void setup(const HttpRequest& req, const HttpOptions& opt) {
    CURL* e = conn->easy;
    // Removes the previous borrower's options, including callback pointers to its Transfer. Open
    // connections survive a reset.
    curl_easy_reset(e);
    // Method and URL are copied because a stream may need them for an error message after the
    // request is gone. The body is only a view.
    method = req.method;
    url = req.url;
    body = req.body;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for timeouts, which would not work with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(opt.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(opt.lowSpeedBytes));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opt.lowSpeedTime.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferBytes);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // Without this curl would not call onProgress at all. No total timeout is set, so a long
    // download may run as long as it keeps moving.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    setMethod(e);
    for (const auto& [name, value] : req.headers)
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // No "Expect: 100-continue" round trip before bodies.
    headers = curl_slist_append(headers, "Expect:");
    // curl does not copy the list, so it is freed only in the destructor, after detach().
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  }

  void setMethod(CURL* e) {
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      return;
    }
    if (method == "HEAD") {
      // Otherwise curl would wait for the body that the Content-Length of a HEAD answer announces.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      return;
    }
    if (method == "PUT" || method == "POST") {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      if (method == "PUT") {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        // Giving the size up front, even 0, makes curl send a Content-Length instead of a chunked
        // body.
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
      } else {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      }
      return;
    }
    // Methods such as DELETE go out without a body, whatever the request holds.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Error failure() const {
    // The context's error is wrapped, so that callers can tell a cancellation from a network
    // failure. Otherwise errbuf is preferred, being more specific than the text for the code.
    if (result == CURLE_ABORTED_BY_CALLBACK && ctx.done()) {
      return errorf("%s %s: %w", method, redactURL(url), *ctx.err());
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    return errorf("%s %s: %s", method, redactURL(url), text);
  }

  // Drives the transfer until stop() holds or it ends. A failed transfer or an ended
  // context is an error.
  template <class Stop>
  Status pump(Stop stop) {
    // A transfer that has already ended skips the loop, so a failure is reported again by each
    // later call.
    while (!done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(conn->multi, &running);
      // done stays false here, so finish() will not put the connection back in the pool.
      if (mc != CURLM_OK)
        return Fail(errorf("%s %s: %s", method, redactURL(url), curl_multi_strerror(mc)));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(conn->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Checked before the context: a transfer that completes just as the deadline passes still
      // counts as a success.
      if (done || stop()) break;
      if (ctx.done()) {
        // Recorded as if onProgress had aborted, so that failure() names the context's error and
        // the connection is not reused.
        result = CURLE_ABORTED_BY_CALLBACK;
        done = true;
        break;
      }
      curl_multi_poll(conn->multi, nullptr, 0, kPollMillis, nullptr);
    }
    if (done && result != CURLE_OK) return Fail(failure());
    return OkStatus();
  }
};

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

HttpClient::HttpClient(HttpOptions options) : pool_(std::make_shared<ConnectionPool>(options)) {
  globalInit();
}

HttpClient::~HttpClient() = default;

namespace {

Result<std::unique_ptr<HttpStream::Transfer>> start(ConnectionPool& pool, const Context& ctx,
                                                    const HttpRequest& request) {
  if (ctx.done()) {
    return Fail(errorf("%s %s: %w", request.method, redactURL(request.url), *ctx.err()));
  }
  auto t = std::make_unique<HttpStream::Transfer>(ctx);
  // From here each early return destroys t and closes the connection with it; only finish() puts
  // one back.
  t->conn = pool.acquire();
  if (t->conn == nullptr) return Fail("failed to initialise an HTTP transfer");
  t->setup(request, pool.options());
  if (curl_multi_add_handle(t->conn->multi, t->conn->easy) != CURLM_OK) {
    return Fail("failed to start an HTTP transfer");
  }
  t->added = true;
  return t;
}

// Gives the connection back for reuse once its transfer ended cleanly.
void finish(ConnectionPool& pool, std::unique_ptr<HttpStream::Transfer> t) {
  // close() followed by the destructor calls this twice, the second time with null.
  if (!t || !t->conn) return;
  // A stream given up before pump() saw its end still has body bytes on the wire, which the next
  // request would take for its own answer. Such a connection is closed.
  bool reusable = t->done && t->result == CURLE_OK;
  // Must come before the release, since another thread may borrow the connection at once.
  t->detach();
  if (reusable) pool.release(std::move(t->conn));
}

}  // namespace

Result<HttpResponse> HttpClient::perform(const Context& ctx, const HttpRequest& request) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<HttpStream::Transfer> t, start(*pool_, ctx, request));
  t->collect = true;
  // The stop condition never holds, so this returns only at the end or on failure. A partly
  // received response is then discarded.
  Status st = t->pump([] { return false; });
  HttpResponse response = std::move(t->response);
  finish(*pool_, std::move(t));
  if (!st.ok()) return Fail(st.error());
  return response;
}

Result<std::unique_ptr<HttpStream>> HttpClient::open(const Context& ctx,
                                                     const HttpRequest& request) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<HttpStream::Transfer> t, start(*pool_, ctx, request));
  HttpStream::Transfer* raw = t.get();
  Status st = t->pump([raw] { return raw->headersDone; });
  if (!t->headersDone) {
    finish(*pool_, std::move(t));
    if (!st.ok()) return Fail(st.error());
    return Fail(errorf("%s %s: response without headers", request.method, redactURL(request.url)));
  }
  // A transfer that failed after its headers reports the failure once the bytes that
  // did arrive have been read.
  if (!st.ok()) st.ignore();
  // A short response may be complete by now, with its body in pending, from where read() serves
  // it.
  return std::unique_ptr<HttpStream>(new HttpStream(pool_, std::move(t)));
}

HttpStream::HttpStream(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Transfer> t)
    : pool_(std::move(pool)), t_(std::move(t)) {
  // Copied so that response() still answers after close() has destroyed the transfer.
  response_.status = t_->response.status;
  response_.headers = t_->response.headers;
}

HttpStream::~HttpStream() {
  finish(*pool_, std::move(t_));
}

Result<size_t> HttpStream::read(char* buf, size_t n) {
  if (!t_) return Fail("read of a closed response body");
  // With no room userFilled could never rise above 0, and pump() would have no bytes to stop for.
  if (n == 0) return size_t{0};
  Transfer& t = *t_;
  if (t.pendingOffset < t.pending.size()) {
    size_t len = std::min(n, t.pending.size() - t.pendingOffset);
    std::memcpy(buf, t.pending.data() + t.pendingOffset, len);
    t.pendingOffset += len;
    return len;
  }
  // The buffer must be in place before the transfer resumes, because curl may call onWrite from
  // inside curl_easy_pause.
  t.userBuf = buf;
  t.userCap = n;
  t.userFilled = 0;
  if (t.paused) {
    // Cleared before the call, as onWrite may pause again during it.
    t.paused = false;
    curl_easy_pause(t.conn->easy, CURLPAUSE_CONT);  // may deliver the held chunk at once
  }
  // Stops at the first bytes, so a read often returns less than n.
  Status st = t.pump([&t] { return t.userFilled > 0; });
  size_t got = t.userFilled;
  t.userBuf = nullptr;
  if (got > 0) {
    // The bytes that arrived before a failure come first; the failure stays with the
    // transfer and ends the next read.
    if (!st.ok()) st.ignore();
    return got;
  }
  if (!st.ok()) return Fail(st.error());
  return size_t{0};
}

Status HttpStream::close() {
  finish(*pool_, std::move(t_));
  return OkStatus();
}

}  // namespace tarnwick::storage::s3
