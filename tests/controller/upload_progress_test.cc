#include "controller/upload_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "testing/log_capture.h"

namespace tarnwick::controller {
namespace {

using Clock = UploadProgress::Clock;
using tarnwick::testing::LogCapture;
using namespace std::chrono_literals;

TEST(UploadProgressTest, LongUploadsLogAtQuartersAndEveryHalfMinuteShortOnesNever) {
  struct Case {
    std::string name;
    int chunks;                // 1 MiB each
    Clock::duration interval;  // between chunks
    // At 2 MiB/s the marks fall at 25 s, 50 s and 75 s, and each line restarts the half-minute
    // wait, so no timed line comes between them. In the second case 25% and 50% pass at 2 s and 4
    // s, still within the quiet start.
    std::vector<std::string> want;
  } cases[] = {
      {"200 MiB at 2 MiB/s",
       200,
       500ms,
       {"Uploading recording c1: 50.0 MiB of 200.0 MiB sent (25%), 2.0 MiB/s, about 1m15s left",
        "Uploading recording c1: 100.0 MiB of 200.0 MiB sent (50%), 2.0 MiB/s, about 50s left",
        "Uploading recording c1: 150.0 MiB of 200.0 MiB sent (75%), 2.0 MiB/s, about 25s left"}},
      {"a quarter passed in the first seconds is not logged",
       40,
       200ms,
       {"Uploading recording c1: 30.0 MiB of 40.0 MiB sent (75%), 5.0 MiB/s, about 2s left"}},
      {"done within the quiet start", 100, 40ms, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Clock::time_point t{};
    auto& m = metrics::agent();
    // The metrics are process-wide, so only the change from these values is checked.
    double inProgress = m.imports_in_progress.value();
    double bytes = m.import_sent_bytes.value();
    {
      // p has to be destroyed before the checks after the block, since that is when the gauge
      // drops back.
      UploadProgress p(Context::background(), "c1", int64_t{c.chunks} << 20, [&] { return t; });
      EXPECT_EQ(m.imports_in_progress.value(), inProgress + 1);
      for (int i = 0; i < c.chunks; ++i) {
        t += c.interval;
        p.add(1 << 20);
      }
    }
    EXPECT_EQ(m.imports_in_progress.value(), inProgress);
    EXPECT_EQ(m.import_sent_bytes.value(), bytes + static_cast<double>(int64_t{c.chunks} << 20));
    EXPECT_EQ(logs.messages(), c.want);
  }
}

TEST(UploadProgressTest, HalfMinuteLinesBetweenQuarterMarks) {
  LogCapture logs;
  Clock::time_point t{};
  UploadProgress p(Context::background(), "c2", 1000, [&] { return t; });
  // 10 bytes every 2 s: 25% after 50 s, 50% after 100 s.
  for (int i = 0; i < 50; ++i) {
    t += 2s;
    p.add(10);
  }
  auto got = logs.messages();
  // A line at 30 s (6% - the first 30 s since the start), then 25% at 50 s, then 80 s, 100 s.
  ASSERT_EQ(got.size(), 4u);
  // After 30 s, 15 adds make 150 B at 5 B/s; the other 850 B need 170 s.
  EXPECT_EQ(got[0], "Uploading recording c2: 150 B of 1000 B sent (15%), 5 B/s, about 2m50s left");
  EXPECT_NE(got[1].find("(25%)"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("(40%)"), std::string::npos) << got[2];
  EXPECT_NE(got[3].find("(50%)"), std::string::npos) << got[3];
}

// The upload runs under the progress's context: what its requests tell the context's send
// observer is what counts, in contexts derived from it too, and also after the progress
// went (a context kept longer holds the tally, which no longer logs into a finished upload).
TEST(UploadProgressTest, TheUploadsContextCountsWhatItsRequestsSend) {
  Context ctx;
  {
    UploadProgress p(Context::background(), "c3", 1000);
    ctx = p.context(Context::background());
    ASSERT_NE(ctx.sendObserver(), nullptr);
    ctx.sendObserver()->sent(400);
    auto [derived, cancel] = ctx.withTags({{"part", int64_t{2}}}).withCancel();
    ASSERT_EQ(derived.sendObserver(), ctx.sendObserver());
    derived.sendObserver()->sent(600);
    cancel();
    EXPECT_EQ(p.sent(), 1000);
    EXPECT_EQ(Context::background().sendObserver(), nullptr);
  }
  ctx.sendObserver()->sent(1);  // harmless once the upload is over
}

// The progress line carries the figures as tags, for tools that do not read the text.
TEST(UploadProgressTest, LinesCarryTheFiguresAsTags) {
  LogCapture logs;
  Clock::time_point t{};
  UploadProgress p(Context::background(), "c4", int64_t{8} << 20, [&] { return t; });
  for (int i = 0; i < 4; ++i) {
    t += 2s;
    p.add(1 << 20);
  }
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("message", ""),
            "Uploading recording c4: 4.0 MiB of 8.0 MiB sent (50%), 512.0 KiB/s, about 8s left");
  EXPECT_EQ(lines[0].value("sentBytes", int64_t{-1}), int64_t{4} << 20);
  EXPECT_EQ(lines[0].value("totalBytes", int64_t{-1}), int64_t{8} << 20);
  EXPECT_EQ(lines[0].value("bytesPerSecond", int64_t{-1}), int64_t{512} << 10);
}

// What the status answer shows of an upload: the bytes the destination holds (those it
// held already when the upload resumed, plus those sent), the rate of this upload's own
// bytes and the time left at that rate.
TEST(UploadProgressTest, ProgressCountsResumedBytesButNotInTheRate) {
  Clock::time_point t{};
  auto tally =
      std::make_shared<UploadTally>(Context::background(), "c5", 10 << 20, [&] { return t; });
  UploadTally::Progress p = tally->progress();
  EXPECT_EQ(p.sentBytes, 0);
  EXPECT_FALSE(p.secondsLeft) << "no rate before a byte went out";
  tally->resumed(4 << 20);
  t += 2s;
  tally->sent(2 << 20);
  p = tally->progress();
  EXPECT_EQ(p.resumedFrom, 4 << 20);
  EXPECT_EQ(p.sentBytes, 6 << 20);
  EXPECT_EQ(p.totalBytes, 10 << 20);
  EXPECT_DOUBLE_EQ(p.bytesPerSecond, 1 << 20);
  ASSERT_TRUE(p.secondsLeft);
  EXPECT_DOUBLE_EQ(*p.secondsLeft, 4);
  tally->sent(8 << 20);  // parts sent again after a failure
  EXPECT_EQ(tally->progress().sentBytes, 10 << 20) << "never more than the whole";
}

// Uploads are listed while they run, in the order they began; a recording's attempts are
// counted until one succeeds.
TEST(UploadProgressTest, TheRegistryListsRunningUploadsAndCountsAttempts) {
  auto registry = std::make_shared<UploadRegistry>();
  const Context ctx = Context::background();
  auto attemptOf = [&](const std::string& id, bool succeed) {
    UploadProgress p(ctx, id, 100, registry, "runs/" + id + ".mcap", "inbox");
    auto listed = registry->snapshot();
    EXPECT_EQ(listed.size(), 1u);
    int attempt = listed.empty() ? 0 : listed[0].attempt;
    if (succeed) p.succeeded();
    return attempt;
  };
  EXPECT_EQ(attemptOf("a", false), 1);
  EXPECT_EQ(attemptOf("a", false), 2);
  EXPECT_EQ(attemptOf("b", true), 1);
  EXPECT_EQ(attemptOf("a", true), 3);
  EXPECT_EQ(attemptOf("a", false), 1) << "a success forgets the attempts";
  EXPECT_EQ(registry->size(), 0u);

  UploadProgress first(ctx, "x", 100, registry, "x.mcap", "platform");
  UploadProgress second(ctx, "y", 200, registry, "y.mcap", "inbox");
  first.add(50);
  auto listed = registry->snapshot();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].contentID, "x");
  EXPECT_EQ(listed[0].path, "x.mcap");
  EXPECT_EQ(listed[0].destination, "platform");
  EXPECT_EQ(listed[0].progress.sentBytes, 50);
  EXPECT_EQ(listed[1].contentID, "y");
  EXPECT_EQ(listed[1].progress.totalBytes, 200);
}

}  // namespace
}  // namespace tarnwick::controller
