#include "util/guarded_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "util/file_descriptor.h"
#include "util/memory.h"
#include "util/net.h"
#include "util/utils.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 26\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"message\":\"server busy\"}";
// How long the rest of a refused request is read and dropped before the close, so that the
// close does not reset the connection (and the refusal with it) while the client sends.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// epoll data of the two descriptors that are no connection.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

bool knownMethod(std::string_view m) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    if (m == k) return true;
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// text with its %XX escapes decoded (a malformed escape stays), and "+" as a space in a
// query.
std::string decoded(std::string_view target, bool query) {
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    int hi = 0;
    int lo = 0;
    if (target[i] == '%' && i + 2 < target.size() && (hi = hexDigit(target[i + 1])) >= 0 &&
        (lo = hexDigit(target[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += query && target[i] == '+' ? ' ' : target[i];
    }
  }
  return out;
}

// The path part of a request target, decoded.
std::string decodedPath(std::string_view target) {
  return decoded(target.substr(0, target.find_first_of("?#")), false);
}

std::string_view trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool containsToken(std::string_view value, std::string_view token) {
  for (size_t pos = 0; pos <= value.size();) {
    size_t comma = std::min(value.find(',', pos), value.size());
    if (equalFold(trimmed(value.substr(pos, comma - pos)), token)) return true;
    pos = comma + 1;
  }
  return false;
}

// Workers started on demand, up to the limit, taking tasks from an unbounded queue (the
// server bounds it: one task per open connection at most). A worker that finds nothing to
// do for a while ends, so that a server at rest holds no workers.
class WorkerPool {
 public:
  WorkerPool(size_t workers, std::chrono::milliseconds idleWorker)
      : workers_(std::max<size_t>(workers, 1)), idleWorker_(idleWorker) {}
  ~WorkerPool() { shutdown(); }

  void submit(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    reapLocked();
    jobs_.push_back(std::move(fn));
    if (idle_ >= jobs_.size() || threads_.size() >= workers_) {
      cv_.notify_one();
      return;
    }
    auto it = threads_.emplace(threads_.end());
    ++alive_;
    *it = std::jthread([this, it] { work(it); });
  }

  // Tasks queued still run; then every worker is joined.
  void shutdown() {
    std::list<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.splice(threads.end(), threads_);
      threads.splice(threads.end(), ended_);
    }
    cv_.notify_all();
    threads.clear();  // joins
  }

  size_t alive() const { return alive_.load(); }
  // Workers whose stacks are still mapped: alive, or ended and not yet joined.
  size_t unjoined() const {
    std::lock_guard lock(mu_);
    return threads_.size() + ended_.size();
  }

 private:
  using Slot = std::list<std::jthread>::iterator;

  void work(Slot self) {
    std::unique_lock lock(mu_);
    bool gaveBack = false;
    for (;;) {
      ++idle_;
      cv_.wait_for(lock, idleWorker_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        // The last worker of a burst joins the others that ended (each keeps its stack until
        // it is joined) and gives back what the burst freed. It stays a worker meanwhile, so
        // that a submit never waits to join it, and serves what came during the trim.
        if (alive_ == 1 && !stopping_ && !gaveBack) {
          std::list<std::jthread> others;
          others.splice(others.end(), ended_);
          lock.unlock();
          others.clear();  // joins: each has left its loop
          giveBackFreeMemory(/*shrinkCaches=*/true);
          lock.lock();
          gaveBack = true;
          if (!jobs_.empty()) continue;
        }
        // Idle for long enough, or stopping with nothing left: the thread ends. Its handle
        // moves to the ended list, joined by the next submit, the last worker of a later
        // burst or shutdown.
        if (!stopping_) ended_.splice(ended_.end(), threads_, self);
        --alive_;
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the task's state goes before the next wait
      lock.lock();
      gaveBack = false;
    }
  }

  void reapLocked() {
    while (!ended_.empty()) {
      std::jthread t = std::move(ended_.front());
      ended_.pop_front();
      t.join();
    }
  }

  const size_t workers_;
  const std::chrono::milliseconds idleWorker_;
  std::atomic<size_t> alive_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t idle_ = 0;                         // workers waiting for a task; guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::list<std::jthread> threads_;         // live workers; guarded by mu_
  std::list<std::jthread> ended_;           // ended, not yet joined; guarded by mu_
};

}  // namespace

std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::optional<std::string> HttpRequest::param(std::string_view name) const {
  size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(target).substr(q + 1);
  query = query.substr(0, query.find('#'));
  for (size_t pos = 0; pos <= query.size();) {
    size_t amp = std::min(query.find('&', pos), query.size());
    std::string_view pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    if (decoded(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string() : decoded(pair.substr(eq + 1), true);
    }
    pos = amp + 1;
  }
  return std::nullopt;
}

void HttpResponse::setContent(std::string text, std::string_view contentType) {
  body = std::move(text);
  setHeader("Content-Type", std::string(contentType));
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (equalFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

// The loop's state. Connections, their buffers and the timers belong to the loop thread;
// workers hand their results back through done_ and the wake-up descriptor.
struct GuardedServer::Loop {
  enum class Phase {
    kIdle,       // between requests
    kHead,       // reading the request line and headers
    kBody,       // reading a body of known length
    kChunked,    // reading a chunked body
    kHandling,   // the handler runs
    kStreaming,  // the answer's head is out; its next piece is being produced
    kWriting,    // the answer is being written
    kLingering,  // an error answer is out: what the client still sends is read and dropped
  };
  enum class ChunkState { kSize, kData, kDataEnd, kTrailer };

  struct Conn {
    uint64_t id = 0;
    FileDescriptor fd;
    Phase phase = Phase::kIdle;
    std::string in;  // bytes read and not yet consumed
    HttpRequest req;
    size_t headBytes = 0;
    size_t bodyLeft = 0;
    ChunkState chunk = ChunkState::kSize;
    bool oversized = false;  // the body is being dropped; the answer will be 413
    bool headOnly = false;
    bool closeAfter = false;
    bool linger = false;
    std::string out;
    size_t outPos = 0;
    std::shared_ptr<HttpResponse::Stream> stream;
    bool streamEnded = false;
    size_t served = 0;
    Clock::time_point idleSince;
    Clock::time_point requestStart;
    Clock::time_point lastIo;
    Clock::time_point writeStart;
    Clock::time_point armed = kNever;
    bool readable = true;  // edge-triggered: there may be unread data
    bool writable = true;
    // What the connection's request in progress holds (its buffers, and a request handed
    // to a worker until its answer is back), as counted in heldTotal.
    size_t held = 0;
    size_t jobHeld = 0;
    bool waitingRoom = false;  // in roomWaiters: reading waits for the budget
    bool hungUp = false;       // the client has reset or closed the connection both ways
  };

  // What a worker hands back: a whole answer, or the next piece of a streamed one.
  struct Done {
    uint64_t id;
    bool piece;
    bool ok;
    bool ended;
    HttpResponse res;
    std::string text;
  };

  Loop(const ServerLimits& l, HttpHandlers h)
      : limits(l),
        handlers(std::move(h)),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        pool(l.workers, l.idleWorker) {}

  const ServerLimits& limits;
  const HttpHandlers handlers;
  FileDescriptor listener;
  FileDescriptor wake;
  FileDescriptor epoll;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> rejected{0};
  // Written by the loop thread only; read by bufferedBytes() too.
  std::atomic<size_t> heldTotal{0};

  std::mutex doneMu;
  std::vector<Done> done;  // guarded by doneMu

  // Loop thread only.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::set<std::pair<Clock::time_point, uint64_t>> timers;
  uint64_t nextId = 2;
  Clock::time_point now;
  Clock::time_point acceptPausedUntil;
  bool acceptPaused = false;
  std::vector<uint64_t> roomWaiters;  // connections whose reading waits for the budget
  char buf[64 * 1024];

  // Last: it goes first, joining the workers while what they use still exists.
  WorkerPool pool;

  void post(Done d) {
    bool first;
    {
      std::lock_guard lock(doneMu);
      first = done.empty();
      done.push_back(std::move(d));
    }
    if (first) signal();
  }

  void signal() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }

  bool run();
  void accept();
  void onEvent(Conn& c, uint32_t events);
  void readAndParse(Conn& c);
  void resume(uint64_t id);
  bool parse(Conn& c);
  bool parseHead(Conn& c, size_t& pos);
  bool startBody(Conn& c);
  bool parseChunked(Conn& c, size_t& pos);
  void dispatch(Conn& c);
  void answerError(Conn& c, int status);
  void answer(Conn& c, HttpResponse res);
  void appendPiece(Conn& c, std::string_view text, bool ended);
  void flush(Conn& c);
  void requestPiece(Conn& c);
  void finishAnswer(Conn& c);
  void drainDone();
  void expire();
  Clock::time_point deadline(const Conn& c) const;
  void rearm(Conn& c);
  void close(Conn& c);
  int waitMillis() const;
  void account(Conn& c);
  size_t readRoom(Conn& c);
  void wakeRoomWaiters();
};

// Counts what c's request in progress holds: its buffers (their capacity, what the
// allocator gave them), the head and body of a request still arriving, and a request
// handed to a worker.
void GuardedServer::Loop::account(Conn& c) {
  size_t held = c.in.capacity() + c.out.capacity() + c.jobHeld;
  if (c.phase == Phase::kHead || c.phase == Phase::kBody || c.phase == Phase::kChunked) {
    held += c.headBytes + c.req.body.capacity();
  }
  if (held == c.held) return;
  heldTotal.store(heldTotal.load(std::memory_order_relaxed) - c.held + held,
                  std::memory_order_relaxed);
  c.held = held;
}

// How many bytes c may read now: what is left of the budget, or at least what is left of
// its own allowance; 0 puts c among the connections waiting for room.
size_t GuardedServer::Loop::readRoom(Conn& c) {
  account(c);
  size_t total = heldTotal.load(std::memory_order_relaxed);
  size_t room = total < limits.bufferBudget ? limits.bufferBudget - total : 0;
  if (c.held < kConnectionAllowance) room = std::max(room, kConnectionAllowance - c.held);
  if (room == 0 && !c.waitingRoom) {
    c.waitingRoom = true;
    roomWaiters.push_back(c.id);
  }
  return std::min(room, sizeof buf);
}

// Room was given back: the connections waiting for it read again, in the order they came.
void GuardedServer::Loop::wakeRoomWaiters() {
  std::vector<uint64_t> waiting;
  waiting.swap(roomWaiters);
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (heldTotal.load(std::memory_order_relaxed) >= limits.bufferBudget) {
      // Still spent: the rest wait on, ahead of any that came meanwhile.
      roomWaiters.insert(roomWaiters.begin(), waiting.begin() + static_cast<ptrdiff_t>(i),
                         waiting.end());
      return;
    }
    auto it = conns.find(waiting[i]);
    if (it == conns.end()) continue;
    it->second->waitingRoom = false;
    resume(waiting[i]);
  }
}

Clock::time_point GuardedServer::Loop::deadline(const Conn& c) const {
  switch (c.phase) {
    case Phase::kIdle:
      return c.idleSince + limits.idleTimeout;
    case Phase::kHead:
    case Phase::kBody:
    case Phase::kChunked:
      return std::min(c.requestStart + limits.requestDeadline, c.lastIo + limits.ioTimeout);
    case Phase::kHandling:
      return kNever;
    case Phase::kStreaming:
      return c.writeStart + limits.writeDeadline;
    case Phase::kWriting:
      return std::min(c.writeStart + limits.writeDeadline, c.lastIo + limits.ioTimeout);
    case Phase::kLingering:
      return c.writeStart + std::min<std::chrono::milliseconds>(limits.ioTimeout, kLingerTime);
  }
  return kNever;
}

// Timers are armed lazily: an armed time earlier than the connection's deadline only
// makes the loop look again then; progress (which moves deadlines later) costs nothing.
void GuardedServer::Loop::rearm(Conn& c) {
  Clock::time_point d = deadline(c);
  if (d == kNever || c.armed <= d) return;
  if (c.armed != kNever) timers.erase({c.armed, c.id});
  c.armed = d;
  timers.insert({d, c.id});
}

void GuardedServer::Loop::expire() {
  while (!timers.empty() && timers.begin()->first <= now) {
    uint64_t id = timers.begin()->second;
    timers.erase(timers.begin());
    auto it = conns.find(id);
    if (it == conns.end()) continue;
    Conn& c = *it->second;
    c.armed = kNever;
    Clock::time_point d = deadline(c);
    if (d <= now) {
      close(c);
    } else if (d != kNever) {
      c.armed = d;
      timers.insert({d, c.id});
    }
  }
}

int GuardedServer::Loop::waitMillis() const {
  Clock::time_point next = timers.empty() ? kNever : timers.begin()->first;
  if (acceptPaused) next = std::min(next, acceptPausedUntil);
  if (next == kNever) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

void GuardedServer::Loop::close(Conn& c) {
  if (c.armed != kNever) timers.erase({c.armed, c.id});
  heldTotal.store(heldTotal.load(std::memory_order_relaxed) - c.held, std::memory_order_relaxed);
  const uint64_t id = c.id;  // the key must outlive the element it is erased with
  conns.erase(id);           // closes the descriptor
}

void GuardedServer::Loop::accept() {
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop taking connections for a moment rather than spin.
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, listener.get(), nullptr);
        acceptPaused = true;
        acceptPausedUntil = now + std::chrono::milliseconds(100);
      }
      return;
    }
    if (conns.size() >= limits.maxConnections) {
      ++rejected;
      // Never blocks: a client that does not read gets nothing, and the close follows.
      [[maybe_unused]] ssize_t n =
          ::send(fd, kBusyAnswer.data(), kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      continue;
    }
    // TCP_NODELAY, when set, comes with the listener's options.
    auto c = std::make_unique<Conn>();
    c->id = nextId++;
    c->fd = FileDescriptor(fd);
    c->idleSince = now;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = c->id;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;
    Conn& ref = *c;
    conns.emplace(ref.id, std::move(c));
    rearm(ref);
  }
}

