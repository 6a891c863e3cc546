// GuardedServer: the HTTP/1.1 server of the local API and of the metrics endpoint,
// hardened against clients that are slow or many. One thread runs an epoll loop that
// accepts, reads and bounds requests and writes answers; a connection that is idle or
// trickles its request in holds no thread, only its descriptor and its buffer. A request
// that has arrived whole goes to its handler: a quick handler (one that never blocks)
// answers on the loop thread itself, any other request runs on a worker of a bounded
// pool, so a handler that waits on the disk never holds the loop. Bounds:
// - each request (request line, headers and a body up to the payload bound) must arrive
//   whole within requestDeadline of its first byte; a keep-alive connection is closed
//   after idleTimeout without a new request (the first one counted from the accept);
//   each answer must be written within writeDeadline; a read or write that makes no
//   progress for ioTimeout closes the connection.
// - at most maxConnections connections are open at once; beyond, a new connection is
//   answered at once with 503 and closed (a non-blocking write, nothing read). A held
//   connection costs a descriptor and its buffers, never a thread, so the bound protects
//   descriptors and memory: what requests in progress hold (their buffered bytes, heads
//   and bodies, and those of requests handed to a worker) stays within bufferBudget in
//   all, beyond which a connection reads no more than kConnectionAllowance of its own
//   until others give back theirs; a connection left waiting meets its deadlines as any
//   slow one does.
//   Workers start when requests need them and end after idleWorker without work, so a
//   server at rest holds only its loop thread.
// - a request line longer than kMaxRequestLine gets 414, a header line longer than
//   kMaxHeaderLine or a head beyond kMaxHead gets 400, a body beyond maxBody gets 413.
// bind, serve and the handlers are set up by one thread; stop() and the counters are safe
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

struct ServerLimits {
  std::chrono::milliseconds requestDeadline{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds writeDeadline{std::chrono::seconds(30)};
  // Longest wait for any single read or write within the deadlines above.
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(5)};
  // Workers start when requests need them and end after idleWorker without one.
  size_t workers = 64;
  // Connections open at once (idle, arriving, handled or being answered).
  size_t maxConnections = 128;
  // Bytes that requests in progress may hold in all (see kConnectionAllowance).
  size_t bufferBudget = 32 * 1024 * 1024;
  std::chrono::milliseconds idleWorker{std::chrono::seconds(5)};
  // Requests one keep-alive connection may carry before it is closed.
  size_t keepAliveRequests = 1000;
  // Largest request body; a longer one is read and dropped, then answered with 413.
  size_t maxBody = SIZE_MAX;
  // Sets TCP_NODELAY on the connections (answers go out as soon as they are written).
  bool noDelay = false;
};

// A request as it arrived: the method, the target as sent, its path part percent-decoded,
// the headers in their order and the whole body.
struct HttpRequest {
  std::string method;
  std::string target;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header named name (letter case ignored), "" when there is none.
  std::string_view header(std::string_view name) const;
  // The first query parameter named name, decoded ("+" and %XX); nullopt when the target
  // has none of that name ("" for one without a value).
  std::optional<std::string> param(std::string_view name) const;
};

// An answer. A streamed body is produced a piece at a time on a worker as the client
// takes it: each call appends the next piece to out and sets done after the last one;
// false cuts the answer short (the connection closes without the body's end).
struct HttpResponse {
  using Stream = std::function<bool(std::string& out, bool& done)>;

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Stream stream;

  void setContent(std::string text, std::string_view contentType);
  // Sets (replaces) the header named name.
  void setHeader(std::string_view name, std::string value);
  std::string_view header(std::string_view name) const;
};

// What answers requests. quick runs on the loop thread and must never block: it answers
// (returns true) or leaves the request to handle, which runs on a worker.
struct HttpHandlers {
  std::function<bool(const HttpRequest&, HttpResponse&)> quick;
  std::function<void(const HttpRequest&, HttpResponse&)> handle;
  // Fills in the server's own answer to an oversized body (status 413 is set).
  std::function<void(HttpResponse&)> tooLarge;
};

class GuardedServer {
 public:
  static constexpr size_t kMaxRequestLine = 8192;
  static constexpr size_t kMaxHeaderLine = 8192;
  static constexpr size_t kMaxHead = 64 * 1024;
  // What a connection may always hold, whatever the others hold: a small request is read
  // at once even while the buffer budget is spent.
  static constexpr size_t kConnectionAllowance = 4096;

  GuardedServer(ServerLimits limits, HttpHandlers handlers);
  ~GuardedServer();
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // Binds host (empty: all IPv4 interfaces) at port (0 picks one) and listens; the bound
  // port, or -1 with errno set.
  int bind(const std::string& host, int port);
  // Serves on the calling thread until stop(); false when there is no listener or the
  // loop could not be set up. A stop() before serve() makes it return at once.
  bool serve();
  void stop();

  const ServerLimits& limits() const { return limits_; }
  // Connections answered with 503 because the server held as many as it may.
  uint64_t rejectedConnections() const;
  // Worker threads alive now.
  size_t workerThreads() const;
  // Worker threads whose stacks are still mapped: alive, or ended and not yet joined. At
  // rest, the last worker of a burst at the most (it joined the others, not itself).
  size_t workerStacks() const;
  // Bytes that requests in progress hold now (see bufferBudget).
  size_t bufferedBytes() const;

 private:
  struct Loop;
  ServerLimits limits_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace tarnwick
