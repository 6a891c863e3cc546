/*
 * Runs the HTTP server on a loopback port and checks its answers with real clients. The fixture
 * binds, then serves on a second thread; requests pass through the router into backend callbacks
 * that record their arguments and answer from the fixture's fields, so a test scripts an outcome
 * by setting those fields before it sends. Status, headers, body and sometimes the captured log
 * lines are then compared. Tests outside the fixture cover the connection bound, the page's
 * policy, device names and a port already in use.
 */
#include "server/recordings_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "controller/errors.h"
#include "logging/log.h"
#include "server/status_page.h"
#include "testing/log_capture.h"
#include "util/format.h"
#include "util/json_text.h"

namespace tarnwick::server {
namespace {

class RecordingsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Backend backend;
    // Called on a server thread, hence the lock. The request ID is taken from the context so that
    // a test can match it with the one in the answer and in the log.
    backend.ingest = [this](const Context& ctx, const std::string& device, const std::string& path,
                            bool autoImport) {
      std::lock_guard lock(mu_);
      calls_.push_back({device, path, autoImport, RequestID(ctx)});
      return next_;
    };
    backend.list = [this](const Context&) -> Result<ListingCursor> {
      // Fails the query itself, before a cursor exists; rowError_ below fails later, while rows
      // are being read.
      if (listError_) return Fail(*listError_);
      ListingCursor rows = listingOf(listing_);
      if (!rowError_) return rows;
      // Fails after failAfter_ rows.
      auto served = std::make_shared<size_t>(0);
      // The counter sits behind a shared_ptr so that copies of this cursor count together. With
      // failAfter_ = 10, calls 1 to 10 hand out rows and call 11 fails.
      return ListingCursor([rows, served, this]() -> Result<std::optional<RecordingListing>> {
        if ((*served)++ == failAfter_) return Fail(*rowError_);
        return rows();
      });
    };
    backend.latest = [this](const Context&,
                            int64_t limit) -> Result<std::vector<RecordingListing>> {
      latestLimits_.push_back(limit);
      if (listError_) return Fail(*listError_);
      // listing_ is kept oldest first, so walking it backwards gives the newest first; the cut to
      // the limit must come after that.
      std::vector<RecordingListing> rows(listing_.rbegin(), listing_.rend());
      if (rows.size() > static_cast<size_t>(limit)) rows.resize(static_cast<size_t>(limit));
      return rows;
    };
    router_ = MakeRoutes(std::move(backend));
    // Port 0 lets the system choose a free one, so test runs side by side do not collide. It is
    // known before the serving thread starts.
    auto port = router_->bind("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    port_ = *port;
    serving_ = std::jthread([this] { (void)router_->serve().ok(); });
  }
  void TearDown() override {
    // Stop has to come first: the thread sits in serve(), and join would otherwise wait for it
    // without end.
    router_->stop();
    serving_.join();
  }
  httplib::Result post(const std::string& body, const std::string& path = "/v1/recordings") {
    // A fresh client for each call, so no connection is carried over from one request to the next.
    // The result tests false when no complete answer arrived.
    httplib::Client cli("127.0.0.1", port_);
    return cli.Post(path.c_str(), body, "application/json");
  }
  std::vector<nlohmann::json> logLines() const { return logs_.lines(); }

