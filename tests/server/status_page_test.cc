// The status page in a real browser (headless Chromium), against a scripted status answer:
// what it renders from each part of the answer, that it follows a changing answer, that
// texts stay texts, and that it runs under its own Content-Security-Policy. The page
// against the real agent is tested end to end (tests/e2e/status_page_test.cc).
#include "server/status_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "testing/browser.h"
#include "testing/eventually.h"
#include "testing/stub_server.h"

namespace tarnwick::server {
namespace {

using json = nlohmann::json;
using tarnwick::testing::Browser;
using tarnwick::testing::eventually;

// A status answer of every part the page shows.
json statusAnswer() {
  return json::parse(R"({
    "version": "1.2.0", "startedAt": "2027-01-02T20:00:00Z", "uptimeSeconds": 3725,
    "mode": "hosted", "device": {"id": "dev-1", "name": "robot-7"}, "site": null,
    "platform": {"connected": true, "lastSuccessAt": "2027-01-02T20:59:58Z",
      "lastFailureAt": null, "lastError": null, "consecutiveFailures": 0,
      "calls": {"identity": {"lastSuccessAt": "2027-01-02T20:59:58Z", "lastFailureAt": null,
        "lastError": null, "consecutiveFailures": 0}}},
    "backlog": {"unreported": 12, "unreportedCapped": false, "importsWaiting": 3,
      "importsUploaded": 0,
      "failedImports": 1, "uploads": [
      {"contentId": "c1", "path": "runs/a.mcap", "destination": "platform",
       "bytesSent": 1048576, "bytesTotal": 4194304, "bytesPerSecond": 524288.0,
       "etaSeconds": 6.0, "attempt": 2, "resumedFromBytes": 0, "startedAt": "2027-01-02T21:00:00Z"}]},
    "retention": {"periodSeconds": 604800, "profile": "device",
      "fetchedAt": "2027-01-02T20:59:58Z", "due": 4, "lastPassAt": "2027-01-02T20:59:58Z",
      "marked": 2, "deletionsWaiting": [], "deletionsWaitingCount": 0},
    "storage": {"root": {"path": "/data", "freeBytes": 5368709120, "totalBytes": 10737418240},
      "vardir": {"path": "/var/lib/tarnwick", "freeBytes": 536870912, "totalBytes": 10737418240},
      "databaseBytes": 123456},
    "watch": {"enabled": true, "root": "/data", "state": "watching"},
    "indexError": null
  })");
}

class StatusPageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Browser::missing()) {
      // Checks that must run (CI) fail instead of skipping.
      if (std::getenv("TARNWICK_REQUIRE_BROWSER") != nullptr) FAIL() << *why;
      GTEST_SKIP() << *why << " (scripts/setup.sh installs it)";
    }
    auto& srv = stub_.server();
    srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kStatusPageHTML), "text/html; charset=utf-8");
      res.set_header("Content-Security-Policy", statusPageCSP());
    });
    srv.Get("/v1/status", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = statusCode_;
      res.set_content(status_.dump(), "application/json");
    });
    srv.Get("/v1/recordings", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      latestAsked_ = req.get_param_value("latest");
      res.set_content(recordings_.dump(), "application/json");
    });
    stub_.start();
    std::string why;
    browser_ = Browser::start(&why);
    ASSERT_TRUE(browser_) << why;
  }

  void answer(json status, int code = 200) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    statusCode_ = code;
  }
  // The page after its next refresh.
  void awaitRefresh() {
    auto count = [&] {
      auto v = browser_->run("return Number(document.body.dataset.refreshes || 0);");
      return v ? v->get<int>() : -1;
    };
    int before = count();
    ASSERT_TRUE(eventually([&] { return count() > before; })) << "the page does not refresh";
  }
  std::string text(const std::string& selector) {
    auto v = browser_->run("const e = document.querySelector(" + json(selector).dump() +
                           "); return e ? e.textContent : null;");
    return v && v->is_string() ? v->get<std::string>() : "<none>";
  }

  tarnwick::testing::StubServer stub_;
  std::mutex mu_;
  json status_ = statusAnswer();     // guarded by mu_
  int statusCode_ = 200;             // guarded by mu_
  json recordings_ = json::parse(R"([{"contentId": "c9", "path": "runs/<b>z</b>.bag",
      "fileSize": 2048, "ctime": "2027-01-02T20:30:00Z", "dataStart": "", "dataEnd": "",
      "deviceName": "robot-7"}])");  // guarded by mu_
  std::string latestAsked_;          // guarded by mu_
  std::unique_ptr<Browser> browser_;
};

