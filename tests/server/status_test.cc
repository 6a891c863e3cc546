/*
 * Builds agent status snapshots, turns them into JSON and checks the text, first directly and then
 * as served over HTTP. One fully filled snapshot feeds both tests: the first parses the serialized
 * text and compares the members it names, the second expects the route to return exactly the same
 * bytes. A nearly empty snapshot covers the other side, where unset values have to come out as
 * null. Times are fixed, so the expected timestamps can be written out by hand.
 */
#include "server/status.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "server/recordings_server.h"
#include "testing/log_capture.h"

namespace tarnwick::server {
namespace {

// Whole Unix seconds become nanoseconds, so the expected text follows by adding: 1'800'000'000
// prints as 2027-01-15T08:00:00Z, and 1'800'000'100 as 08:01:40Z on the same day.
TimePoint at(int64_t seconds) {
  return UTCTimeFromUnixNanos(seconds * 1'000'000'000);
}

AgentStatus sample() {
  AgentStatus s;
  s.version = "1.2.0";
  s.startedAt = at(1'800'000'000);
  s.uptimeSeconds = 12.5;
  s.mode = "self-managed";
  s.deviceId = "dev-1";
  s.deviceName = "robot-7";
  s.platform.connected = false;
  // The initializers are positional: last success, last failure, last error, consecutive failures.
  // In the calls below, "identity" has never failed and "submission" has never succeeded, so each
  // leaves a different time unset.
  s.platform.all = {at(1'800'000'010), at(1'800'000'011), "got 503 <gateway>", 3};
  s.platform.calls = {{"identity", {at(1'800'000'010), std::nullopt, "", 0}},
                      {"submission", {std::nullopt, at(1'800'000'011), "got 503 <gateway>", 3}}};
  s.backlog.unreported = 12;
  s.backlog.importsWaiting = 1;
  s.backlog.importsUploaded = 0;
  s.backlog.failedImports = 2;
  s.backlog.importsPausedForSpace = 1;
  s.backlog.uploads.push_back(
      {"c1", "a/b.mcap", "inbox", 1024, 4096, 512.5, 6.0, 2, 512, at(1'800'000'005)});
  s.retention.periodSeconds = 604800;
  s.retention.profile = "device";
  s.retention.due = 4;
  s.retention.marked = 2;
  s.retention.deletionsWaiting.push_back({"c2", "old.mcap", 2, at(1'800'000'100), "busy"});
  s.retention.deletionsWaitingCount = 1;
  s.storage.root = DiskStatus{"/data", 100, 1000};
  s.storage.vardir = DiskStatus{"/var/lib/tarnwick", std::nullopt, std::nullopt};
  s.storage.databaseBytes = 4096;
  s.watch = {true, "/data", "watching"};
  return s;
}

// Every member, with times as timestamp text, absent values as null and the escapes of
// the local API's JSON.
TEST(StatusJSONTest, WritesEveryMember) {
  std::string text = statusJSON(sample());
  ASSERT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("got 503 \\u003cgateway\\u003e"), std::string::npos) << text;
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["startedAt"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(j["device"], (nlohmann::json{{"id", "dev-1"}, {"name", "robot-7"}}));
  EXPECT_TRUE(j["site"].is_null());
  EXPECT_EQ(j["platform"]["connected"], false);
  EXPECT_EQ(j["platform"]["consecutiveFailures"], 3);
  EXPECT_EQ(j["platform"]["lastSuccessAt"], "2027-01-15T08:00:10Z");
  EXPECT_TRUE(j["platform"]["calls"]["identity"]["lastError"].is_null());
  EXPECT_TRUE(j["platform"]["calls"]["identity"]["lastFailureAt"].is_null());
  EXPECT_EQ(j["platform"]["calls"]["submission"]["consecutiveFailures"], 3);
  const auto& u = j["backlog"]["uploads"][0];
  EXPECT_EQ(u, (nlohmann::json{{"contentId", "c1"},
                               {"path", "a/b.mcap"},
                               {"destination", "inbox"},
                               {"bytesSent", 1024},
                               {"bytesTotal", 4096},
                               {"bytesPerSecond", 512.5},
                               {"etaSeconds", 6.0},
                               {"attempt", 2},
                               {"resumedFromBytes", 512},
                               {"startedAt", "2027-01-15T08:00:05Z"}}));
  EXPECT_EQ(j["backlog"]["unreported"], 12);
  EXPECT_EQ(j["backlog"]["unreportedCapped"], false);
  EXPECT_EQ(j["backlog"]["failedImports"], 2);
  EXPECT_EQ(j["backlog"]["importsPausedForSpace"], 1);
  EXPECT_EQ(j["retention"]["periodSeconds"], 604800);
  EXPECT_EQ(j["retention"]["deletionsWaiting"][0]["nextTryAt"], "2027-01-15T08:01:40Z");
  EXPECT_EQ(j["storage"]["root"]["freeBytes"], 100);
  EXPECT_TRUE(j["storage"]["vardir"]["freeBytes"].is_null());
  EXPECT_EQ(j["watch"]["state"], "watching");
  EXPECT_TRUE(j["indexError"].is_null());

  // Only the mode and site are set here. Absent objects and unmeasured numbers must read as null,
  // yet "calls" stays an object even with no entries, so a client can iterate over it without a
  // null check.
  AgentStatus bare;
  bare.mode = "hosted";
  bare.siteId = "site-1";
  auto b = nlohmann::json::parse(statusJSON(bare));
  EXPECT_TRUE(b["device"].is_null());
  EXPECT_EQ(b["site"]["id"], "site-1");
  EXPECT_TRUE(b["backlog"]["unreported"].is_null()) << "unknown, not zero";
  EXPECT_TRUE(b["retention"]["periodSeconds"].is_null());
  EXPECT_TRUE(b["storage"]["root"].is_null());
  EXPECT_TRUE(b["platform"]["calls"].is_object());
}

// The route answers the backend's snapshot like any matched route; a server built without
// a status source knows no such path.
TEST(StatusJSONTest, TheRouteServesTheSnapshot) {
  tarnwick::testing::LogCapture logs;
  for (bool withStatus : {true, false}) {
    SCOPED_TRACE(withStatus);
    Backend backend;
    if (withStatus) backend.status = [](const Context&) { return sample(); };
    auto router = MakeRoutes(std::move(backend));
    // Port 0 lets the system pick a free port. Binding before the thread starts means the number
    // is known when the client is built.
    auto port = router->bind("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    std::jthread serving([&] { (void)router->serve().ok(); });
    httplib::Client cli("127.0.0.1", *port);
    auto r = cli.Get("/v1/status");
    ASSERT_TRUE(r);
    if (withStatus) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
      // A byte comparison works because sample() holds no clock reading: two calls give equal
      // snapshots.
      EXPECT_EQ(r->body, statusJSON(sample()));
      auto post = cli.Post("/v1/status", "", "application/json");
      ASSERT_TRUE(post);
      // The path is known but takes no POST, hence 405 and not the 404 of the server without a
      // status source.
      EXPECT_EQ(post->status, 405);
    } else {
      EXPECT_EQ(r->status, 404);
    }
    // serve() occupies the jthread, whose destructor joins at the end of this iteration, so the
    // router has to be stopped first.
    router->stop();
  }
}

}  // namespace
}  // namespace tarnwick::server
