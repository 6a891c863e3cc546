// Holds connections to an HTTP server while timing liveness probes: IDLE connections that
// send nothing and TRICKLE connections that send half a request and then one header line
// a second, each opened again as soon as the server closes it; meanwhile one probe every
// 10 ms (GET /v1/liveness on a new connection, as a monitor sends it). Prints the probes'
// p50, p99 and worst time, how many failed (no answer within 5 s, or a broken one), how
// many were refused with 503, and how many holding connections the server refused.
// Usage: held_clients PORT IDLE TRICKLE SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Holder {
  int fd = -1;
  bool trickle = false;
  Clock::time_point next;
};

// One probe: the time to a complete answer, or a negative value for a failure (-1) or a
// 503 (-2).
double probe(int port) {
  auto t0 = Clock::now();
  int fd = connectTo(port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const char req[] = "GET /v1/liveness HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req - 1)) {
    ::close(fd);
    return -1;
  }
  std::string got;
  auto end = t0 + std::chrono::seconds(5);
  while (got.find("{\"status\": \"ok\"}") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 503", 0) == 0) return -2;
  if (got.find("{\"status\": \"ok\"}") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: held_clients PORT IDLE TRICKLE SECONDS\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int idle = std::atoi(argv[2]);
  int trickle = std::atoi(argv[3]);
  int seconds = std::atoi(argv[4]);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  std::atomic<bool> done{false};
  std::atomic<long> refusedHolders{0};
  std::atomic<long> reopened{0};
  std::jthread holders([&] {
    std::vector<Holder> hs(static_cast<size_t>(idle + trickle));
    for (size_t i = 0; i < hs.size(); ++i)
      hs[i].trickle = static_cast<int>(i) >= idle;
    std::vector<pollfd> fds(hs.size());
    while (!done) {
      auto now = Clock::now();
      for (auto& h : hs) {
        if (h.fd < 0 && now < h.next) continue;  // refused a moment ago
        if (h.fd < 0) {
          h.fd = connectTo(port);
          ++reopened;
          if (h.fd >= 0 && h.trickle) {
            const char head[] = "GET /v1/liveness HTTP/1.1\r\n";
            ::send(h.fd, head, sizeof head - 1, MSG_NOSIGNAL);
            h.next = now + std::chrono::seconds(1);
          }
        } else if (h.trickle && now >= h.next) {
          ::send(h.fd, "X-T: 1\r\n", 8, MSG_NOSIGNAL);
          h.next = now + std::chrono::seconds(1);
        }
      }
      for (size_t i = 0; i < hs.size(); ++i)
        fds[i] = pollfd{hs[i].fd, POLLIN, 0};
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < hs.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[512];
        ssize_t n = ::recv(hs[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 503")) {
          ++refusedHolders;
        }
        ::close(hs[i].fd);
        hs[i].fd = -1;
        hs[i].next = Clock::now() + std::chrono::milliseconds(100);
      }
    }
    for (auto& h : hs)
      if (h.fd >= 0) ::close(h.fd);
  });
  // The holders connect first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> times;
  long failed = 0;
  long busy = 0;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    double t = probe(port);
    if (t == -1) {
      ++failed;
    } else if (t == -2) {
      ++busy;
    } else {
      times.push_back(t);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done = true;
  holders.join();
  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    return times.empty() ? 0.0 : times[std::min(times.size() - 1, size_t(q * times.size()))];
  };
  std::printf(
      "held %d idle + %d trickling: %zu probes answered, p50 %.2f ms, p99 %.2f ms, worst %.2f "
      "ms, %ld failed, %ld refused with 503; holders refused %ld times, %ld connects\n",
      idle, trickle, times.size(), at(0.5), at(0.99), times.empty() ? 0.0 : times.back(), failed,
      busy, refusedHolders.load(), reopened.load());
  return 0;
}
