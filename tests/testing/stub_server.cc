#include "testing/stub_server.h"

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace tarnwick::testing {

StubServer::StubServer() : own_(std::make_unique<httplib::Server>()), server_(own_.get()) {}

StubServer::StubServer(httplib::Server& server) : server_(&server) {}

StubServer::~StubServer() {
  stop();
}

std::string StubServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  EXPECT_GT(port_, 0) << "the stub server cannot bind to a loopback port";
  if (port_ <= 0) return url();
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  // The socket takes connections from bind on, but a stop that came before the loop runs
  // would be missed and leave the thread serving: start returns once it serves.
  EXPECT_TRUE(eventually([this] { return server_->is_running(); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(1)))
      << "the stub server did not start serving";
  return url();
}

void StubServer::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

}  // namespace tarnwick::testing
