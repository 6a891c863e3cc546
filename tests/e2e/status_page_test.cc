// The status page of the real agent in headless Chromium, against the platform simulator: an
// import over a slow link shows a bar that grows, a platform that stops answering shows as
// an outage (and the recovery as such), and the latest recordings are listed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/resume_support.h"
#include "e2e/sync_fixture.h"
#include "testing/browser.h"

namespace tarnwick::e2e {
namespace {

using tarnwick::testing::Browser;

constexpr int64_t kMiB = 1024 * 1024;

class StatusPageE2ETest : public SyncE2ETest {
 protected:
  void SetUp() override {
    if (auto why = Browser::missing()) {
      // Checks that must run (CI) fail instead of skipping.
      if (std::getenv("TARNWICK_REQUIRE_BROWSER") != nullptr) FAIL() << *why;
      GTEST_SKIP() << *why << " (scripts/setup.sh installs it)";
    }
    SyncE2ETest::SetUp();
  }

  // What the page shows in selector's element, or "<none>".
  std::string text(const std::string& selector) {
    auto v = browser_->run("const e = document.querySelector(" + json(selector).dump() +
                           "); return e ? e.textContent : null;");
    return v && v->is_string() ? v->get<std::string>() : "<none>";
  }
  // The bytes the page's upload bar shows as sent, or -1 without a bar.
  int64_t barValue() {
    auto v = browser_->run(
        "const b = document.querySelector('.upload progress');"
        "return b ? [b.value, b.max] : null;");
    if (!v || !v->is_array()) return -1;
    barMax_ = (*v)[1].get<int64_t>();
    return (*v)[0].get<int64_t>();
  }

  std::unique_ptr<Browser> browser_;
  int64_t barMax_ = 0;
};

TEST_F(StatusPageE2ETest, AnImportShowsAGrowingBarAndAnOutageShowsAsSuch) {
  startSimulator();
  startAgent();
  std::string id = addLargeRecording(dir_ / "recordings", apiPort_, "big/run.mcap", 24 * kMiB);
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  // A slow link: the platform takes the upload at 2 MiB/s, some twelve seconds for it all.
  admin("/admin/faults",
        {{"action", "throttle"}, {"bytesPerSecond", 2 * kMiB}, {"path", "/upload/"}, {"count", 0}});
  admin("/admin/request-import", {{"contentId", id}});

  std::string why;
  browser_ = Browser::start(&why);
  ASSERT_TRUE(browser_) << why;
  ASSERT_TRUE(browser_->open("http://127.0.0.1:" + std::to_string(apiPort_) + "/"));

  int64_t first = -1;
  ASSERT_TRUE(eventually(
      [&] {
        first = barValue();
        return first > 0;
      },
      kDeadline))
      << text("main");
  EXPECT_EQ(text(".upload .path"), "big/run.mcap");
  EXPECT_EQ(barMax_, static_cast<int64_t>(fs::file_size(dir_ / "recordings/big/run.mcap")));
  EXPECT_LT(first, barMax_) << "the upload must still run to be seen growing";
  int64_t later = -1;
  ASSERT_TRUE(eventually(
      [&] {
        later = barValue();
        return later > first;
      },
      kDeadline))
      << "the bar stays at " << first;
  EXPECT_EQ(text("#platform-state"), "connected");
  EXPECT_EQ(text("#recording-list .path"), "big/run.mcap");

  // The platform stops answering: the page shows an outage with the last error.
  admin("/admin/faults", {{"action", "status"}, {"status", 503}, {"body", "down"}, {"count", 0}});
  ASSERT_TRUE(
      eventually([&] { return text("#platform-state") == "outage: no contact"; }, kDeadline))
      << text("#platform");
  EXPECT_NE(text("#platform-detail").find("failed calls in a row"), std::string::npos)
      << text("#platform-detail");

  // And its return.
  admin("/admin/faults/clear", json::object());
  ASSERT_TRUE(eventually([&] { return text("#platform-state") == "connected"; }, kDeadline))
      << text("#platform");
  for (const std::string& m : browser_->severeConsoleMessages()) {
    EXPECT_EQ(m.find("Content Security Policy"), std::string::npos) << m;
  }
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
