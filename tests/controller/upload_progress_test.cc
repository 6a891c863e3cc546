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
    double inProgress = m.imports_in_progress.value();
    double bytes = m.import_sent_bytes.value();
    {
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

}  // namespace
}  // namespace tarnwick::controller
