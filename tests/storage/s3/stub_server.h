// A small HTTP server on 127.0.0.1 (a free port) for tests that need answers no real
// peer gives on demand: credential endpoints, failures in the middle of an upload, a
// connection reset in the middle of a body. Handlers run on the server's threads.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace tarnwick::storage::s3::testing {

class StubServer {
 public:
  StubServer() = default;
  ~StubServer() { stop(); }

  httplib::Server& server() { return server_; }

  // Binds to a free port and serves in the background; the base URL.
  std::string start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens from bind on, so clients may connect before the loop runs.
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    return "http://127.0.0.1:" + std::to_string(port_);
  }

  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace tarnwick::storage::s3::testing
