// A scripted HTTP server on a free loopback port for the store tests: the test installs
// handlers, the server runs on its own thread and stops when the object goes away.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace tarnwick::storage::testing {

class StubServer {
 public:
  StubServer() = default;
  ~StubServer() { stop(); }
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  httplib::Server& server() { return server_; }

  // Binds to a free port and serves on a thread; returns "http://127.0.0.1:PORT".
  std::string start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::yield();
    return url();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tarnwick::storage::testing
