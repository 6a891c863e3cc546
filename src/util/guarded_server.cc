#include "util/guarded_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

// Set on the accepting thread while it runs a connection it refuses (see Pool::enqueue).
thread_local bool tRefusing = false;
// When the connection a worker runs was accepted: its first request must begin within the
// idle time from then, time spent waiting for the worker included.
thread_local Clock::time_point tAcceptedAt;

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 26\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"message\":\"server busy\"}";

// Waits until fd is ready for events or deadline passes; false on timeout or error. A
// deadline already past still finds data that is there (a request that waited in the
// queue while its client had sent it whole).
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void addressText(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(serv);
}

}  // namespace

// Workers started on demand, up to the limit, and a bounded queue of connections waiting
// for one. A worker that finds nothing to do for a while ends, so that a server at rest
// holds no threads beyond the accepting one.
class GuardedServer::Pool : public httplib::TaskQueue {
 public:
  Pool(size_t workers, size_t maxWaiting, std::chrono::milliseconds idleWorker,
       std::atomic<size_t>& alive)
      : workers_(std::max<size_t>(workers, 1)),
        maxWaiting_(maxWaiting),
        idleWorker_(idleWorker),
        alive_(alive) {}

  ~Pool() override { shutdown(); }

  // Runs on the accepting thread. A connection that finds every worker busy and the queue
  // full is run here at once in refusing mode: process_and_close_socket answers 503 and
  // closes it.
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      reapLocked();
      // Queued connections beyond what free (idle or not yet started) workers take at once
      // are the ones that wait: at most maxWaiting of them.
      if (jobs_.size() < (workers_ - busy_) + maxWaiting_) {
        jobs_.push_back({std::move(fn), Clock::now()});
        if (idle_ >= jobs_.size()) {
          cv_.notify_one();
        } else if (threads_.size() < workers_) {
          auto it = threads_.emplace(threads_.end());
          ++alive_;
          *it = std::jthread([this, it] { work(it); });
        } else {
          cv_.notify_one();
        }
        return;
      }
    }
    tRefusing = true;
    tAcceptedAt = Clock::now();
    fn();
    tRefusing = false;
  }

  // Queued connections are still served (and closed) first; then every worker is joined.
  void shutdown() override {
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

 private:
  using Slot = std::list<std::jthread>::iterator;

  void work(Slot self) {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait_for(lock, idleWorker_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        // Idle for long enough, or stopping with nothing left: the thread ends. Its handle
        // moves to the ended list, joined by the next enqueue or by shutdown.
        if (!stopping_) ended_.splice(ended_.end(), threads_, self);
        --alive_;
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      tAcceptedAt = job.acceptedAt;
      job.fn();
      job.fn = nullptr;  // the connection's state goes before the next wait
      lock.lock();
      --busy_;
    }
  }

  // Joins the workers that ended (each has returned from work() or is about to).
  void reapLocked() {
    while (!ended_.empty()) {
      std::jthread t = std::move(ended_.front());
      ended_.pop_front();
      t.join();
    }
  }

  const size_t workers_;
  const size_t maxWaiting_;
  const std::chrono::milliseconds idleWorker_;
  std::atomic<size_t>& alive_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Job {
    std::function<void()> fn;
    Clock::time_point acceptedAt;
  };
  std::deque<Job> jobs_;             // guarded by mu_
  size_t idle_ = 0;                  // workers waiting for a job; guarded by mu_
  size_t busy_ = 0;                  // workers running a job; guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::list<std::jthread> threads_;  // live workers; guarded by mu_
  std::list<std::jthread> ended_;    // workers that ended, not yet joined; guarded by mu_
};

// The stream of one connection: reads buffered (the library reads request lines byte by
// byte), every wait bounded by the current request's deadline and the per-call timeout.
class GuardedServer::DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, const ServerLimits& limits) : sock_(sock), limits_(limits) {}

  // Bytes already read from the socket (a pipelined request) wait in the buffer.
  bool buffered() const { return begin_ < end_; }

  // Called when a request's first byte is there: its deadline starts now.
  void startRequest() {
    readDeadline_ = Clock::now() + limits_.requestDeadline;
    readFailed_ = false;
    writeDeadline_.reset();
  }

  bool is_readable() const override { return begin_ < end_ || waitFor(sock_, POLLIN, readLimit()); }
  bool is_writable() const override {
    return waitFor(sock_, POLLOUT, std::min(Clock::now() + limits_.ioTimeout, writeLimit()));
  }

  // Whether a read of the current request failed (its deadline or the per-read time
  // passed, or the socket failed).
  bool readFailed() const { return readFailed_; }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!is_readable()) {
        readFailed_ = true;
        return -1;
      }
      if (size >= sizeof buf_) return noteFailure(receive(ptr, size));
      ssize_t n = noteFailure(receive(buf_, sizeof buf_));
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buf_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!writeDeadline_) writeDeadline_ = Clock::now() + limits_.writeDeadline;
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      addressText(addr, len, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      addressText(addr, len, ip, port);
    }
  }
  socket_t socket() const override { return sock_; }

 private:
  Clock::time_point readLimit() const {
    return std::min(Clock::now() + limits_.ioTimeout, readDeadline_);
  }
  Clock::time_point writeLimit() const {
    return writeDeadline_.value_or(Clock::now() + limits_.writeDeadline);
  }

  ssize_t noteFailure(ssize_t n) {
    if (n < 0) readFailed_ = true;
    return n;
  }

  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  socket_t sock_;
  const ServerLimits& limits_;
  Clock::time_point readDeadline_{};
  std::optional<Clock::time_point> writeDeadline_;
  bool readFailed_ = false;
  char buf_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

GuardedServer::GuardedServer(ServerLimits limits) : limits_(limits) {
  // A connection may carry as many requests as a client sends within the idle time (the
  // library's default of 5 makes a busy client reconnect every fifth request).
  set_keep_alive_max_count(limits_.keepAliveRequests);
  new_task_queue = [this] {
    return new Pool(limits_.workers, limits_.maxWaiting, limits_.idleWorker, workerThreads_);
  };
}

void GuardedServer::reject(socket_t sock) {
  ++rejected_;
  // Never blocks: a client that does not read gets nothing, and the close follows at once.
  [[maybe_unused]] ssize_t n =
      ::send(sock, kBusyAnswer.data(), kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  if (tRefusing) {
    reject(sock);
    return true;
  }
  DeadlineStream stream(sock, limits_);
  // The next request must begin within the idle time: the first one counted from the
  // accept, each later one from the end of the previous answer.
  Clock::time_point idleSince = tAcceptedAt;
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!stream.buffered() && !waitFor(sock, POLLIN, idleSince + limits_.idleTimeout)) break;
    stream.startRequest();
    bool connectionClosed = false;
    bool ok = process_request(stream, /*close_connection=*/left == 1, connectionClosed, nullptr);
    // A request whose reading failed (cut at its deadline, say) ends the connection,
    // whatever the library answered.
    if (!ok || connectionClosed || stream.readFailed()) break;
    idleSince = Clock::now();
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

}  // namespace tarnwick
