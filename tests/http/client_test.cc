// The HTTP client and its retry loop against a scripted local server: what goes out on the
// wire (paths as written, no content type of curl's own), the bound on answers read into
// memory, and the retry loop's rules (which failures, how often, how long it waits).
#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "http/retry.h"
#include "testing/stub_server.h"
#include "util/file_descriptor.h"

namespace tarnwick::http {
namespace {

using std::chrono::milliseconds;

// Runs the client against a local server that notes each request, then drives the retry loop by
// itself with made-up failures. The fixture's handlers fill vectors on the server's threads and
// the tests read them under the same mutex once the answer is back. Time is mostly simulated: the
// rate limiter gets a clock that its own pause function advances, and the retry loop gets a pause
// function that records the wait and returns at once. The cancellation test passes no pause
// function, so there the loop's own pause is what gets interrupted.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard<std::mutex> g(mu_);
          seen_.push_back(req.method + " " + req.target);
          // The marker keeps a missing header distinct from one sent with an empty value.
          types_.push_back(req.has_header("Content-Type") ? req.get_header_value("Content-Type")
                                                          : "<none>");
          // Bodies are read after this handler: the PUT route records them.
          if (req.method == "PUT") return httplib::Server::HandlerResponse::Unhandled;
          if (req.path == "/big") {
            res.set_content(std::string(2 * 1024 * 1024, 'x'), "application/octet-stream");
          } else {
            res.set_content("ok", "text/plain");
          }
          // Handled ends the request here, so GET and POST paths need no routes of their own.
          return httplib::Server::HandlerResponse::Handled;
        });
    server_.server().Put("/put", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu_);
      bodies_.push_back(req.body);
      res.set_content("ok", "text/plain");
    });
    // Started last, so the handlers are in place before a request can arrive.
    url_ = server_.start();
  }

  tarnwick::testing::StubServer server_;
  std::string url_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<std::string> types_;
  std::vector<std::string> bodies_;
  Context ctx_ = Context::background();
};

TEST_F(ClientTest, PathsGoOutAsWritten) {
  Client client;
  // By default curl collapses dot segments, which would turn this path into /b/a/c.
  auto res = client.send(ctx_, Request{"GET", url_ + "/b/a/./b/../c"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  std::lock_guard<std::mutex> g(mu_);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], "GET /b/a/./b/../c");
}

TEST_F(ClientTest, AnEmptyPostCarriesNoContentTypeOfCurlsOwn) {
  Client client;
  // For a POST, curl adds a form content type unless told otherwise; the handler would record that
  // instead of the marker.
  auto bare = client.send(ctx_, Request{"POST", url_ + "/k?uploads"});
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  auto typed = client.send(ctx_, Request{"POST", url_ + "/k?uploads", {{"Content-Type", "a/b"}}});
  ASSERT_TRUE(typed.ok()) << typed.error().message();
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(types_, (std::vector<std::string>{"<none>", "a/b"}));
}

// Bodies in memory and bodies read from a stream go out at the bound's pace, in pieces no
// larger than its burst, and arrive whole.
TEST_F(ClientTest, RequestBodiesGoNoFasterThanTheSendLimit) {
  // Serves as both body length and bytes per second, so the whole body is worth one second of
  // simulated time.
  const int64_t size = 1 << 20;
  std::string data(static_cast<size_t>(size), 'q');
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "body reader" : "body in memory");
    // The limiter reads t as its clock and its pauses move t forward, so the test measures the
    // pacing without waiting for it. Both start afresh for each kind of body.
    RateLimiter::Clock::time_point t{};
    RateLimiter::Clock::duration longest{};
    RateLimiter limit(
        size, [&] { return t; },
        [&](const Context&, RateLimiter::Clock::duration d) {
          longest = std::max(longest, d);
          t += d;
          return true;
        });
    ClientOptions options;
    options.sendLimit = &limit;
    Client client(options);
    Request req{"PUT", url_ + "/put"};
    BufReadSeekCloser reader(data);
    if (stream) {
      req.bodyReader = &reader;
      req.bodyLength = size;
    } else {
      req.bodyView = data;
    }
    auto res = client.send(ctx_, std::move(req));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    {
      std::lock_guard<std::mutex> g(mu_);
      ASSERT_FALSE(bodies_.empty());
      EXPECT_EQ(bodies_.back(), data);
    }
    // One second's bytes at one second's rate, less the bucketful that goes at once; a read
    // that finds the end may cost one more bucketful.
    double seconds = std::chrono::duration<double>(t - RateLimiter::Clock::time_point{}).count();
    // With size bytes to the second, this is the bucket's share of the body and also its worth in
    // seconds. A burst of 10486 bytes would give about 0.01, and so bounds of 0.99 and 1.01
    // seconds.
    double burst = static_cast<double>(limit.burst()) / static_cast<double>(size);
    EXPECT_GE(seconds, 1 - burst - 1e-6);
    EXPECT_LE(seconds, 1 + burst + 1e-6);
    // A longer pause would mean a larger piece: at this rate 21 ms pays for about 22020 bytes.
    EXPECT_LE(longest, std::chrono::milliseconds(21));
  }
}