void GuardedServer::Loop::onEvent(Conn& c, uint32_t events) {
  uint64_t id = c.id;
  if (events & (EPOLLHUP | EPOLLERR)) c.hungUp = true;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.readable = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c.writable = true;
  if (c.phase == Phase::kWriting && c.writable) flush(c);
  resume(id);
}

// Reads what the socket holds while a request is wanted, and parses it. While a handler
// runs or an answer is written nothing more is read: the socket's buffer holds what a
// pipelining client sends, and the client waits.
void GuardedServer::Loop::readAndParse(Conn& c) {
  for (;;) {
    bool wanted = c.phase == Phase::kIdle || c.phase == Phase::kHead || c.phase == Phase::kBody ||
                  c.phase == Phase::kChunked;
    if (!wanted && c.phase != Phase::kLingering) return;
    // What is dropped needs no room.
    size_t room = wanted ? readRoom(c) : sizeof buf;
    if (room == 0) {
      // Waiting for room, it would not see its client gone (reset, or closed both ways):
      // no answer can reach it, and what it holds goes now.
      if (c.hungUp) close(c);
      return;
    }
    ssize_t n = ::recv(c.fd.get(), buf, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.readable = false;
      return;
    }
    if (n <= 0) {
      // The client has gone (or closed its end): nothing more can arrive.
      close(c);
      return;
    }
    if (c.phase == Phase::kLingering) continue;
    c.lastIo = now;
    // A short read emptied the socket: with edge-triggered events, new bytes are
    // announced anew.
    if (static_cast<size_t>(n) < room) c.readable = false;
    c.in.append(buf, static_cast<size_t>(n));
    if (!parse(c) || !c.readable) return;
  }
}