  struct Call {
    std::string device, path;
    bool autoImport;
    std::string requestID;
  };
  tarnwick::testing::LogCapture logs_;  // first: it outlives the server
  std::mutex mu_;
  std::vector<Call> calls_;
  // What the backend answers to the next registration; the default value is success.
  Status next_;
  std::vector<RecordingListing> listing_;
  std::optional<Error> rowError_;
  size_t failAfter_ = 0;
  std::optional<Error> listError_;
  std::vector<int64_t> latestLimits_;
  // Declared after the fields that its backend callbacks reach through this, so it is destroyed
  // before them.
  std::unique_ptr<Router> router_;
  int port_ = 0;
  std::jthread serving_;
};

// The connections held at once: the full bound when the descriptor limit leaves room for
// the rest of the agent, fewer under a lower limit, never fewer than half of it.
TEST(ConnectionBoundTest, FollowsTheDescriptorLimit) {
  // At 1024 half the limit wins, because taking off the reserve would leave no more than 512. At
  // 100 and 0 the reserve exceeds the limit, where a plain size_t subtraction would wrap around to
  // a huge bound.
  const std::pair<size_t, size_t> cases[] = {
      {1 << 20, kMaxConnections},
      {kMaxConnections + kReservedDescriptors, kMaxConnections},
      {4096, 4096 - kReservedDescriptors},
      {1024, 512},
      {100, 50},
      {0, 0}};
  for (auto [limit, bound] : cases) {
    EXPECT_EQ(connectionBound(limit), bound) << limit;
  }
}

TEST_F(RecordingsServerTest, RegisterSuccessAnswersTheRequestID) {
  auto res = post("{\"path\":\"./a/run.mcap\",\"DEVICENAME\":\"robot-1\",\"autoImport\":true}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].path, "./a/run.mcap");
  EXPECT_EQ(calls_[0].device, "robot-1") << "member names fall back to any letter case";
  EXPECT_TRUE(calls_[0].autoImport);
  EXPECT_EQ(res->body, "{\"requestId\":\"" + calls_[0].requestID + "\"}\n");
  // The length of a UUID in its usual text form, 32 hex digits and 4 hyphens.
  EXPECT_EQ(calls_[0].requestID.size(), 36u);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"], "new request");
  EXPECT_EQ(lines[0]["url"], "/v1/recordings");
  EXPECT_EQ(lines[0]["requestID"], calls_[0].requestID);
  // The request body is logged as nested JSON, not as a quoted string, so its members can be
  // looked up.
  EXPECT_EQ(lines[0]["params"]["path"], "./a/run.mcap");
}

TEST_F(RecordingsServerTest, RegisterFailures) {
  // What the backend is made to answer. With kNone it would succeed, so an error in those cases
  // can only come from the checks made before it is called.
  enum Outcome { kNone, kDuplicate, kMissing, kDatabase };
  struct Case {
    std::string body;
    Outcome outcome;
    int wantStatus;
    std::string wantMessage;
  } cases[] = {
      {"", kNone, 400, "failed to decode request: EOF"},
      {"{\"path\":\"\"}", kNone, 400, "invalid request: path is required"},
      {"{\"path\":\"a\",\"deviceName\":\"" + std::string(101, 'x') + "\"}", kNone, 400,
       "invalid request: device name be <= 100 characters"},
      {"{\"path\":\"a\",\"deviceName\":\"has space\"}", kNone, 400,
       "invalid request: device name must match ^[A-Za-z0-9_.-]+$"},
      {"{\"path\":5}", kNone, 400,
       "failed to decode request: json: cannot unmarshal number into field "
       "PostRecordingsRequest.path of type string"},
      {"{\"path\":\"a.mcap\"}", kDuplicate, 409, "recording bkt/a.mcap is already indexed"},
      {"{\"path\":\"a.mcap\"} trailing text is ignored", kMissing, 400,
       "failed to import recording: failed to locate a.mcap: gone"},
      {"{\"path\":\"a.mcap\"}", kDatabase, 500, "Internal Server Error"},
  };
  // The kind of error picks the status: a duplicate gives 409, an error without a code 400 with
  // its text, and one coded kIndexFailure 500 with a fixed text that keeps the detail from the
  // client.
  for (const auto& c : cases) {
    next_.ignore();
    next_ = OkStatus();
    if (c.outcome == kDuplicate) {
      next_ = controller::ErrRecordingAlreadyIndexed("bkt", "a.mcap");
    } else if (c.outcome == kMissing) {
      next_ = Error("failed to locate a.mcap: gone");
    } else if (c.outcome == kDatabase) {
      next_ = Error("failed to import recording: disk I/O error", controller::kIndexFailure);
    }
    auto res = post(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.wantStatus) << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(res->body)["message"], c.wantMessage) << c.body;
  }
  auto lines = logLines();
  // The database case runs last, so its line is the last one. The prefix appears twice because the
  // handler adds its own to an error text that already starts with it.
  EXPECT_EQ(lines.back()["severity"], "ERROR");
  EXPECT_EQ(lines.back()["message"],
            "failed to import recording: failed to import recording: disk I/O error");
}

// The log line embeds the body as JSON, which this body is not. A substitute line is written
// instead and keeps the original message and the request ID, so the request can still be traced.
TEST_F(RecordingsServerTest, NonJSONBodyGivesFallbackLogLineAnd400) {
  auto res = post("not json <at all>");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  auto lines = logLines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"], "failed to marshal log line");
  EXPECT_EQ(lines[0]["originalMessage"], "new request");
  EXPECT_TRUE(lines[0].contains("requestID"));
}

TEST_F(RecordingsServerTest, ListingOmitsEmptyBucketAndKeepsMemberOrder) {
  httplib::Client cli("127.0.0.1", port_);
  auto empty = cli.Get("/v1/recordings");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "[]\n");
  listing_ = {{"c1", "", "a&b.mcap", 12, "2024-01-01T00:00:00Z", "2024-01-01T00:00:01Z",
               "2024-01-01T00:00:02Z", "dev"},
              {"c2", "bkt", "b.bag", 7, "t", "s", "e", "dev"}};
  auto res = cli.Get("/v1/recordings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            "[{\"contentId\":\"c1\",\"path\":\"a\\u0026b.mcap\",\"fileSize\":12,\"ctime\":"
            "\"2024-01-01T00:00:00Z\",\"dataStart\":\"2024-01-01T00:00:01Z\",\"dataEnd\":"
            "\"2024-01-01T00:00:02Z\",\"deviceName\":\"dev\"},{\"contentId\":\"c2\",\"bucket\":"
            "\"bkt\",\"path\":\"b.bag\",\"fileSize\":7,\"ctime\":\"t\",\"dataStart\":\"s\","
            "\"dataEnd\":\"e\",\"deviceName\":\"dev\"}]\n");
  listError_ = Error("database is locked");
  res = cli.Get("/v1/recordings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"message\":\"Internal Server Error\"}");
}

// The listing as one document of the same members, the way a small listing was always
// written.
std::string listingDocument(const std::vector<RecordingListing>& rows) {
  std::string out = "[";
  for (const RecordingListing& r : rows) {
    // ordered_json keeps the members in the order they are added; the plain json type would sort
    // them by name and the texts would differ.
    nlohmann::ordered_json o;
    o["contentId"] = r.contentId;
    if (!r.bucket.empty()) o["bucket"] = r.bucket;
    o["path"] = r.path;
    o["fileSize"] = r.fileSize;
    o["ctime"] = r.ctime;
    o["dataStart"] = r.dataStart;
    o["dataEnd"] = r.dataEnd;
    o["deviceName"] = r.deviceName;
    // Longer than the opening bracket means that a row has been written, so a comma is due.
    if (out.size() > 1) out += ',';
    out += dumpJSON(o);
  }
  return out + "]\n";
}

TEST_F(RecordingsServerTest, ALongListingStreamsTheSameText) {
  // Many chunks' worth, with texts that need escaping (<>&, quotes, control and non-ASCII
  // characters, invalid UTF-8).
  for (int i = 0; i < 5000; ++i) {
    // The bucket is empty in every third row, so both row shapes are mixed. The LL matters: 4999 *
    // 1000003 is about 5 billion, beyond a 32-bit int.
    listing_.push_back({sprintf("%032d", i), i % 3 == 0 ? "" : "bucket<&>",
                        sprintf("dir \"%d\"/\tä\xff\u2028.mcap", i), i * 1000003LL,
                        "2024-01-01T00:00:00Z", "2024-01-01T00:00:01.5Z", "", "dev-1"});
  }
  httplib::Client cli("127.0.0.1", port_);
  auto res = cli.Get("/v1/recordings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // Chunked encoding shows that the answer is streamed: no total length is announced beforehand.
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of this size.
  EXPECT_TRUE(res->body == listingDocument(listing_));
}

TEST_F(RecordingsServerTest, AListingThatFailsPartWay) {
  for (int i = 0; i < 5000; ++i)
    listing_.push_back({sprintf("c%d", i), "", "p.mcap", 1, "t", "s", "e", "dev"});
  rowError_ = Error("disk I/O error");
  httplib::Client cli("127.0.0.1", port_);
  // Before anything was sent: the error answer.
  failAfter_ = 10;
  // Ten rows are only about 1 KB of text, still held back when the error comes, so the status can
  // yet become 500.
  auto early = cli.Get("/v1/recordings");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 500);
  EXPECT_EQ(early->body, "{\"message\":\"Internal Server Error\"}");
  // After the first chunk went out: the answer is cut short, never completed.
  failAfter_ = 4000;
  // 4000 rows are over 400 KB, so the 200 status has already gone out and cannot be taken back.
  // Leaving out the final chunk is how the client learns of the failure; it reports an error
  // instead of a shorter list.
  auto late = cli.Get("/v1/recordings");
  EXPECT_FALSE(late);
}

TEST_F(RecordingsServerTest, LatestListingIsShortAndNewestFirst) {
  for (int i = 0; i < 30; ++i)
    listing_.push_back({sprintf("c%d", i), "", sprintf("r%d.mcap", i), i, "t", "s", "e", "dev"});
  httplib::Client cli("127.0.0.1", port_);
  auto res = cli.Get("/v1/recordings?latest=3");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, listingDocument({listing_[29], listing_[28], listing_[27]}));
  EXPECT_EQ(latestLimits_, std::vector<int64_t>{3});

  // Covers both ends just outside the range, a sign, trailing characters, an empty value, a
  // fraction and a number too large for int64_t.
  for (const char* bad : {"0", "101", "-1", "x", "5x", "", "3.5", "99999999999999999999"}) {
    auto refused = cli.Get(std::string("/v1/recordings?latest=") + bad);
    ASSERT_TRUE(refused) << bad;
    EXPECT_EQ(refused->status, 400) << bad;
    EXPECT_EQ(refused->body,
              "{\"message\":\"invalid request: latest must be a whole number from 1 to 100\"}")
        << bad;
  }
  EXPECT_EQ(latestLimits_.size(), 1u) << "a refused listing asks nothing of the index";

  listError_ = Error("database is locked");
  // 100 is the largest limit accepted: the answer is the backend's 500, not the 400 of a refused
  // limit.
  auto failed = cli.Get("/v1/recordings?latest=100");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "{\"message\":\"Internal Server Error\"}");
}

