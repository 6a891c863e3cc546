// A scripted HTTP server on a free loopback port, for tests that need answers no real peer
// gives on demand (credential endpoints, failures in the middle of an upload, a stand-in
// service). The test installs handlers on server(), start() serves them on a thread of the
// helper's own, and the server stops when the helper goes (or at stop()). Handlers run on
// the server's threads. It serves a plain server of its own, or one the test made (a server
// with limits of its own); that one must outlive the helper.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace tarnwick::testing {

class StubServer {
 public:
  StubServer();
  explicit StubServer(httplib::Server& server);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds to a free port on 127.0.0.1 and serves until stopped; "http://127.0.0.1:PORT".
  // The test fails when the server cannot bind or does not start serving.
  std::string start();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Stops serving and joins the thread (the handlers have returned); idempotent.
  void stop();

 private:
  std::unique_ptr<httplib::Server> own_;
  httplib::Server* server_;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace tarnwick::testing