// Consumes what c.in holds, request after request while answers complete at once; false
// when the connection closed.
bool GuardedServer::Loop::parse(Conn& c) {
  uint64_t id = c.id;
  size_t pos = 0;
  while (pos < c.in.size()) {
    if (c.phase == Phase::kIdle) {
      c.phase = Phase::kHead;
      c.requestStart = now;
      c.lastIo = now;
      c.req = HttpRequest{};
      c.headBytes = 0;
    }
    bool more = true;
    if (c.phase == Phase::kHead) {
      more = parseHead(c, pos);
    } else if (c.phase == Phase::kBody) {
      size_t n = std::min(c.bodyLeft, c.in.size() - pos);
      if (!c.oversized) c.req.body.append(c.in, pos, n);
      pos += n;
      c.bodyLeft -= n;
      if (c.bodyLeft == 0) dispatch(c);
    } else if (c.phase == Phase::kChunked) {
      more = parseChunked(c, pos);
    } else {
      break;  // a handler runs or an answer is written: the rest waits
    }
    if (!conns.contains(id)) return false;
    // Still in the same part of the request without having finished it: bytes are missing.
    if (!more && (c.phase == Phase::kHead || c.phase == Phase::kChunked)) break;
  }
  c.in.erase(0, pos);
  if (c.phase == Phase::kLingering || (c.in.empty() && c.in.capacity() > 4096)) {
    std::string().swap(c.in);
  }
  return true;
}

