#include "util/guarded_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/eventually.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void sendText(int fd, std::string_view s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// A server serving on a thread of its own until it goes.
class Serving {
 public:
  Serving(GuardedServer& srv) : srv_(srv) {
    port_ = srv_.bind("127.0.0.1", 0);
    if (port_ > 0) thread_ = std::jthread([this] { srv_.serve(); });
  }
  ~Serving() {
    srv_.stop();
    thread_ = {};
  }
  int port() const { return port_; }

 private:
  GuardedServer& srv_;
  int port_ = 0;
  std::jthread thread_;
};

HttpHandlers answerOk() {
  return {
      .quick = nullptr,
      .handle = [](const HttpRequest&, HttpResponse& res) { res.setContent("ok", "text/plain"); },
      .tooLarge = nullptr};
}

// Reads until the server closes fd or wait passes; what arrived, and whether it closed.
std::pair<std::string, bool> readUntilClosed(int fd, milliseconds wait) {
  std::string got;
  auto end = Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {got, false};
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<size_t>(n));
  }
}

class GuardedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerLimits limits;
    limits.requestDeadline = milliseconds(600);
    limits.idleTimeout = milliseconds(300);
    limits.ioTimeout = milliseconds(300);
    limits.workers = 2;
    limits.maxWaiting = 1;
    srv_ = std::make_unique<GuardedServer>(limits, answerOk());
    serving_ = std::make_unique<Serving>(*srv_);
    port_ = serving_->port();
    ASSERT_GT(port_, 0);
  }
  std::unique_ptr<GuardedServer> srv_;
  std::unique_ptr<Serving> serving_;  // serves srv_; stops before it goes
  int port_ = 0;
};

TEST_F(GuardedServerTest, ATricklingRequestIsCutAtItsDeadline) {
  int fd = connectTo(port_);
  auto t0 = Clock::now();
  sendText(fd, "GET /ok HTTP/1.1\r\n");
  bool closed = false;
  // One header line every 100 ms: never idle for the per-read time, but never done.
  for (int i = 0; i < 30 && !closed; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    closed = ::send(fd, "X-A: b\r\n", 8, MSG_NOSIGNAL) < 0 ||
             readUntilClosed(fd, milliseconds(1)).second;
  }
  EXPECT_TRUE(closed);
  // 600 ms, plus slack for a loaded machine; without the deadline it is never cut.
  EXPECT_LT(Clock::now() - t0, milliseconds(2500));
  ::close(fd);
}

TEST_F(GuardedServerTest, SilentAndIdleConnectionsAreClosedAfterTheIdleTime) {
  int silent = connectTo(port_);
  auto [nothing, silentClosed] = readUntilClosed(silent, milliseconds(1500));
  EXPECT_TRUE(silentClosed);
  EXPECT_EQ(nothing, "");
  // Two pipelined requests are both answered; then the idle keep-alive connection closes.
  int kept = connectTo(port_);
  sendText(kept, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  auto [answers, keptClosed] = readUntilClosed(kept, milliseconds(1500));
  EXPECT_TRUE(keptClosed);
  size_t first = answers.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 200", first + 1), std::string::npos) << answers;
  ::close(silent);
  ::close(kept);
}

TEST_F(GuardedServerTest, ConnectionsBeyondTheQueueGetA503AtOnce) {
  // Two workers hold silent connections and one waits: the fourth is refused.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connectTo(port_));
    std::this_thread::sleep_for(milliseconds(20));
  }
  int refused = connectTo(port_);
  auto t0 = Clock::now();
  auto [answer, closed] = readUntilClosed(refused, milliseconds(250));
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - t0, milliseconds(200));
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
  EXPECT_EQ(srv_->rejectedConnections(), 1u);
  // Once the held connections are closed for idleness, requests are served again.
  for (int fd : held)
    EXPECT_TRUE(readUntilClosed(fd, milliseconds(1500)).second);
  httplib::Client cli("127.0.0.1", port_);
  auto res = cli.Get("/ok");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (int fd : held)
    ::close(fd);
  ::close(refused);
}

// Workers start when connections come and end when there is nothing to do: a server at
// rest keeps no worker threads.
TEST(GuardedServerWorkersTest, StartOnDemandAndEndWhenIdle) {
  ServerLimits limits;
  limits.workers = 4;
  limits.idleWorker = milliseconds(50);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  // A request is held until the test releases it (ten seconds at the most, so that a test
  // that fails early still stops its server).
  HttpHandlers hold{.quick = nullptr,
                    .handle =
                        [&](const HttpRequest&, HttpResponse& res) {
                          std::unique_lock lock(mu);
                          ++inside;
                          cv.notify_all();
                          cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
                          res.setContent("ok", "text/plain");
                        },
                    .tooLarge = nullptr};
  GuardedServer srv(limits, hold);
  Serving serving(srv);
  int port = serving.port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(srv.workerThreads(), 0u);

  // Three requests held at once run on three workers.
  std::vector<std::jthread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([port] {
      httplib::Client cli("127.0.0.1", port);
      auto res = cli.Get("/hold");
      EXPECT_TRUE(res && res->status == 200);
    });
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 3; }))
        << inside << " requests held";
    EXPECT_EQ(srv.workerThreads(), 3u);
    release = true;
  }
  cv.notify_all();
  clients.clear();
  // Idle, the workers end (the clients closed their connections).
  ASSERT_TRUE(testing::eventually([&] { return srv.workerThreads() == 0; }))
      << srv.workerThreads() << " workers left";
  // And a new request starts one again.
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/hold");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace tarnwick
