// Retention and deletion: scheduling and the report in one transaction, the physical
// deletes with their bounded, cancellable worker group, and the garbage collection cycle.
#include <regex>

#include "controller/sync_fixture.h"
#include "metrics/metrics.h"
#include "runtime/loops.h"

namespace tarnwick::controller::testing {
namespace {

using namespace std::chrono_literals;
using database::testing::summaryWith;
using database::testing::topic;

class RetentionTest : public SyncTest {
 protected:
  std::string addOld(const std::string& path, std::chrono::hours age = 25h) {
    static const summary::Summary s = summaryWith({topic("/t")});
    return addRecording(path, &s, false, nowUTC() - age);
  }
  std::vector<platform::PatchRecordingsDeletion> reportedDeletions() {
    std::vector<platform::PatchRecordingsDeletion> out;
    for (const auto& p : client_->patches())
      out.insert(out.end(), p.Deletions.begin(), p.Deletions.end());
    return out;
  }
};

TEST_F(RetentionTest, ExpiredRecordingIsMarkedReportedAndDeletedButARequestedOneStays) {
  std::string old = addOld("old.mcap");
  std::string wanted = addOld("wanted.mcap");
  addOld("fresh.mcap", 1h);
  ASSERT_TRUE(db_->InsertImportRequests(ctx_, {{wanted, "device-1", "robot-1"}}).ok());
  double deleted = metrics::agent().recordings_deleted.value();
  auto ctl = controller();

  ASSERT_TRUE(ctl->CollectGarbage(ctx_, 86400s).ok());
  auto reported = reportedDeletions();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].ContentID, old);
  EXPECT_EQ(reported[0].DeviceName, "robot-1");
  EXPECT_TRUE(
      std::regex_match(reported[0].EdgeDeletedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << reported[0].EdgeDeletedAt;

  ASSERT_TRUE(ctl->RunPhysicalDeletes(ctx_).ok());
  EXPECT_FALSE(fileExists("old.mcap"));
  EXPECT_TRUE(fileExists("wanted.mcap"));
  EXPECT_TRUE(fileExists("fresh.mcap"));
  EXPECT_EQ(count("select count(*) from recordings where content_id = $1", {old}), 0);
  EXPECT_EQ(count("select count(*) from recordings"), 2);
  EXPECT_EQ(count("select count(*) from recording_topics"), 2) << "the links went with the row";
  EXPECT_EQ(count("select count(*) from topics"), 1) << "topics stay";
  EXPECT_EQ(metrics::agent().recordings_deleted.value(), deleted + 1);
}

TEST_F(RetentionTest, FailedReportLeavesEveryRecordingLive) {
  addOld("a.mcap");
  addOld("b.mcap");
  client_->patchRecordings = [](const platform::PatchRecordingsRequest&) {
    return Status(Fail("failed to execute patch request: connection refused"));
  };
  Status st = controller()->CollectGarbage(ctx_, 86400s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "garbage collection failure: failed to patch recordings: failed to execute patch "
            "request: connection refused");
  EXPECT_EQ(count("select count(*) from recordings where deleted_at is not null"), 0);
}

TEST_F(RetentionTest, BatchSizeBoundsEachPass) {
  for (int i = 0; i < 5; ++i)
    addOld("r" + std::to_string(i) + ".mcap");
  ControllerFields f = fields();
  f.gcBatchSize = 2;
  f.gcPhysicalDeletionBatchSize = 2;
  ASSERT_TRUE(controller(f)->CollectGarbage(ctx_, 86400s).ok());
  EXPECT_EQ(count("select count(*) from recordings where deleted_at is not null"), 2);
  EXPECT_EQ(reportedDeletions().size(), 2u);
}

TEST_F(RetentionTest, WithoutRetentionWatchMarkedRecordingsStillGo) {
  addOld("live.mcap");
  std::string gone = addOld("gone.mcap");
  exec(
      "update recordings set deleted_at = '2024-01-01T00:00:00Z', deleted_by_other = true "
      "where content_id = $1",
      {gone});
  std::atomic<int> deletes{0};
  store_->onDelete = [&](const Context&, const std::string&, const std::string&) {
    ++deletes;
    return OkStatus();
  };
  auto ctl = controller();
  for (auto retention : {-1s, 0s}) {
    client_ = std::make_shared<FakeClient>();
    ctl = controller();
    exec("update recordings set deleted_at = '2024-01-01T00:00:00Z' where content_id = $1", {gone});
    ASSERT_TRUE(ctl->CollectGarbage(ctx_, retention).ok());
    auto reported = reportedDeletions();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].ContentID, gone);
  }
  ASSERT_TRUE(ctl->RunPhysicalDeletes(ctx_).ok());
  EXPECT_EQ(deletes.load(), 0) << "no file deletion for a recording the watch found gone";
  EXPECT_EQ(count("select count(*) from recordings"), 1);
  EXPECT_EQ(count("select count(*) from recordings where deleted_at is not null"), 0);
}