// Goes on with a connection whose answer has ended outside the parser: a pipelined
// request may wait in its buffer, more bytes in its socket.
void GuardedServer::Loop::resume(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = *it->second;
  if (c.phase == Phase::kIdle && !c.in.empty() && !parse(c)) return;
  if (c.readable) readAndParse(c);
  if (auto again = conns.find(id); again != conns.end()) {
    account(*again->second);
    rearm(*again->second);
  }
}

// Parses head lines from pos; false when more bytes are needed or an answer was given.
bool GuardedServer::Loop::parseHead(Conn& c, size_t& pos) {
  for (;;) {
    size_t nl = c.in.find('\n', pos);
    size_t limit = c.req.method.empty() ? kMaxRequestLine : kMaxHeaderLine;
    if (nl == std::string::npos) {
      if (c.in.size() - pos > limit || c.headBytes + (c.in.size() - pos) > kMaxHead) {
        answerError(c, c.req.method.empty() ? 414 : 400);
      }
      return false;
    }
    std::string_view line(c.in.data() + pos, nl - pos);
    c.headBytes += line.size() + 1;
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > limit || c.headBytes > kMaxHead) {
      answerError(c, c.req.method.empty() ? 414 : 400);
      return false;
    }
    if (c.req.method.empty()) {
      if (line.empty()) continue;  // stray line ends between requests
      size_t sp1 = line.find(' ');
      size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      std::string_view version = sp2 == std::string_view::npos ? "" : line.substr(sp2 + 1);
      if (sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1 ||
          (version != "HTTP/1.1" && version != "HTTP/1.0") || !knownMethod(line.substr(0, sp1))) {
        c.req.method = "?";
        answerError(c, 400);
        return false;
      }
      c.req.method = std::string(line.substr(0, sp1));
      c.req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      c.req.path = decodedPath(c.req.target);
      c.headOnly = c.req.method == "HEAD";
      c.closeAfter = version == "HTTP/1.0";
      continue;
    }
    if (line.empty()) return startBody(c);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      answerError(c, 400);
      return false;
    }
    c.req.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trimmed(line.substr(colon + 1))));
  }
}

