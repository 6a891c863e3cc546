// A fault-injecting HTTP relay on a free loopback port, in front of a real peer (radosgw,
// Azurite) or a stub. Each request goes to the peer on a connection of its own
// ("Connection: close" both ways), unless the plan picks a fault for it:
//   kReset      the connection is reset in the middle of the request body (the peer never
//               sees the request);
//   k500, k503, k429  the request is read whole and answered with that status (503 and 429
//               with "Retry-After: 1"), an XML error body with a throttling code and the
//               same code in x-ms-error-code; the peer never sees the request;
//   kTruncate   the peer answers, the relay passes the head and part of the body, then resets
//               the connection (the peer did act on the request);
//   kSlow       the peer's answer trickles to the client in small pieces;
//   kFlipByte   the request goes to the peer with one bit of its body's middle byte
//               inverted (a body of known length), as damage in flight would leave it.
// The plan sees every request's number (from 0) and head. Connections are served on
// threads of their own, joined when the relay goes away.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

enum class Fault { kNone, kReset, k500, k503, k429, kTruncate, kSlow, kFlipByte };

const char* faultName(Fault f);

class FaultProxy {
 public:
  using Plan = std::function<Fault(int request, const std::string& head)>;

  FaultProxy(int upstreamPort, Plan plan);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // "http://127.0.0.1:PORT".
  std::string url() const;
  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  int faults() const { return faults_.load(); }
  // The first line of every request, in arrival order.
  std::vector<std::string> requestLines() const;

 private:
  void acceptLoop();
  void serve(int client);

  int upstreamPort_;
  Plan plan_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> faults_{0};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;      // guarded by mu_
  std::vector<std::jthread> sessions_;  // guarded by mu_
  std::jthread acceptor_;
};

// The port of "scheme://host:PORT[/...]".
int portOfURL(const std::string& url);

}  // namespace tarnwick::testing
