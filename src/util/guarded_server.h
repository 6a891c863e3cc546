// GuardedServer: the HTTP server of the local API and of the metrics endpoint, hardened
// against clients that are slow or many. The library's own limits are per read and per
// write, so a client sending a byte a second holds a worker for ever, and its queue of
// accepted connections has no bound. Here:
// - each request (request line, headers and a body up to the payload bound) must arrive
//   whole within requestDeadline of its first byte; a keep-alive connection is closed
//   after idleTimeout without a new request (the first one counted from the accept, time
//   spent waiting for a worker included); each response must be written within
//   writeDeadline. A connection past its deadline is closed by the worker serving it: the
//   connection's stream waits for data with poll() bounded by the deadline, so no
//   watchdog thread is needed.
// - workers serve connections; at most maxWaiting accepted connections wait for one.
//   Workers are started when a connection finds none free and end after idleWorker
//   without work, so a server at rest holds only its accepting thread.
//   Beyond that, a new connection is answered at once with 503 and closed by the
//   accepting thread (a non-blocking write, nothing read), so a flood of connections
//   costs neither descriptors nor memory beyond workers + maxWaiting.
// Configure before listening; afterwards the server is used as an httplib::Server
// (routes, listen, stop from any thread).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnwick {

struct ServerLimits {
  std::chrono::milliseconds requestDeadline{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds writeDeadline{std::chrono::seconds(30)};
  // Longest wait for any single read or write within the deadlines above.
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(5)};
  // Workers start when connections need them and end after idleWorker without one.
  size_t workers = 64;
  size_t maxWaiting = 64;
  std::chrono::milliseconds idleWorker{std::chrono::seconds(5)};
  // Requests one keep-alive connection may carry before it is closed.
  size_t keepAliveRequests = 1000;
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ServerLimits limits = {});

  const ServerLimits& limits() const { return limits_; }
  // Connections answered with 503 because every worker was busy and the queue full.
  uint64_t rejectedConnections() const { return rejected_.load(); }
  // Worker threads alive now.
  size_t workerThreads() const { return workerThreads_.load(); }

 private:
  class Pool;
  class DeadlineStream;

  bool process_and_close_socket(socket_t sock) override;
  void reject(socket_t sock);

  ServerLimits limits_;
  std::atomic<uint64_t> rejected_{0};
  std::atomic<size_t> workerThreads_{0};
};

}  // namespace tarnwick