// The head is complete: decides how the body comes, or dispatches a request without one.
bool GuardedServer::Loop::startBody(Conn& c) {
  std::string_view connection = c.req.header("Connection");
  if (containsToken(connection, "close")) c.closeAfter = true;
  if (containsToken(connection, "keep-alive")) c.closeAfter = false;
  if (++c.served >= limits.keepAliveRequests) c.closeAfter = true;
  c.oversized = false;
  std::string_view te = c.req.header("Transfer-Encoding");
  std::string_view length = c.req.header("Content-Length");
  bool expects = false;
  if (!te.empty()) {
    if (!containsToken(te, "chunked")) {
      answerError(c, 400);
      return false;
    }
    c.phase = Phase::kChunked;
    c.chunk = ChunkState::kSize;
    expects = true;
  } else if (!length.empty()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec != std::errc() || end != length.data() + length.size()) {
      answerError(c, 400);
      return false;
    }
    c.bodyLeft = n;
    c.oversized = n > limits.maxBody;
    c.phase = Phase::kBody;
    expects = n > 0;
  }
  if (!expects) {
    dispatch(c);
    return false;
  }
  if (!c.oversized && equalFold(c.req.header("Expect"), "100-continue")) {
    c.out.append(kContinue);
    const uint64_t id = c.id;  // a failed write closes c
    flush(c);
    return conns.contains(id);
  }
  return true;
}