TEST_F(ClientTest, AnswersReadIntoMemoryAreBounded) {
  ClientOptions o;
  // Half of what /big sends, so the answer must run into the bound.
  o.maxResponseBytes = 1024 * 1024;
  Client client(o);
  auto res = client.send(ctx_, Request{"GET", url_ + "/big"});
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("response body larger than 1048576 bytes"),
            std::string::npos)
      << res.error().message();
  // A stream has no such bound.
  auto body = client.open(ctx_, Request{"GET", url_ + "/big"});
  ASSERT_TRUE(body.ok()) << body.error().message();
  size_t total = 0;
  char buf[65536];
  for (;;) {
    auto n = (*body)->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    // A read of zero bytes marks the end of the stream.
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 2u * 1024 * 1024);
}

TEST_F(ClientTest, ARefusedConnectionIsATransientTransportError) {
  Client client;
  // The URL was taken while the server ran, so its port now has no listener.
  server_.stop();
  auto res = client.send(ctx_, Request{"GET", url_ + "/x"});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(transientTransport(res.error())) << res.error().message();
}

// The retry loop, with failures made up and pauses recorded.
struct RetryCase {
  const char* name;
  Error failure;
  int failures;  // attempts that fail before one succeeds
  // Counts the first attempt too, so the pauses number one fewer.
  int expectedAttempts;
  bool succeeds;
};

// A body that can start again from its first byte.
class RewindableBody final : public Reader, public Rewinder {
 public:
  explicit RewindableBody(std::string text) : text_(std::move(text)) {}
  Result<size_t> read(char* buf, size_t n) override {
    n = std::min(n, text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf);
    at_ += n;
    return n;
  }
  Status rewind() override {
    at_ = 0;
    return OkStatus();
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Reads one request (head and a Content-Length body) from fd; its body, or nullopt when the
// connection ended first.
std::optional<std::string> readRequest(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t at = got.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= head + 4 + length) return got.substr(head + 4, length);
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(n));
  }
}

// A kept connection that the server closes after the next request arrived, before any
// answer: curl sends the request again on a new connection, which needs the body from its
// start. A body in memory and a stream that can rewind both arrive whole the second time.
TEST(ClientReuseTest, ABodySentAgainOnANewConnectionArrivesWhole) {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listener.valid());
  // Neither side waits for ever when the client gives up early (the accepted connections
  // take the listener's timeout).
  timeval wait{5, 0};
  ASSERT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r";
  const std::string text(100 * 1024, 'r');
  constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "rewindable stream" : "body in memory");
    std::vector<std::string> bodies;  // what the server read, request by request
    std::jthread server([&] {
      // First connection: one request answered, the next one read and left unanswered.
      FileDescriptor first(::accept(listener.get(), nullptr, nullptr));
      if (auto b = readRequest(first.get())) bodies.push_back(*b);
      ::send(first.get(), kOk, sizeof kOk - 1, MSG_NOSIGNAL);
      if (auto b = readRequest(first.get())) bodies.push_back(*b);
      first = FileDescriptor();
      FileDescriptor second(::accept(listener.get(), nullptr, nullptr));
      if (auto b = readRequest(second.get())) bodies.push_back(*b);
      ::send(second.get(), kOk, sizeof kOk - 1, MSG_NOSIGNAL);
      readRequest(second.get());  // until the client closes it
    });
    {
      Client client;
      Context ctx = Context::background();
      auto warm = client.send(ctx, Request{"PUT", url, {}, "w"});
      ASSERT_TRUE(warm.ok()) << warm.error().message();
      Request req{"PATCH", url};
      RewindableBody body(text);
      if (stream) {
        req.bodyReader = &body;
        req.bodyLength = static_cast<int64_t>(text.size());
      } else {
        req.bodyView = text;
      }
      auto res = client.send(ctx, std::move(req));
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->status, 200);
    }
    server.join();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], "w");
    EXPECT_EQ(bodies[2], text);
  }
}

class RetryTest : public ::testing::TestWithParam<RetryCase> {};

Error statusError(int status) {
  return Error("status " + std::to_string(status)).withDetail(status);
}

// A status stored by statusError decides alone; errors without one are judged as transport
// failures.
bool statusTransient(const Error& err) {
  if (const int* s = findDetail<int>(err)) return transientStatus(*s);
  return transientTransport(err);
}

