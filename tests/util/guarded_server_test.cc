#include "util/guarded_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// Answers /quick on the loop thread; leaves the rest to the workers.
bool answerQuick(const HttpRequest& req, HttpResponse& res) {
  if (req.path != "/quick") return false;
  res.setContent("quick", "text/plain");
  return true;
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
    limits.maxConnections = 3;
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

TEST_F(GuardedServerTest, ConnectionsBeyondTheBoundGetA503AtOnce) {
  // Three silent connections are held, as many as the server may: the fourth is refused.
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

// What requests in progress hold is bounded in all: once the budget is spent by large
// bodies arriving, a large request is read no further than its allowance until the budget
// is given back, while a small request is still answered at once. A waiting connection
// whose client goes gives back what it held at once.
TEST(GuardedServerBufferTest, RequestsInProgressHoldNoMoreThanTheBudget) {
  ServerLimits limits;
  limits.bufferBudget = 64 * 1024;
  std::atomic<size_t> largest{0};
  HttpHandlers sized{.quick = nullptr,
                     .handle =
                         [&](const HttpRequest& req, HttpResponse& res) {
                           largest = std::max(largest.load(), req.body.size());
                           res.setContent(std::to_string(req.body.size()), "text/plain");
                         },
                     .tooLarge = nullptr};
  GuardedServer srv(limits, sized);
  Serving serving(srv);
  ASSERT_GT(serving.port(), 0);
  constexpr size_t kBody = 48 * 1024;
  auto post = [](size_t length) {
    return "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Reads from fd until text has arrived, the server closes it or wait passes.
  auto awaitText = [](int fd, std::string_view text, milliseconds wait) {
    std::string got;
    auto end = Clock::now() + wait;
    while (got.find(text) == std::string::npos && Clock::now() < end) {
      auto [more, closed] = readUntilClosed(fd, milliseconds(50));
      got += more;
      if (closed) break;
    }
    return got;
  };
  // The first request sends all of its body but the last byte and stops.
  int first = connectTo(serving.port());
  sendText(first, post(kBody) + std::string(kBody - 1, 'a'));
  ASSERT_TRUE(
      testing::eventually([&] { return srv.bufferedBytes() >= kBody; }, std::chrono::seconds(5)))
      << srv.bufferedBytes();
  // A second large request is read as far as the budget allows and then waits: nothing
  // is answered, and no more is held.
  int second = connectTo(serving.port());
  sendText(second, post(kBody) + std::string(kBody, 'b'));
  ASSERT_TRUE(testing::eventually([&] { return srv.bufferedBytes() >= limits.bufferBudget; },
                                  std::chrono::seconds(5)))
      << srv.bufferedBytes();
  auto [nothing, closedEarly] = readUntilClosed(second, milliseconds(300));
  EXPECT_EQ(nothing, "");
  EXPECT_FALSE(closedEarly);
  EXPECT_LT(srv.bufferedBytes(), 2 * limits.bufferBudget);
  // A small request is answered all the same, long before the first request's deadline
  // (10 s) could make room: the wait is only slack for a loaded machine.
  int small = connectTo(serving.port());
  sendText(small, post(2) + "cc");
  std::string answer = awaitText(small, "\r\n\r\n2", milliseconds(3000));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\n2"), std::string::npos) << answer;
  // The first client goes (a reset): what its request held is given back, and the second
  // is read whole and answered.
  linger off{1, 0};
  ASSERT_EQ(::setsockopt(first, SOL_SOCKET, SO_LINGER, &off, sizeof off), 0);
  ::close(first);
  answer = awaitText(second, "\r\n\r\n49152", milliseconds(3000));
  EXPECT_NE(answer.find("\r\n\r\n49152"), std::string::npos) << answer;
  EXPECT_EQ(largest.load(), kBody);
  ::close(second);
  ::close(small);
  EXPECT_TRUE(
      testing::eventually([&] { return srv.bufferedBytes() == 0; }, std::chrono::seconds(5)))
      << srv.bufferedBytes();
}

// Workers start when connections come and end when there is nothing to do: a server at
// rest keeps no worker threads, nor their stacks.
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
  // Idle, the workers end (the clients closed their connections), and the last one joins
  // the others: their stacks are unmapped, not kept until the next burst.
  ASSERT_TRUE(testing::eventually([&] { return srv.workerThreads() == 0; }))
      << srv.workerThreads() << " workers left";
  EXPECT_TRUE(testing::eventually([&] { return srv.workerStacks() <= 1; }))
      << srv.workerStacks() << " stacks kept";
  // And a new request starts one again.
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/hold");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The protocol as clients send it: each case is the bytes of one connection, a text its
// answers must hold (in order), and whether the server closes the connection after them.
TEST(GuardedServerProtocolTest, RequestsAndTheirAnswers) {
  ServerLimits limits;
  limits.requestDeadline = milliseconds(2000);
  limits.idleTimeout = milliseconds(300);
  limits.maxBody = 100;
  limits.keepAliveRequests = 3;
  HttpHandlers echo{
      .quick = answerQuick,
      .handle =
          [](const HttpRequest& req, HttpResponse& res) {
            res.setContent(req.method + " " + req.path + " [" + req.body + "] " +
                               std::string(req.header("x-tag")) + " " +
                               req.param("x").value_or("-"),
                           "text/plain");
          },
      .tooLarge = [](HttpResponse& res) { res.setContent("too large", "text/plain"); },
  };
  GuardedServer srv(limits, echo);
  Serving serving(srv);
  ASSERT_GT(serving.port(), 0);
  std::string longHeader = "X-Long: " + std::string(GuardedServer::kMaxHeaderLine, 'h') + "\r\n";
  std::string manyHeaders;
  while (manyHeaders.size() <= GuardedServer::kMaxHead)
    manyHeaders += "X-Many: " + std::string(1000, 'm') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> answers;
    bool closed;
    std::string absent = {};
  };
  const Case cases[] = {
      {"pipelined, percent-decoded path, headers without regard to case",
       "GET /a%20b?x=1 HTTP/1.1\r\nX-Tag: one\r\n\r\nPOST /p HTTP/1.1\r\nContent-Length: 3\r\n"
       "\r\nabcGET /quick HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "GET /a b [] one", "POST /p [abc] ", "quick"},
       true},
      {"query parameters, decoded",
       "GET /q?y=2&x=a+b%21#f HTTP/1.1\r\n\r\nGET /q?x HTTP/1.1\r\n\r\n",
       {"GET /q []  a b!", "Content-Length: 11\r\n"},
       true},
      {"chunked body",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n"
       "\r\n",
       {"POST /c [abcde] "},
       true},
      {"head: the length without the body",
       "HEAD /h HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 13\r\n"},
       true},
      {"HTTP/1.0 closes after its answer",
       "GET /old HTTP/1.0\r\n\r\n",
       {"Connection: close"},
       true},
      {"the last request a connection may carry",
       "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\nGET /4 "
       "HTTP/1.1\r\n\r\n",
       {"Connection: keep-alive", "GET /1", "GET /2", "Connection: close", "GET /3"},
       true,
       "GET /4"},
      {"expect: continue",
       "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK", "POST /e [ok]"},
       true},
      {"request line too long",
       "GET /" + std::string(GuardedServer::kMaxRequestLine, 'a'),
       {"HTTP/1.1 414 URI Too Long\r\n"},
       true},
      {"header line too long",
       "GET / HTTP/1.1\r\n" + longHeader,
       {"HTTP/1.1 400 Bad Request\r\n"},
       true},
      {"head too long", "GET / HTTP/1.1\r\n" + manyHeaders, {"HTTP/1.1 400 Bad Request\r\n"}, true},
      {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, true},
      {"not HTTP", "hello\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, true},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", {"HTTP/1.1 400"}, true},
      {"body too large: read whole, then refused",
       "POST /big HTTP/1.1\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'),
       {"HTTP/1.1 413 Payload Too Large\r\n", "too large"},
       true},
      {"chunked body too large",
       "POST /big HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'b') +
           "\r\n0\r\n\r\n",
       {"HTTP/1.1 413 Payload Too Large\r\n"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(serving.port());
    // Sent in two parts, cut in the middle: a request may arrive in any pieces.
    size_t half = c.request.size() / 2;
    sendText(fd, std::string_view(c.request).substr(0, half));
    std::this_thread::sleep_for(milliseconds(20));
    ::send(fd, c.request.data() + half, c.request.size() - half, MSG_NOSIGNAL);
    auto [got, closed] = readUntilClosed(fd, milliseconds(3000));
    size_t at = 0;
    for (const std::string& want : c.answers) {
      size_t found = got.find(want, at);
      ASSERT_NE(found, std::string::npos) << "missing " << want << " in\n" << got;
      at = found + want.size();
    }
    EXPECT_EQ(closed, c.closed) << got;
    if (!c.absent.empty()) {
      EXPECT_EQ(got.find(c.absent), std::string::npos) << got;
    }
    ::close(fd);
  }
}

// A streamed answer goes out piece by piece as a slow client takes it; a piece that fails
// cuts the answer short, and the loop serves other clients all the while.
TEST(GuardedServerProtocolTest, StreamedAnswersAndBlockingHandlers) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  HttpHandlers h{
      .quick = answerQuick,
      .handle =
          [&](const HttpRequest& req, HttpResponse& res) {
            if (req.path == "/hold") {
              std::unique_lock lock(mu);
              cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
              res.setContent("held", "text/plain");
              return;
            }
            // 48 pieces, or a failure at the third.
            auto calls = std::make_shared<int>(0);
            bool fails = req.path == "/fail";
            res.body = "first;";
            res.stream = [calls, fails](std::string& out, bool& done) {
              if (fails && ++*calls == 3) return false;
              if (!fails) ++*calls;
              out = std::string(64 * 1024, 'x');
              done = *calls == 48;
              return true;
            };
          },
      .tooLarge = nullptr,
  };
  GuardedServer srv(ServerLimits{}, h);
  Serving serving(srv);
  ASSERT_GT(serving.port(), 0);
  std::jthread held([&] {
    httplib::Client cli("127.0.0.1", serving.port());
    auto res = cli.Get("/hold");
    EXPECT_TRUE(res && res->body == "held");
  });
  {
    // The held handler blocks a worker, not the loop.
    httplib::Client cli("127.0.0.1", serving.port());
    auto quick = cli.Get("/quick");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "quick");
    auto streamed = cli.Get("/stream");
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->body.size(), 6u + 48u * 64 * 1024);
    EXPECT_EQ(streamed->body.substr(0, 6), "first;");
    auto failed = cli.Get("/fail");
    EXPECT_FALSE(failed) << "an answer cut short is no answer";
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace tarnwick