// Decodes chunked body bytes from pos; false when more bytes are needed or the request
// was dispatched or answered.
bool GuardedServer::Loop::parseChunked(Conn& c, size_t& pos) {
  while (pos < c.in.size()) {
    if (c.chunk == ChunkState::kData) {
      size_t n = std::min(c.bodyLeft, c.in.size() - pos);
      if (!c.oversized) {
        c.oversized = c.req.body.size() + n > limits.maxBody;
        if (c.oversized) {
          std::string().swap(c.req.body);
        } else {
          c.req.body.append(c.in, pos, n);
        }
      }
      pos += n;
      c.bodyLeft -= n;
      if (c.bodyLeft == 0) c.chunk = ChunkState::kDataEnd;
      continue;
    }
    size_t nl = c.in.find('\n', pos);
    if (nl == std::string::npos) {
      if (c.in.size() - pos > kMaxHeaderLine) answerError(c, 400);
      return false;
    }
    std::string_view line(c.in.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (c.chunk == ChunkState::kDataEnd) {
      if (!line.empty()) {
        answerError(c, 400);
        return false;
      }
      c.chunk = ChunkState::kSize;
    } else if (c.chunk == ChunkState::kSize) {
      std::string_view digits = trimmed(line.substr(0, line.find(';')));
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        answerError(c, 400);
        return false;
      }
      c.bodyLeft = n;
      c.chunk = n == 0 ? ChunkState::kTrailer : ChunkState::kData;
    } else if (line.empty()) {  // the trailer's end
      dispatch(c);
      return false;
    }
  }
  return false;
}

void GuardedServer::Loop::dispatch(Conn& c) {
  if (c.oversized) return answerError(c, 413);
  c.phase = Phase::kHandling;
  HttpResponse res;
  if (handlers.quick && handlers.quick(c.req, res)) return answer(c, std::move(res));
  if (!handlers.handle) {
    res.status = 404;
    return answer(c, std::move(res));
  }
  uint64_t id = c.id;
  // The request goes to the worker; what it holds stays counted until its answer is back.
  c.jobHeld = c.headBytes + c.req.body.capacity();
  pool.submit([this, id, req = std::move(c.req)] {
    Done d{id, false, true, false, {}, {}};
    try {
      handlers.handle(req, d.res);
    } catch (const std::exception&) {
      d.res = HttpResponse{};
      d.res.status = 500;
    }
    post(std::move(d));
  });
}

// An answer of the server's own (a malformed or oversized request); the connection closes
// after it, as nothing after a broken request can be trusted.
void GuardedServer::Loop::answerError(Conn& c, int status) {
  c.closeAfter = true;
  c.linger = true;
  c.phase = Phase::kHandling;
  HttpResponse res;
  res.status = status;
  if (status == 413 && handlers.tooLarge) handlers.tooLarge(res);
  answer(c, std::move(res));
}

void GuardedServer::Loop::answer(Conn& c, HttpResponse res) {
  // The request is done with: what it held goes now, not when the next one comes.
  c.req = HttpRequest{};
  c.jobHeld = 0;
  std::string& o = c.out;
  o += "HTTP/1.1 ";
  o += std::to_string(res.status);
  o += ' ';
  o += reasonPhrase(res.status);
  o += "\r\n";
  for (const auto& [k, v] : res.headers) {
    o += k;
    o += ": ";
    o += v;
    o += "\r\n";
  }
  bool streamed = static_cast<bool>(res.stream);
  if (streamed) {
    o += "Transfer-Encoding: chunked\r\n";
  } else {
    o += "Content-Length: ";
    o += std::to_string(res.body.size());
    o += "\r\n";
  }
  o += c.closeAfter ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  c.writeStart = now;
  c.lastIo = now;
  c.streamEnded = true;
  if (!c.headOnly) {
    if (streamed) {
      c.stream = std::make_shared<HttpResponse::Stream>(std::move(res.stream));
      c.streamEnded = false;
      if (!res.body.empty()) appendPiece(c, res.body, false);
    } else {
      o += res.body;
    }
  }
  c.phase = Phase::kWriting;
  flush(c);
}

void GuardedServer::Loop::appendPiece(Conn& c, std::string_view text, bool ended) {
  if (!text.empty()) {
    char size[20];
    auto [end, ec] = std::to_chars(size, size + sizeof size, text.size(), 16);
    c.out.append(size, end);
    c.out += "\r\n";
    c.out += text;
    c.out += "\r\n";
  }
  if (ended) {
    c.out += "0\r\n\r\n";
    c.streamEnded = true;
    c.stream.reset();
  }
}

// Writes what c.out holds; when it is all out, the answer goes on or ends.
void GuardedServer::Loop::flush(Conn& c) {
  while (c.outPos < c.out.size()) {
    ssize_t n = ::send(c.fd.get(), c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.writable = false;
      return;
    }
    if (n < 0) return close(c);
    c.outPos += static_cast<size_t>(n);
    c.lastIo = now;
  }
  c.out.clear();
  c.outPos = 0;
  // A held connection keeps no large buffer between answers.
  if (c.out.capacity() > 4096) std::string().swap(c.out);
  if (c.phase == Phase::kWriting) finishAnswer(c);
}

