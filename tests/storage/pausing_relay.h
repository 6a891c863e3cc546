// A TCP relay on a free loopback port in front of a local peer, for tests that must change
// an object between two requests of one store call (a check and the delete that follows
// it). Bytes pass unchanged both ways; before the first request of the chosen method goes
// on, the test's hook runs, and the peer sees that request only once the hook returned.
// The head of every request is kept for the test to read, and the bytes the peer's
// answers brought are counted. Requests through the relay must
// carry no body (HEAD, GET, DELETE): a request ends with its blank line. Connections are
// served on threads of their own, joined when the relay goes away; requests() may be
// called from any thread.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::storage::testing {

class PausingRelay {
 public:
  // upstreamPort: the peer's port on 127.0.0.1.
  PausingRelay(int upstreamPort, std::string method, std::function<void()> hook)
      : upstreamPort_(upstreamPort), method_(std::move(method) + " "), hook_(std::move(hook)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    ok_ = listener_ >= 0 && ::pipe2(wake_, O_CLOEXEC) == 0 &&
          ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 16) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
    if (ok_) acceptor_ = std::jthread([this] { acceptLoop(); });
  }
  ~PausingRelay() {
    ::close(wake_[1]);  // every loop polls the read end and ends on its hang-up
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::jthread> connections;
    {
      std::lock_guard<std::mutex> g(mu_);
      connections.swap(connections_);
    }
    connections.clear();  // joins, without mu_, which the connections take
    ::close(wake_[0]);
    ::close(listener_);
  }
  PausingRelay(const PausingRelay&) = delete;
  PausingRelay& operator=(const PausingRelay&) = delete;

  // False when the relay could not listen.
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The bytes of every answer relayed to the client so far (heads and bodies).
  int64_t answerBytes() const { return answerBytes_.load(); }
  // The heads of the requests relayed so far, in order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  static bool writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      data += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      connections_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(upstreamPort_);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pump(client, upstream);
    }
    ::close(upstream);
    ::close(client);
  }

  void pump(int client, int upstream) {
    std::string pending;  // bytes of a request whose head has not ended yet
    char buf[16384];
    for (;;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 || fds[2].revents != 0) return;
      if (fds[1].revents != 0) {
        ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
        if (n <= 0) return;
        answerBytes_ += n;
        if (!writeAll(client, buf, static_cast<size_t>(n))) return;
      }
      if (fds[0].revents != 0) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
          std::string head = pending.substr(0, end + 4);
          pending.erase(0, end + 4);
          {
            std::lock_guard<std::mutex> g(mu_);
            requests_.push_back(head);
          }
          if (head.rfind(method_, 0) == 0 && !fired_.exchange(true)) hook_();
          if (!writeAll(upstream, head.data(), head.size())) return;
        }
      }
    }
  }

  const int upstreamPort_;
  const std::string method_;
  const std::function<void()> hook_;
  std::atomic<bool> fired_{false};
  std::atomic<int64_t> answerBytes_{0};
  int listener_ = -1;
  bool ok_ = false;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;                          // guards requests_ and connections_
  std::vector<std::string> requests_;      // guarded by mu_
  std::vector<std::jthread> connections_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace tarnwick::storage::testing