TEST_F(RecordingsServerTest, StatusPageIsOneSelfContainedDocument) {
  httplib::Client cli("127.0.0.1", port_);
  auto res = cli.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // A header can be sent twice and get_header_value shows just one of them, so the count is
  // checked as well.
  EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(res->body, kStatusPageHTML);
  EXPECT_LT(res->body.size(), 48u * 1024) << "the page stays small";
  // Nothing from elsewhere: no absolute addresses for the browser to follow.
  for (const char* outside : {"http://", "https://", "//cdn", "src=\"", "href=\""}) {
    EXPECT_EQ(res->body.find(outside), std::string::npos) << outside;
  }
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), statusPageCSP());
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(logLines().back().value("url", ""), "/");

  auto head = cli.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The path exists but not for this method, hence 405; /index.html below matches no route, since
  // "/" stands for itself and not for what lies beneath it.
  auto post = cli.Post("/", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto other = cli.Get("/index.html");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(StatusPageTest, PolicyAllowsOnlyThePagesOwnInlineScriptAndStyle) {
  // The policy of the served page: the hashes of exactly its own elements.
  std::string policy = statusPageCSP();
  // rfind with position 0 matches only at the start, so this checks the prefix: everything is
  // denied first and the later directives open single exceptions.
  EXPECT_EQ(policy.rfind("default-src 'none'; ", 0), 0u) << policy;
  for (const char* part :
       {"connect-src 'self'", "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  }
  // Inline elements are admitted by their hashes; unsafe-inline would be a blanket permission in
  // their place.
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);

  // SHA-256 of "a" and "b" in base64; a page without styles allows none.
  EXPECT_EQ(contentSecurityPolicyFor("<p><script>a</script><script>b</script>"),
            "default-src 'none'; script-src "
            "'sha256-ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs=' "
            "'sha256-PiPoFgA5WUoziU9lZOGxNIu9egCI1CxKy3PurtWcAJ0='; style-src 'none'; "
            "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
  // An element left open allows nothing of it.
  EXPECT_NE(contentSecurityPolicyFor("<style>p{}").find("style-src 'none'"), std::string::npos);
}

TEST_F(RecordingsServerTest, LivenessAndRouting) {
  httplib::Client cli("127.0.0.1", port_);
  auto live = cli.Get("/v1/liveness");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, "{\"status\": \"ok\"}");
  EXPECT_EQ(live->get_header_value("Content-Type"), "application/json");
  // Taken after the liveness request, so the comparison at the end covers just the requests that
  // reach no handler.
  size_t loggedBefore = logLines().size();

  // A trailing slash makes a different path, which is not folded into the route without it.
  auto slash = post("{}", "/v1/recordings/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 404);
  auto del = cli.Delete("/v1/recordings");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  EXPECT_EQ(del->body, "");
  // Empty, "." and ".." elements are resolved and the client is sent to the resulting path. The
  // query survives, and so does a trailing slash, while a final "/." leaves none.
  const std::pair<const char*, const char*> redirects[] = {
      {"/v1//liveness?x=1", "/v1/liveness?x=1"},  {"/v1/./liveness", "/v1/liveness"},
      {"/v1/status/../liveness", "/v1/liveness"}, {"/.well-known/../v1/liveness/", "/v1/liveness/"},
      {"/v1/liveness/.", "/v1/liveness"},
  };
  for (auto [target, location] : redirects) {
    // The client does not follow redirects unless told to, so the 301 itself is seen.
    auto unclean = cli.Get(target);
    ASSERT_TRUE(unclean) << target;
    EXPECT_EQ(unclean->status, 301) << target;
    EXPECT_EQ(unclean->get_header_value("Location"), location) << target;
  }
  auto dotted = cli.Get("/.well-known/x");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->status, 404) << "a name that starts with a dot is no \".\" element";
  EXPECT_EQ(logLines().size(), loggedBefore) << "unmatched requests are not logged";
}

TEST_F(RecordingsServerTest, OversizedBodyIsRefusedBeforeTheHandler) {
  // The value alone fills the limit, and the 11 characters of JSON around it push the body over.
  auto res = post("{\"path\":\"" + std::string(kMaxRequestBody, 'a') + "\"}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "{\"message\":\"request body too large\"}");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RecordingsServerTest, IdleClientsDoNotStarveOthers) {
  // More silent connections than there are workers: each is dropped after the client
  // time limit, and a real request still gets its answer.
  std::vector<int> idle;
  // Eight more than the workers, so silent connections can occupy all of them and still have
  // others queued ahead of the real request.
  for (size_t i = 0; i < kWorkers + 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  httplib::Client cli("127.0.0.1", port_);
  // The real request may have to wait until silent connections time out, so the client must be
  // more patient than one such time limit.
  cli.set_read_timeout(4 * kClientTimeoutSeconds, 0);
  auto live = cli.Get("/v1/liveness");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  for (int fd : idle)
    ::close(fd);
}

TEST_F(RecordingsServerTest, AnswersAreSentWithoutWaitingForAcknowledgements) {
  // A kept-alive connection whose request has been answered; then its server end, found
  // among this process's sockets by its two ports, must have Nagle's algorithm off.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // HTTP/1.1 keeps the connection open after the answer unless told otherwise, so the server's
  // socket still exists when it is inspected below.
  std::string req = "GET /v1/liveness HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[512];
  // TCP may deliver the answer in pieces, so reading goes on until the body is complete. A closed
  // connection or an error gives n <= 0 and ends the test instead of looping.
  while (answer.find("{\"status\": \"ok\"}") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    answer.append(buf, static_cast<size_t>(n));
  }
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  // The system chose the client's port at connect; it is needed to tell this connection from
  // others to the same server.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);

  int serverEnd = -1;
  // Client and server share this process, so both ends are listed here. This relies on Linux's
  // /proc.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int candidate = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t l1 = sizeof local, l2 = sizeof peer;
    // Fails for descriptors that are not sockets; the next call fails for the listening socket,
    // which has no peer.
    if (::getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &l1) != 0) continue;
    if (::getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &l2) != 0) continue;
    // The server end has the server's port as local and the client's as peer; the client end has
    // them the other way round and does not match. Both sides are in network byte order, so no
    // conversion is needed.
    if (local.sin_family == AF_INET && local.sin_port == a.sin_port &&
        peer.sin_port == mine.sin_port) {
      serverEnd = candidate;
    }
  }
  ASSERT_GE(serverEnd, 0);
  int on = 0;
  socklen_t optLen = sizeof on;
  ASSERT_EQ(::getsockopt(serverEnd, IPPROTO_TCP, TCP_NODELAY, &on, &optLen), 0);
  EXPECT_NE(on, 0);
  ::close(fd);
}

TEST(ValidateDeviceNameTest, Rule) {
  EXPECT_TRUE(ValidateDeviceName("robot_1.a-b").ok());
  EXPECT_TRUE(ValidateDeviceName(std::string(100, 'a')).ok());
  // 101 spaces break both rules, and the message shows that the length is checked first.
  EXPECT_EQ(ValidateDeviceName(std::string(101, ' ')).error().message(),
            "device name be <= 100 characters");
  EXPECT_EQ(ValidateDeviceName("").error().message(), "device name must match ^[A-Za-z0-9_.-]+$");
  // The two UTF-8 bytes of an accented letter lie outside the ASCII set the pattern allows.
  EXPECT_FALSE(ValidateDeviceName("caf\xc3\xa9").ok());
}

TEST(RouterTest, PortInUseGivesTheListenerError) {
  auto a = MakeRoutes({});
  auto port = a->bind("0.0.0.0", 0);
  ASSERT_TRUE(port.ok());
  auto b = MakeRoutes({});
  // The first router still holds the port, so this fails. The error comes from bind, before serve
  // is called, so a caller learns of it at once.
  auto again = b->bind("0.0.0.0", *port);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            sprintf("listen tcp :%d: bind: address already in use", *port));
}

}  // namespace
}  // namespace tarnwick::server