void GuardedServer::Loop::finishAnswer(Conn& c) {
  if (!c.streamEnded) return requestPiece(c);
  if (c.closeAfter && c.linger) {
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = Phase::kLingering;
    c.writeStart = now;
    return;
  }
  if (c.closeAfter) return close(c);
  c.phase = Phase::kIdle;
  c.idleSince = now;
  c.headOnly = false;
}

void GuardedServer::Loop::requestPiece(Conn& c) {
  c.phase = Phase::kStreaming;
  pool.submit([this, id = c.id, stream = c.stream] {
    Done d{id, true, false, false, {}, {}};
    try {
      d.ok = (*stream)(d.text, d.ended);
    } catch (const std::exception&) {
      d.ok = false;
    }
    post(std::move(d));
  });
}

void GuardedServer::Loop::drainDone() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wake.get(), &count, sizeof count);
  std::vector<Done> ready;
  {
    std::lock_guard lock(doneMu);
    ready.swap(done);
  }
  for (Done& d : ready) {
    auto it = conns.find(d.id);
    if (it == conns.end()) continue;  // closed meanwhile (its deadline, the client)
    Conn& c = *it->second;
    if (!d.piece) {
      answer(c, std::move(d.res));
    } else if (!d.ok) {
      close(c);
      continue;
    } else {
      c.phase = Phase::kWriting;
      appendPiece(c, d.text, d.ended);
      flush(c);
    }
    resume(d.id);
  }
}

bool GuardedServer::Loop::run() {
  if (!listener.valid() || !wake.valid()) return false;
  epoll = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerId;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener.get(), &ev) != 0) return false;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return false;
  epoll_event events[128];
  while (!stopping.load()) {
    int n = ::epoll_wait(epoll.get(), events, 128, waitMillis());
    if (n < 0 && errno != EINTR) break;
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kListenerId) {
        accept();
      } else if (id == kWakeId) {
        drainDone();
      } else if (auto it = conns.find(id); it != conns.end()) {
        onEvent(*it->second, events[i].events);
      }
    }
    if (acceptPaused && now >= acceptPausedUntil) {
      acceptPaused = false;
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerId;
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener.get(), &ev);
    }
    expire();
    if (!roomWaiters.empty() && heldTotal.load(std::memory_order_relaxed) < limits.bufferBudget) {
      wakeRoomWaiters();
    }
  }
  conns.clear();
  timers.clear();
  listener.reset();
  pool.shutdown();
  return stopping.load();
}

GuardedServer::GuardedServer(ServerLimits limits, HttpHandlers handlers)
    : limits_(limits), loop_(std::make_unique<Loop>(limits_, std::move(handlers))) {}

GuardedServer::~GuardedServer() {
  stop();
}

int GuardedServer::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  std::string node = host.empty() ? "0.0.0.0" : host;
  if (::getaddrinfo(node.c_str(), service.c_str(), &hints, &found) != 0) {
    errno = EINVAL;
    return -1;
  }
  int err = EINVAL;
  for (addrinfo* a = found; a; a = a->ai_next) {
    FileDescriptor fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      err = errno;
      continue;
    }
    setExclusiveListenOptions(fd.get());
    if (limits_.noDelay) {
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      err = errno;
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    int boundPort = bound.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    ::freeaddrinfo(found);
    loop_->listener = std::move(fd);
    return boundPort;
  }
  ::freeaddrinfo(found);
  errno = err;
  return -1;
}

bool GuardedServer::serve() {
  return loop_->run();
}

void GuardedServer::stop() {
  loop_->stopping = true;
  loop_->signal();
}

uint64_t GuardedServer::rejectedConnections() const {
  return loop_->rejected.load();
}

size_t GuardedServer::workerThreads() const {
  return loop_->pool.alive();
}

size_t GuardedServer::workerStacks() const {
  return loop_->pool.unjoined();
}

size_t GuardedServer::bufferedBytes() const {
  return loop_->heldTotal.load(std::memory_order_relaxed);
}

}  // namespace tarnwick