TEST_F(RetentionTest, FileAlreadyGoneStillRemovesTheRow) {
  LogCapture logs;
  addOld("a.mcap");
  fs::remove(dir_.path() / "store" / kBucket / "a.mcap");
  exec("update recordings set deleted_at = '2024-01-01T00:00:00Z'");
  ASSERT_TRUE(controller()->RunPhysicalDeletes(ctx_).ok());
  EXPECT_EQ(count("select count(*) from recordings"), 0);
  EXPECT_EQ(
      logs.withMessage("Failed to delete object recordings/a.mcap. Object already gone.").size(),
      1u);
  auto done = logs.lines().back();
  EXPECT_EQ(done["message"].get<std::string>().rfind("Deleted 1 recordings in ", 0), 0u);
}

TEST_F(RetentionTest, NothingMarkedIsSilentSuccess) {
  LogCapture logs;
  addOld("a.mcap");
  ASSERT_TRUE(controller()->RunPhysicalDeletes(ctx_).ok());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(count("select count(*) from recordings"), 1);
}

// Holds each store deletion until `expected` are in flight at once, recording the most.
struct InFlight {
  std::mutex mu;
  std::condition_variable cv;
  int now = 0;
  int most = 0;
  int expected = 0;

  Status enter() {
    std::unique_lock lock(mu);
    ++now;
    most = std::max(most, now);
    cv.notify_all();
    cv.wait(lock, [&] { return most >= expected; });
    --now;
    return OkStatus();
  }
};

