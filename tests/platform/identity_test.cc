/*
 * Follows the agent from its tokens to a known identity. A token choice gives a role and a token,
 * a client is built from them, and the profile is fetched with retries under a deadline; an outer
 * wait repeats that whole fetch while the platform stays away. Pauses are passed in as functions,
 * so tests can record or skip them instead of sleeping. The fixture's simulator plays the
 * platform, and captured log lines show what an operator would see.
 */
#include "platform/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "logging/log.h"
#include "sim_fixture.h"
#include "testing/background_process.h"
#include "testing/log_capture.h"

namespace tarnwick::platform {
namespace {

using std::chrono::milliseconds;
using tarnwick::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Either site token gives the SiteController role, and the first wins when both are set: "ts" with
// "s" yields "ts". A device token beside either site token is refused rather than ranked, as is
// having no token.
TEST(ChooseCredentials, TokenRules) {
  struct Case {
    std::string tarnwickSite, site, device;
    std::string role, token, error;
  };
  for (const Case& c : std::vector<Case>{
           {"ts", "", "", "SiteController", "ts", ""},
           {"", "s", "", "SiteController", "s", ""},
           {"ts", "s", "", "SiteController", "ts", ""},
           {"", "", "dt", "DeviceAgent", "dt", ""},
           {"", "", "", "", "",
            "Missing required auth token (TARNWICK_SITE_TOKEN or TARNWICK_DEVICE_TOKEN)"},
           {"ts", "", "dt", "", "",
            "Multiple auth tokens supplied (TARNWICK_SITE_TOKEN and TARNWICK_DEVICE_TOKEN)"},
           {"", "s", "dt", "", "",
            "Multiple auth tokens supplied (TARNWICK_SITE_TOKEN and TARNWICK_DEVICE_TOKEN)"},
       }) {
    Result<AgentCredentials> got = chooseCredentials(c.tarnwickSite, c.site, c.device);
    // A non-empty error marks a case that must be refused; its role and token are left blank and
    // not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Role, c.role);
    EXPECT_EQ(got->Token, c.token);
    EXPECT_EQ(got->UsesDeviceToken(), c.role == "DeviceAgent");
  }
}

TEST(DoWithBackoff, RetriesWithAFixedPauseUntilSuccess) {
  LogCapture logs;
  std::vector<milliseconds> sleeps;
  int calls = 0;
  Status st = doWithBackoff(
      Context::background(),
      [&](const Context&) -> Status {
        if (++calls < 3) return Fail("boom <" + std::to_string(calls) + ">");
        return OkStatus();
      },
      "do thing",
      [&](const Context&, milliseconds d) {
        // Returning true lets the next attempt follow. Two failures before the third, successful
        // attempt give exactly two pauses, both one second, so this pause does not grow.
        sleeps.push_back(d);
        return true;
      });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(sleeps, ElementsAre(milliseconds(1000), milliseconds(1000)));
  auto lines = logs.texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(R"("message":"failed once in 'do thing'; will retry: boom \u003c1\u003e")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("severity":"WARN")"));
  EXPECT_THAT(lines[1], HasSubstr("will retry: boom \\u003c2\\u003e"));
}

TEST(DoWithBackoff, AnEndedContextIsATimeout) {
  auto [ctx, cancel] = Context::background().withCancel();
  // Ended before the first attempt, so the operation must not run even once.
  cancel();
  int calls = 0;
  Status st = doWithBackoff(
      ctx,
      [&](const Context&) -> Status {
        ++calls;
        return OkStatus();
      },
      "retrieve site info", [](const Context&, milliseconds) { return true; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "timed out in 'retrieve site info'");
  // The text says "timed out" for a cancelled context as well; only the error's kind tells a
  // cancel from a passed deadline.
  EXPECT_TRUE(isKind(st.error(), kCancelled));
  EXPECT_EQ(calls, 0);
}

TEST(DoWithBackoff, StopsAtTheDeadlineAfterAFailedAttempt) {
  LogCapture logs;
  auto [ctx, cancel] = Context::background().withTimeout(milliseconds(50));
  int calls = 0;
  Status st = doWithBackoff(
      ctx,
      [&](const Context& c) -> Status {
        ++calls;
        (void)c.sleepFor(std::chrono::seconds(10));  // an attempt cut short by the deadline
        // The error can be read here because the context has ended: the ten-second sleep is cut
        // off by the 50 ms deadline.
        return Fail(*c.err());
      },
      "retrieve device info", [](const Context&, milliseconds) { return true; });
  cancel();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "timed out in 'retrieve device info'");
  EXPECT_TRUE(isKind(st.error(), kDeadlineExceeded));
  // The pause function would allow another attempt, so it is the ended context that stops the loop
  // after one.
  EXPECT_EQ(calls, 1);
}

class IdentityTest : public SimulatorTest {};

TEST_F(IdentityTest, DeviceIdentityAtStartUp) {
  LogCapture logs;
  Result<AgentCredentials> creds = chooseCredentials("", "", kDeviceToken);
  ASSERT_TRUE(creds.ok());
  auto client = NewConsoleClient(creds->Role, sim_->baseURL(), kVersion, creds->Token, options());
  Result<AgentIdentity> id = resolveIdentity(Context::background(), *client, *creds);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_TRUE(id->IsDevice);
  EXPECT_EQ(id->DeviceName, "robot-1");
  EXPECT_EQ(id->DeviceID, "device-1");
  EXPECT_EQ(id->SiteID, "");
  auto lines = logs.texts();
  ASSERT_EQ(lines.size(), 1u);
  // The x delimiter is needed because the expected text itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_THAT(lines[0], HasSubstr(R"x("message":"Detected this device as robot-1 (device-1)")x"));
  EXPECT_THAT(lines[0], HasSubstr(R"("severity":"INFO")"));
}

TEST_F(IdentityTest, SiteIdentityAtStartUpAfterPassingFailures) {
  LogCapture logs;
  Result<AgentCredentials> creds = chooseCredentials(kSiteToken, "", "");
  ASSERT_TRUE(creds.ok());
  auto client = NewConsoleClient(creds->Role, sim_->baseURL(), kVersion, creds->Token, options());
  platform_sim::Fault busy;
  busy.status = 503;
  busy.body = "warming up";
  // The fault answers two requests and then gives way, so the third attempt succeeds. That makes
  // two pauses and three log lines: two retry warnings, then the detected site.
  busy.count = 2;
  sim_->addFault(busy);
  std::vector<milliseconds> sleeps;
  Result<AgentIdentity> id =
      resolveIdentity(Context::background(), *client, *creds, kIdentityDeadline,
                      [&](const Context&, milliseconds d) {
                        sleeps.push_back(d);
                        return true;
                      });
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_FALSE(id->IsDevice);
  EXPECT_EQ(id->SiteID, "site-1");
  EXPECT_EQ(sleeps.size(), 2u);
  auto lines = logs.texts();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("failed once in 'retrieve site info'; will retry: got 503 "
                                  "response fetching site profile: warming up"));
  EXPECT_THAT(lines[2], HasSubstr(R"x("message":"Detected edge site Test Site (site-1)")x"));
  for (const auto& line : lines)
    EXPECT_THAT(line, Not(HasSubstr(kSiteToken)));
}