TEST_F(StatusPageBrowserTest, RendersAndFollowsTheStatusAnswer) {
  ASSERT_TRUE(browser_->open(stub_.url() + "/"));
  awaitRefresh();
  EXPECT_EQ(text("#platform-state"), "connected");
  EXPECT_EQ(text("#identity"), "v1.2.0 · hosted · device robot-7");
  EXPECT_EQ(text("#uptime"), "up 1h 2m");
  EXPECT_NE(text("#backlog-counts").find("Recordings not yet reported12"), std::string::npos)
      << text("#backlog-counts");
  EXPECT_NE(text("#backlog-counts").find("Import requests waiting3"), std::string::npos);
  EXPECT_EQ(text(".upload .path"), "runs/a.mcap");
  auto bar = browser_->run(
      "const b = document.querySelector('.upload progress'); return [b.value, b.max];");
  ASSERT_TRUE(bar);
  EXPECT_EQ(*bar, json::parse("[1048576, 4194304]"));
  EXPECT_NE(text(".upload .muted")
                .find("25% · 1.0 MiB of 4.0 MiB · to platform · 512.0 KiB/s · "
                      "6s left · attempt 2"),
            std::string::npos)
      << text(".upload .muted");
  EXPECT_NE(text("#storage-detail").find("5.0 GiB free (50%) of 10.0 GiB"), std::string::npos);
  EXPECT_NE(text("#retention-detail").find("7d 0h (device profile)"), std::string::npos);
  EXPECT_NE(text("#retention-detail").find("watching /data"), std::string::npos);
  EXPECT_NE(text("#retention-detail").find("Marked deleted, not yet removed2"), std::string::npos);
  // A recording's path is shown as text, never read as markup.
  EXPECT_EQ(text("#recording-list .path"), "runs/<b>z</b>.bag");
  EXPECT_EQ(text("#recording-list b"), "<none>");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(latestAsked_, "10") << "the page asks for a short listing only";
  }

  // The upload goes on: the bar follows.
  json later = statusAnswer();
  later["backlog"]["uploads"][0]["bytesSent"] = 3145728;
  answer(later);
  ASSERT_TRUE(eventually([&] {
    auto v = browser_->run("return document.querySelector('.upload progress').value;");
    return v && *v == 3145728;
  })) << text("#uploads");

  // The platform is cut off: an outage, with the last error.
  json cut = later;
  cut["platform"]["connected"] = false;
  cut["platform"]["lastFailureAt"] = "2027-01-02T21:01:00Z";
  cut["platform"]["lastError"] = "connect: connection refused";
  cut["platform"]["consecutiveFailures"] = 5;
  cut["backlog"]["uploads"] = json::array();
  answer(cut);
  ASSERT_TRUE(eventually([&] { return text("#platform-state") == "outage: no contact"; }))
      << text("#platform");
  auto cls = browser_->run("return document.getElementById('platform-state').className;");
  EXPECT_EQ(cls, json("badge bad"));
  EXPECT_NE(text("#platform-detail").find("5 failed calls in a row"), std::string::npos);
  EXPECT_NE(text("#platform-detail").find("connect: connection refused"), std::string::npos);
  EXPECT_EQ(text("#upload-list"), "Nothing is being uploaded.");

  // More unreported recordings than the agent counts.
  json many = cut;
  many["backlog"]["unreported"] = 1000;
  many["backlog"]["unreportedCapped"] = true;
  answer(many);
  ASSERT_TRUE(eventually([&] {
    return text("#backlog-counts").find("Recordings not yet reported1000+") != std::string::npos;
  })) << text("#backlog-counts");

  // The index cannot be read: its counts are unknown, not 0, and the error is shown.
  json broken = cut;
  broken["indexError"] = "database disk image is malformed";
  broken["backlog"]["unreported"] = nullptr;
  broken["storage"]["databaseBytes"] = nullptr;
  answer(broken);
  ASSERT_TRUE(eventually([&] {
    return text("#storage-detail")
               .find(
                   "The index cannot be read: database disk image is "
                   "malformed") != std::string::npos;
  })) << text("#storage-detail");
  EXPECT_NE(text("#backlog-counts").find("Recordings not yet reported–"), std::string::npos)
      << text("#backlog-counts");

  for (const std::string& m : browser_->severeConsoleMessages()) {
    EXPECT_EQ(m.find("Content Security Policy"), std::string::npos) << m;
  }
}

// An agent without the status answer (or one that fails it) still gets a page: the
// recordings, and a banner that says what is missing.
TEST_F(StatusPageBrowserTest, AMissingStatusAnswerIsShownAsSuch) {
  answer(json{{"message", "not found"}}, 404);
  ASSERT_TRUE(browser_->open(stub_.url() + "/"));
  awaitRefresh();
  EXPECT_EQ(text("#banner"), "No status from the agent: /v1/status answered 404");
  EXPECT_EQ(text("#recording-list .path"), "runs/<b>z</b>.bag");
  answer(statusAnswer());
  ASSERT_TRUE(eventually([&] { return text("#platform-state") == "connected"; }));
  EXPECT_EQ(text("#banner"), "");
}

}  // namespace
}  // namespace tarnwick::server