TEST_F(RetentionTest, WorkerLimitBoundsConcurrentDeletes) {
  struct Case {
    int64_t limit;
    int want;
  } cases[] = {{4, 4}, {1, 1}, {0, 1}, {-3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    for (int i = 0; i < 10; ++i)
      addOld("r" + std::to_string(i) + ".mcap");
    exec("update recordings set deleted_at = '2024-01-01T00:00:00Z'");
    InFlight flight;
    flight.expected = c.want;
    store_->onDelete = [&](const Context&, const std::string&, const std::string&) {
      return flight.enter();
    };
    ControllerFields f = fields();
    f.gcMaxWorkers = c.limit;
    ASSERT_TRUE(controller(f)->RunPhysicalDeletes(ctx_).ok());
    EXPECT_EQ(flight.most, c.want);
    EXPECT_EQ(count("select count(*) from recordings"), 0);
  }
}

TEST_F(RetentionTest, FirstFailureCancelsTheRestOfTheBatch) {
  for (int i = 0; i < 6; ++i)
    addOld("r" + std::to_string(i) + ".mcap");
  exec("update recordings set deleted_at = '2024-01-01T00:00:00Z'");
  std::atomic<int> attempts{0};
  store_->onDelete = [&](const Context& ctx, const std::string& b, const std::string& p) {
    if (attempts++ == 0) return Status(Fail(storage::osError("remove", p, EACCES)));
    if (ctx.done()) return Status(Fail(*ctx.err()));
    return local_->Delete(ctx, b, p);
  };
  ControllerFields f = fields();
  f.gcMaxWorkers = 1;
  Status st = controller(f)->RunPhysicalDeletes(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to delete recording from storage: remove r0.mcap: permission denied");
  EXPECT_EQ(attempts.load(), 1) << "nothing started after the failure";
  EXPECT_EQ(count("select count(*) from recordings"), 6);
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(fileExists("r" + std::to_string(i) + ".mcap"));
}

// The garbage collection cycle of the loop.
class GarbageCycleTest : public RetentionTest {
 protected:
  runtime::GarbageCollectorConfig config(bool site) {
    runtime::GarbageCollectorConfig cfg;
    cfg.PollSiteInfo = site;
    cfg.PollDeviceInfo = !site;
    cfg.IdentityDeadline = 50ms;
    cfg.Sleep = [](std::chrono::milliseconds) {};
    return cfg;
  }
};

TEST_F(GarbageCycleTest, RetentionPeriodFromTheProfile) {
  EXPECT_EQ(runtime::retentionPeriod(std::nullopt), -1s);
  EXPECT_EQ(runtime::retentionPeriod(0), 0s);
  EXPECT_EQ(runtime::retentionPeriod(86400), 24h);
}

TEST_F(GarbageCycleTest, FailedIdentityFetchSkipsTheWholeCycle) {
  for (bool site : {true, false}) {
    SCOPED_TRACE(site);
    LogCapture logs;
    client_ = std::make_shared<FakeClient>();
    client_->siteInfo = [] {
      return Result<platform::GetSiteInfoResponse>(Fail("failed to request site profile: down"));
    };
    client_->deviceInfo = [] {
      return Result<platform::GetDeviceInfoResponse>(
          Fail("failed to request device profile: down"));
    };
    addOld(site ? "s.mcap" : "d.mcap");
    exec("update recordings set deleted_at = '2024-01-01T00:00:00Z'");
    runtime::garbageCollectionCycle(ctx_, *controller(), *client_, config(site));
    std::string kind = site ? "site" : "device";
    auto skipped = logs.withMessage("Skipping garbage collection; failed to get " + kind +
                                    " info: timed out in 'retrieve " + kind + " info'");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["severity"], "WARN");
    EXPECT_EQ(client_->count("PatchRecordings"), 0u);
    EXPECT_GE(count("select count(*) from recordings"), 1) << "no physical deletes either";
  }
}

TEST_F(GarbageCycleTest, FailedCollectionStillRunsPhysicalDeletes) {
  LogCapture logs;
  addOld("marked.mcap");
  exec("update recordings set deleted_at = '2024-01-01T00:00:00Z'");
  client_->deviceInfo = [] {
    return Result<platform::GetDeviceInfoResponse>(
        platform::GetDeviceInfoResponse{"device-1", "robot-1", 86400});
  };
  client_->patchRecordings = [](const platform::PatchRecordingsRequest&) {
    return Status(Fail("unexpected 500 patch response status: no"));
  };
  runtime::garbageCollectionCycle(ctx_, *controller(), *client_, config(false));
  EXPECT_EQ(logs.withMessage("failed to collect garbage: garbage collection failure: failed to "
                             "patch recordings: unexpected 500 patch response status: no")
                .size(),
            1u);
  EXPECT_EQ(count("select count(*) from recordings"), 0);
  EXPECT_FALSE(fileExists("marked.mcap"));
}

TEST(LoopIntervalsTest, ZeroOrLessIsRefused) {
  struct Case {
    runtime::LoopIntervals in;
    std::string want;
  } cases[] = {
      {{10, 1, 10}, ""},
      {{0, 1, 10}, "garbage_collection_interval must be at least 1 second (got 0)"},
      {{10, -2, 10}, "recording_polling_interval must be at least 1 second (got -2)"},
      {{10, 1, 0}, "command_monitoring_interval must be at least 1 second (got 0)"},
  };
  for (const Case& c : cases) {
    Status st = runtime::checkLoopIntervals(c.in);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::controller::testing