TEST_F(IdentityTest, AnUnreachablePlatformEndsInTheFatalTimeout) {
  LogCapture logs;
  platform_sim::Fault down;
  down.action = platform_sim::Fault::Action::kClose;
  // Far more faults than attempts: with 20 ms pauses, only about 15 attempts fit into the 300 ms
  // deadline, so the platform never recovers during the test.
  down.count = 1000000;
  sim_->addFault(down);
  Result<AgentCredentials> creds = chooseCredentials("", "", kDeviceToken);
  ASSERT_TRUE(creds.ok());
  auto client = NewConsoleClient(creds->Role, sim_->baseURL(), kVersion, creds->Token, options());
  // The pause stands in for the one-second wait; the deadline stands in for the 15 seconds.
  Result<AgentIdentity> id = resolveIdentity(Context::background(), *client, *creds,
                                             milliseconds(300), [](const Context&, milliseconds) {
                                               // Really sleeps, because the deadline here runs on
                                               // the real clock; returning at once would make the
                                               // loop spin and flood the log until then.
                                               std::this_thread::sleep_for(milliseconds(20));
                                               return true;
                                             });
  ASSERT_FALSE(id.ok());
  // Two layers build this text: the retry loop reports the timeout, and the identity step puts its
  // own prefix before it.
  EXPECT_EQ(id.error().message(), "Failed to get device info: timed out in 'retrieve device info'");
  auto lines = logs.texts();
  ASSERT_FALSE(lines.empty());
  // The escaped characters stand for a backslash and a quote, as the quote before the URL is
  // itself escaped in the JSON line.
  EXPECT_THAT(lines[0], HasSubstr("failed once in 'retrieve device info'; will retry: "
                                  "failed to request device profile: Get \\\""));
  for (const auto& line : lines)
    EXPECT_THAT(line, Not(HasSubstr(kDeviceToken)));
}

TEST_F(IdentityTest, GarbageCollectionFetchesReadRetention) {
  // Only the site gets a retention, one day in seconds; the device profile must then report none
  // at all, which is distinct from zero.
  sim_->setSiteRetention(86400);
  Result<GetSiteInfoResponse> info = getSiteInfo(Context::background(), *siteClient());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->RetainRecordingsSeconds, 86400);
  Result<GetDeviceInfoResponse> dev = getDeviceInfo(Context::background(), *deviceClient());
  ASSERT_TRUE(dev.ok()) << dev.error().message();
  EXPECT_EQ(dev->RetainRecordingsSeconds, std::nullopt);
}

}  // namespace
}  // namespace tarnwick::platform