TEST_P(RetryTest, RetriesWhatMaySucceedAndNothingElse) {
  const RetryCase& c = GetParam();
  RetryPolicy policy;
  policy.maxAttempts = 4;
  int attempts = 0;
  std::vector<milliseconds> pauses;
  Result<int> res = retry<int>(
      Context::background(), policy, statusTransient,
      [&](int attempt) -> Result<int> {
        ++attempts;
        EXPECT_EQ(attempt, attempts);
        // Attempts count from 1: with failures = 2, attempts 1 and 2 fail and attempt 3 returns
        // 42.
        if (attempt <= c.failures) return Fail(c.failure);
        return 42;
      },
      [&](const Context&, milliseconds d) {
        pauses.push_back(d);
        return true;
      });
  EXPECT_EQ(res.ok(), c.succeeds);
  if (!res.ok()) res.error();
  EXPECT_EQ(attempts, c.expectedAttempts);
  EXPECT_EQ(pauses.size(), static_cast<size_t>(c.expectedAttempts - 1));
  for (size_t i = 0; i < pauses.size(); ++i) {
    // The ceiling doubles with each pause until max caps it, and the actual pause may fall
    // anywhere in its upper half. With an initial 100 ms and a high max, the three pauses of four
    // attempts lie in 50-100, 100-200 and 200-400 ms.
    milliseconds full = std::min(policy.initial * (1 << i), policy.max);
    EXPECT_GE(pauses[i], full / 2);
    EXPECT_LE(pauses[i], full);
  }
}

// Ten failures outlast the four attempts allowed, so those cases end either by running out (4) or
// by the first error being final (1). The cancelled case carries the same transport detail as the
// reset that is retried, so its cause alone makes it final.
INSTANTIATE_TEST_SUITE_P(
    Failures, RetryTest,
    ::testing::Values(
        RetryCase{"503_then_success", statusError(503), 2, 3, true},
        RetryCase{"429_then_success", statusError(429), 1, 2, true},
        RetryCase{"500_until_attempts_run_out", statusError(500), 10, 4, false},
        RetryCase{"404_is_final", statusError(404), 10, 1, false},
        RetryCase{"501_is_final", statusError(501), 10, 1, false},
        RetryCase{"reset_then_success", Error("reset").withDetail(TransportError{56, false}), 1, 2,
                  true},
        RetryCase{"bad_url_is_final", Error("bad").withDetail(TransportError{3, false}), 10, 1,
                  false},
        RetryCase{"cancelled_is_final",
                  Error("x").withCause(Error::of(kCancelled)).withDetail(TransportError{56, false}),
                  10, 1, false}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST(RetryAfterTest, TheServersWishIsHonouredUpToTheBound) {
  Response resp;
  resp.headers = {{"retry-after", "3"}};
  // The wait travels inside the error, since that is what the loop sees; the message stays as it
  // was.
  Error err = withRetryAfter(statusError(503), resp);
  EXPECT_EQ(err.message(), "status 503");
  RetryPolicy policy;
  policy.maxRetryAfter = milliseconds(2000);
  std::vector<milliseconds> pauses;
  int attempts = 0;
  Result<int> res = retry<int>(
      Context::background(), policy, statusTransient,
      [&](int) -> Result<int> {
        if (++attempts == 1) return Fail(err);
        return 1;
      },
      [&](const Context&, milliseconds d) {
        pauses.push_back(d);
        return true;
      });
  ASSERT_TRUE(res.ok());
  // The 3 seconds asked for are cut to the 2000 ms bound, and the pause is exact, not varied as
  // the backoff is.
  EXPECT_EQ(pauses, std::vector<milliseconds>{milliseconds(2000)});

  EXPECT_EQ(parseRetryAfter("120", nowUTC()), milliseconds(120000));
  // A fixed now makes the date form predictable: 10:00:05 less 10:00:00 is 5000 ms, and a date
  // already past gives zero, not a negative wait.
  TimePoint now = *parseHttpDate("Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(parseRetryAfter("Tue, 15 Dec 2026 10:00:05 GMT", now), milliseconds(5000));
  EXPECT_EQ(parseRetryAfter("Tue, 15 Dec 2026 09:00:00 GMT", now), milliseconds(0));
  EXPECT_FALSE(parseRetryAfter("soon", now).has_value());
  EXPECT_FALSE(parseRetryAfter("", now).has_value());
}

TEST(RetryCancelTest, ACancelledContextEndsThePauseAndTheLoop) {
  // Not a structured binding: clang 14 cannot capture one in the lambda below.
  auto cancellable = Context::background().withCancel();
  Context ctx = cancellable.first;
  CancelFunc cancel = cancellable.second;
  RetryPolicy policy;
  // An hour-long pause means the test finishes promptly only if cancelling cuts it short.
  policy.initial = milliseconds(3600 * 1000);
  policy.max = policy.initial;
  std::atomic<int> attempts{0};
  // Declared outside the lambda because a jthread joins when destroyed: a local one would hold up
  // the attempt until the cancel was done.
  std::jthread canceller;
  Result<int> res = retry<int>(ctx, policy, statusTransient, [&](int) -> Result<int> {
    if (++attempts == 1) canceller = std::jthread([cancel = cancel] { cancel(); });
    // A 503 is retried elsewhere, so stopping at one attempt is down to the cancellation.
    return Fail(statusError(503));
  });
  ASSERT_FALSE(res.ok());
  res.error();
  EXPECT_EQ(attempts.load(), 1);
}

}  // namespace
}  // namespace tarnwick::http