namespace tarnwick::platform {
namespace {

// A robot that boots without network: the platform is out of reach for ten minutes, then
// back. The pauses between attempts grow and never end the wait; the identity comes within
// one pause (and one attempt) of the platform's return. Time is counted, not slept: each
// failed attempt stands for its 15 seconds, each pause for itself.
TEST_F(IdentityTest, WaitsForAPlatformThatIsAwayForTenMinutes) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  LogCapture logs;
  // The client's URL is built from this port before anything listens on it, so the simulator must
  // later start on exactly this port.
  const int port = tarnwick::testing::freePort();
  platform_sim::SimulatorConfig config;
  config.deviceToken = kDeviceToken;
  platform_sim::Simulator later(config);
  Result<AgentCredentials> creds = chooseCredentials("", "", kDeviceToken);
  ASSERT_TRUE(creds.ok());
  auto client = NewConsoleClient(creds->Role, "http://127.0.0.1:" + std::to_string(port), kVersion,
                                 creds->Token, options());

  IdentityWait wait;
  wait.deadline = milliseconds(30);  // stands for the 15 seconds of one attempt
  milliseconds elapsed{0};
  std::vector<milliseconds> pauses;
  bool back = false;
  Result<AgentIdentity> id = waitForIdentity(
      Context::background(), *client, *creds, wait,
      [&](const Error& error, milliseconds pause) {
        EXPECT_EQ(error.message(),
                  "Failed to get device info: timed out in 'retrieve device info'");
        pauses.push_back(pause);
        // Adds what the failed round would have cost: the first one counts 15 seconds plus a
        // 2-second pause, so 17 seconds.
        elapsed += kIdentityDeadline + pause;
        if (!back && elapsed >= minutes(10)) {
          // A failed ASSERT leaves only this lambda, not the test, so back is set after it and
          // checked again once the wait returns.
          ASSERT_EQ(later.start(port), port);
          back = true;
        }
      },
      [](const Context&, milliseconds) { return true; });
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_TRUE(id->IsDevice);
  ASSERT_TRUE(back);
  // Up at the first attempt after the platform's return: within one pause of it.
  EXPECT_LE(elapsed - minutes(10), wait.maxPause + kIdentityDeadline);

  ASSERT_GE(pauses.size(), 8u);
  EXPECT_EQ(pauses[0], seconds(2));
  for (size_t i = 1; i < pauses.size(); ++i) {
    // Pauses run 2, 4, 8 seconds and so on, each double the one before, until the cap holds them
    // level.
    EXPECT_EQ(pauses[i], std::min(pauses[i - 1] * 2, wait.maxPause)) << i;
  }
  EXPECT_EQ(pauses.back(), wait.maxPause);

  // Each failed attempt is an ERROR with the start-up message, never FATAL.
  auto errors = logs.withMessage("Failed to get device info: timed out in 'retrieve device info'");
  // One error per failed round, matching the callback's count. The warnings of the inner retry
  // loop carry another message and are not counted here.
  ASSERT_EQ(errors.size(), pauses.size());
  EXPECT_EQ(errors[0]["severity"], "ERROR");
  EXPECT_EQ(errors[0]["retryInSeconds"], 2);
  EXPECT_TRUE(logs.startingWith("Detected this device as").size() == 1);
  EXPECT_TRUE(logs.messages("FATAL").empty());
}

TEST_F(IdentityTest, WaitingEndsWithItsContext) {
  LogCapture logs;
  auto client = NewConsoleClient(
      "DeviceAgent", "http://127.0.0.1:" + std::to_string(tarnwick::testing::freePort()), kVersion,
      kDeviceToken, options());
  auto [ctx, cancel] = Context::background().withCancel();
  Result<AgentCredentials> creds = chooseCredentials("", "", kDeviceToken);
  ASSERT_TRUE(creds.ok());
  IdentityWait wait;
  wait.deadline = milliseconds(20);
  int waits = 0;
  // The callback takes cancel by an init-capture, since C++17 does not let a lambda capture a
  // structured binding directly.
  Result<AgentIdentity> id = waitForIdentity(
      ctx, *client, *creds, wait,
      [&, cancel = cancel](const Error&, milliseconds) {
        // Cancels from within the third notice. The pause function still returns true, so the wait
        // must end by looking at the context, and no fourth notice may come.
        if (++waits == 3) cancel();
      },
      [](const Context&, milliseconds) { return true; });
  EXPECT_FALSE(id.ok());
  EXPECT_EQ(waits, 3);
}

}  // namespace
}  // namespace tarnwick::platform
