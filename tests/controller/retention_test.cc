// Retention and deletion: the report before any mark, no write lock across it, the
// physical deletes with their bounded worker group and per-recording retries, deletion only
// of the file that was indexed, and the garbage collection cycle.
#include <sys/stat.h>

#include <regex>

#include "controller/sync_fixture.h"
#include "metrics/metrics.h"
#include "runtime/loops.h"
#include "util/format.h"

namespace tarnwick::controller::testing {
namespace {

using namespace std::chrono_literals;
using database::testing::summaryWith;
using database::testing::topic;

// Nearly every test here works in two steps on one Retention: CollectGarbage picks expired and
// marked recordings, reports them and marks them, then RunPhysicalDeletes removes files and rows
// of what the platform accepted. Calling only one of the two is how the tests tell the steps
// apart.
class RetentionTest : public SyncTest {
 protected:
  // Returns the content ID, which the tests use for import requests and row lookups. The summary
  // is static so that its address stays valid, and every recording made here shares the one topic
  // "/t". The default age of 25 hours is one hour past the 86400 second period most tests pass.
  std::string addOld(const std::string& path, std::chrono::hours age = 25h) {
    static const summary::Summary s = summaryWith({topic("/t")});
    return addRecording(path, &s, false, nowUTC() - age);
  }
  // Flattens the deletions of all patch requests in the order they were sent, so a count covers
  // the whole pass however many requests it took. It reads the current client_, so replacing the
  // client starts the list afresh.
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
  // Both old.mcap and wanted.mcap are past 24 hours; the import request is the only thing that
  // separates them, so it alone must keep wanted.mcap out of the report and out of the deletes.
  ASSERT_TRUE(db_->InsertImportRequests(ctx_, {{wanted, "device-1", "robot-1"}}).ok());
  // The counter belongs to the process and other tests may have raised it, so the check at the end
  // compares with this reading and not with zero.
  double deleted = metrics::agent().recordings_deleted.value();
  auto ret = retention();

  ASSERT_TRUE(ret->CollectGarbage(ctx_, 86400s).ok());
  auto reported = reportedDeletions();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].ContentID, old);
  EXPECT_EQ(reported[0].DeviceName, "robot-1");
  // The time goes out in UTC with whole seconds and a Z, in a form such as 2024-01-01T00:00:00Z.
  // The match covers the whole string, so fractions or an offset would fail it.
  EXPECT_TRUE(
      std::regex_match(reported[0].EdgeDeletedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << reported[0].EdgeDeletedAt;

  ASSERT_TRUE(ret->RunPhysicalDeletes(ctx_).ok());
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
  // The report comes before the marks, so a refused report has to leave deleted_at null on both
  // expired rows. The message checked below also fixes the order in which each layer puts its
  // prefix before the client's own error.
  client_->patchRecordings = [](const platform::PatchRecordingsRequest&) {
    return Status(Fail("failed to execute patch request: connection refused"));
  };
  Status st = retention()->CollectGarbage(ctx_, 86400s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "garbage collection failure: failed to patch recordings: failed to execute patch "
            "request: connection refused");
  EXPECT_EQ(count("select count(*) from recordings where deleted_at is not null"), 0);
}

TEST_F(RetentionTest, BatchSizeBoundsEachPass) {
  for (int i = 0; i < 5; ++i)
    addOld("r" + std::to_string(i) + ".mcap");
  RetentionSettings f = retentionSettings();
  // Five recordings are expired but a single CollectGarbage may take only two. The other three
  // stay unmarked and unreported, left for later passes.
  f.gcBatchSize = 2;
  f.gcPhysicalDeletionBatchSize = 2;
  ASSERT_TRUE(retention(f)->CollectGarbage(ctx_, 86400s).ok());
  EXPECT_EQ(count("select count(*) from recordings where deleted_at is not null"), 2);
  EXPECT_EQ(reportedDeletions().size(), 2u);
}

TEST_F(RetentionTest, WithoutRetentionWatchMarkedRecordingsStillGo) {
  addOld("live.mcap");
  std::string gone = addOld("gone.mcap");
  // The row as the watch leaves it: marked, with deleted_by_other telling that the file went by
  // another hand. That flag is what later lets the row go without any call to the store.
  exec(
      "update recordings set deleted_at = '2024-01-01T00:00:00Z', deleted_by_other = true "
      "where content_id = $1",
      {gone});
  std::atomic<int> deletes{0};
  store_->onDelete = [&](const Context&, const std::string&, const std::string&) {
    ++deletes;
    return OkStatus();
  };
  auto ret = retention();
  // A period of zero or less turns expiry off. Were it taken as a real age limit, live.mcap at 25
  // hours would be reported too. The client is replaced in each round so that the count covers
  // that round alone, and the Retention is built again to report to the new one.
  for (auto period : {-1s, 0s}) {
    client_ = std::make_shared<FakeClient>();
    ret = retention();
    exec("update recordings set deleted_at = '2024-01-01T00:00:00Z' where content_id = $1", {gone});
    ASSERT_TRUE(ret->CollectGarbage(ctx_, period).ok());
    auto reported = reportedDeletions();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].ContentID, gone);
  }
  ASSERT_TRUE(ret->RunPhysicalDeletes(ctx_).ok());
  EXPECT_EQ(deletes.load(), 0) << "no file deletion for a recording the watch found gone";
  EXPECT_EQ(count("select count(*) from recordings"), 1);
  EXPECT_EQ(count("select count(*) from recordings where deleted_at is not null"), 0);
}

TEST_F(RetentionTest, FileAlreadyGoneStillRemovesTheRow) {
  LogCapture logs;
  addOld("a.mcap");
  // The file is removed behind the index's back, so the store finds nothing to delete. That has to
  // count as done: if it were an error, the row would stay and be tried again for a file that can
  // never be deleted.
  fs::remove(dir_.path() / "store" / kBucket / "a.mcap");
  exec("update recordings set deleted_at = '2024-01-01T00:00:00Z'");
  auto ret = retention();
  // With no period at all nothing expires by age, but recordings already marked are still
  // reported, which is what makes them ready for the physical deletes.
  ASSERT_TRUE(ret->CollectGarbage(ctx_, std::nullopt).ok());
  ASSERT_TRUE(ret->RunPhysicalDeletes(ctx_).ok());
  EXPECT_EQ(count("select count(*) from recordings"), 0);
  EXPECT_EQ(
      logs.withMessage("Failed to delete object recordings/a.mcap. Object already gone.").size(),
      1u);
  auto done = logs.lines().back();
  // rfind with position 0 tests for a prefix only; the rest of the line is the elapsed time, which
  // differs from run to run.
  EXPECT_EQ(done["message"].get<std::string>().rfind("Deleted 1 recordings in ", 0), 0u);
}

// A pass reads the index a page at a time: at every page size it reports, marks and
// deletes what a pass reading its whole batch at once does, each row once and in the same
// order, also while the index changes under it (a recording asked for and one the watch
// finds gone while the platform is asked, another recording indexed and one deletion
// failing while the files go). The table: batch sizes and page sizes, with and without the
// changes; each case is run again with one page for all as the reference.
TEST_F(RetentionTest, APassInPagesDoesWhatOneReadOfItsBatchDoes) {
  // Several batches are no multiple of their page: with batch 5 and pages of 2, or batch 7 and
  // pages of 3, the last page must be cut short or the pass would go past its batch. A page of 1
  // puts a page boundary between every two rows.
  struct Case {
    int64_t batch;
    int64_t page;
    bool changing;
  } cases[] = {{100, 1, false}, {100, 2, false}, {100, 3, false}, {5, 2, false}, {7, 3, false},
               {2, 1, false},   {100, 1, true},  {100, 2, true},  {6, 4, true},  {4, 3, true}};
  // Taken once, so that both runs of a case get the same ages. At 200 hours back, the ten
  // recordings added a minute apart are all far beyond the 24 hour period.
  const TimePoint base = nowUTC() - 200h;
  // What the two runs of a case are compared by. The reported IDs keep their order, because that
  // order is part of the promise; files and rows are sorted, because two workers may finish in
  // either order. The two error texts are empty on success.
  struct Outcome {
    std::vector<std::string> reported;
    std::vector<std::string> deletedFiles;  // sorted
    std::vector<std::string> rows;          // path, marked, accepted; sorted
    size_t waiting = 0;
    std::string collected, swept;
    std::vector<std::string> done;  // "Deleted %d recordings" lines, without the time
    bool operator==(const Outcome&) const = default;
  };
  // Plays one case from an empty index and store and returns what happened. The page size is a
  // separate argument so that the same case can be run again with a page larger than everything.
  // Content IDs are compared between runs, so all state must start equal, seq_ included, and the
  // new client drops the requests and hooks of the run before.
  auto run = [&](const Case& c, int64_t page) -> Outcome {
    exec("delete from recordings");
    exec("delete from import_requests");
    fs::remove_all(dir_.path() / "store" / kBucket);
    seq_ = 0;
    client_ = std::make_shared<FakeClient>();
    int minute = 0;
    // Each call moves one minute on, so no two of these recordings share a time and oldest first
    // has one answer: gone0 to gone3 at minutes 1 to 4, old0 to old5 at minutes 5 to 10.
    auto add = [&](const std::string& path) {
      return addRecording(path, nullptr, false, base + std::chrono::minutes(++minute));
    };
    // Marked by the watch (two at one deletion time, one accepted already), expired (one of
    // them asked for), and fresh ones.
    for (int i = 0; i < 4; ++i) {
      std::string id = add("gone" + std::to_string(i) + ".mcap");
      // gone0 and gone1 share 2024-01-01, gone2 gets 2024-01-02 and gone3 2024-01-03. The tie
      // matters for paging: with a page of 1 the boundary falls between two equal times, so
      // continuing after the time alone would skip gone1 or read gone0 again.
      exec("update recordings set deleted_by_other = true, deleted_at = $1 where content_id = $2",
           {i < 2 ? std::string("2024-01-01T00:00:00Z")
                  : "2024-01-0" + std::to_string(i) + "T00:00:00Z",
            id});
    }
    exec(
        "update recordings set deletion_accepted_at = '2024-02-01T00:00:00Z' where path = "
        "'gone3.mcap'");
    std::vector<std::string> expired;
    for (int i = 0; i < 6; ++i)
      expired.push_back(add("old" + std::to_string(i) + ".mcap"));
    // old1.mcap is the one asked for, which leaves five of the six expired recordings to be
    // reported.
    EXPECT_TRUE(db_->InsertImportRequests(ctx_, {{expired[1], "device-1", "robot-1"}}).ok());
    for (int i = 0; i < 3; ++i)
      addRecording("fresh" + std::to_string(i) + ".mcap", nullptr, false,
                   nowUTC() - std::chrono::minutes(i + 1));
    exec("update recordings set indexed_at = ctime");

    Outcome out;
    std::mutex mu;
    // Runs in the middle of CollectGarbage, after the deletions were chosen and before the answer.
    // The last one in the request gets an import request at that moment: with batch 100 this is
    // old5.mcap, with batch 6 it is old2.mcap, since old1.mcap is passed over. fresh0.mcap is
    // marked too late to be in this report.
    client_->patchRecordings = [&](const platform::PatchRecordingsRequest& req) {
      if (c.changing) {
        // Asked for, and found gone by the watch, while the platform is asked.
        EXPECT_TRUE(db_->InsertImportRequests(
                           ctx_, {{req.Deletions.back().ContentID, "device-1", "robot-1"}})
                        .ok());
        exec(
            "update recordings set deleted_at = $1, deleted_by_other = true where path = "
            "'fresh0.mcap'",
            {formatTimestamp(nowUTC())});
      }
      return OkStatus();
    };
    std::atomic<bool> first{true};
    // Called from two workers at once, so the list of paths needs the mutex. The path is noted
    // before the outcome is known, so a failed attempt counts as well and a second try in the same
    // pass would show up as a duplicate.
    store_->onDelete = [&](const Context& ctx, const std::string& b, const std::string& p) {
      {
        std::lock_guard lock(mu);
        out.deletedFiles.push_back(p);
      }
      // exchange returns true to the first caller only, so the index is changed once per run,
      // whichever worker gets there first. The lock is already released here and is not held
      // across the database work.
      if (c.changing && first.exchange(false)) {
        addRecording("new.mcap");
        exec(
            "update recordings set deleted_at = $1, deleted_by_other = true where path = "
            "'fresh1.mcap'",
            {formatTimestamp(nowUTC())});
      }
      // One deletion fails for good in this run, so that paging must also get past a row that
      // stays in the index without reading it again.
      if (c.changing && p == "old2.mcap") return Status(Fail(osError("remove", p, EACCES)));
      return local_->Delete(ctx, b, p);
    };
    RetentionSettings f = retentionSettings();
    f.gcBatchSize = c.batch;
    f.gcPhysicalDeletionBatchSize = c.batch;
    // Both batch limits follow the case, while the page size comes from the argument; it is the
    // only setting that differs between the two runs being compared.
    f.gcPageSize = page;
    f.gcMaxWorkers = 2;
    auto ret = retention(f);
    LogCapture logs;
    Status collected = ret->CollectGarbage(ctx_, 86400s);
    out.collected = collected.ok() ? "" : collected.error().message();
    Status swept = ret->RunPhysicalDeletes(ctx_);
    out.swept = swept.ok() ? "" : swept.error().message();
    for (const auto& d : reportedDeletions())
      out.reported.push_back(d.ContentID);
    std::sort(out.deletedFiles.begin(), out.deletedFiles.end());
    // Each row becomes one string, such as "old1.mcap 0 0": the path, whether it is marked,
    // whether its deletion was accepted. Sorting by that string makes the lists comparable.
    auto rows = pool_->SelectContext(
        ctx_,
        "select path || ' ' || (deleted_at is not null) || ' ' || (deletion_accepted_at is not "
        "null) as r from recordings order by r");
    EXPECT_TRUE(rows.ok());
    for (const auto& row : *rows) {
      std::string r;
      EXPECT_TRUE(database::sql::scanColumn(row, "r", r).ok());
      out.rows.push_back(r);
    }
    out.waiting = ret->status(10).waitingCount;
    for (const auto& line : logs.lines()) {
      std::string m = line["message"].get<std::string>();
      // Keeps "Deleted 9 recordings" and cuts the elapsed time off. A pass that logged once per
      // page would give more lines here than the reference does.
      if (m.rfind("Deleted ", 0) == 0 && m.find(" recordings in ") != std::string::npos)
        out.done.push_back(m.substr(0, m.find(" in ")));
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        tarnwick::sprintf("batch %d, page %d%s", c.batch, c.page, c.changing ? ", changing" : ""));
    Outcome paged = run(c, c.page);
    // No case has anywhere near 1000 rows, so this run reads its batch in one page and serves as
    // the reference.
    Outcome whole = run(c, 1000);
    EXPECT_EQ(paged.reported, whole.reported);
    EXPECT_EQ(paged.deletedFiles, whole.deletedFiles);
    EXPECT_EQ(paged.rows, whole.rows);
    EXPECT_EQ(paged.waiting, whole.waiting);
    EXPECT_EQ(paged.collected, whole.collected);
    EXPECT_EQ(paged.swept, whole.swept);
    EXPECT_EQ(paged.done, whole.done);
    // Each reported once, and each file deleted at most once.
    EXPECT_EQ(std::set<std::string>(paged.reported.begin(), paged.reported.end()).size(),
              paged.reported.size());
    EXPECT_EQ(std::set<std::string>(paged.deletedFiles.begin(), paged.deletedFiles.end()).size(),
              paged.deletedFiles.size());
    // Four marked plus five expired without a request make nine candidates: batch 7 reports 7,
    // batch 100 reports 9. What changes during the pass does not alter the number, because the
    // choice was made before.
    EXPECT_EQ(paged.reported.size(), static_cast<size_t>(std::min<int64_t>(c.batch, 4 + 5)));
  }
  // The reference itself, with room for everything: the four marked, the five expired
  // without a request, oldest first; the accepted ones' rows and the expired files go.
  Outcome all = run({100, 1000, false}, 1000);
  EXPECT_EQ(all.reported.size(), 9u);
  EXPECT_EQ(all.deletedFiles, (std::vector<std::string>{"old0.mcap", "old2.mcap", "old3.mcap",
                                                        "old4.mcap", "old5.mcap"}));
  EXPECT_EQ(all.rows, (std::vector<std::string>{"fresh0.mcap 0 0", "fresh1.mcap 0 0",
                                                "fresh2.mcap 0 0", "old1.mcap 0 0"}));
  EXPECT_EQ(all.done, std::vector<std::string>{"Deleted 9 recordings"});
}

// The recording is past 24 hours but CollectGarbage has not run, so it carries no mark. The
// physical deletes go by marks and never by age, and with nothing to do they must not even log.
TEST_F(RetentionTest, NothingMarkedIsSilentSuccess) {
  LogCapture logs;
  addOld("a.mcap");
  ASSERT_TRUE(retention()->RunPhysicalDeletes(ctx_).ok());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(count("select count(*) from recordings"), 1);
}

// Holds each store deletion until `expected` are in flight at once, recording the most. A
// deletion waits ten seconds at the most: fewer workers than expected then show as a lower
// `most` instead of a hung test.
struct InFlight {
  std::mutex mu;
  std::condition_variable cv;
  int now = 0;
  int most = 0;
  int expected = 0;

  // Counts the caller in, then waits until the target was reached once. With a target of 4 the
  // first three wait, the fourth raises `most` to 4 and wakes them, and the remaining deletions
  // pass straight through. A target of 1 never waits.
  Status enter() {
    std::unique_lock lock(mu);
    ++now;
    most = std::max(most, now);
    cv.notify_all();
    // The condition looks at `most`, which never falls, and not at `now`. A woken deletion lowers
    // `now` on its way out, so one that wakes later would find it below the target again and wait
    // out the ten seconds.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return most >= expected; });
    --now;
    return OkStatus();
  }
};

TEST_F(RetentionTest, WorkerLimitBoundsConcurrentDeletes) {
  struct Case {
    int64_t limit;
    // A limit of zero or less still works with one worker: it neither stops the deletes nor lifts
    // the bound.
    int want;
  } cases[] = {{4, 4}, {1, 1}, {0, 1}, {-3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // Ten recordings are more than the largest limit, so there is enough work to fill every
    // worker. They are added again for each case because the case before removed all rows.
    for (int i = 0; i < 10; ++i)
      addOld("r" + std::to_string(i) + ".mcap");
    exec("update recordings set deleted_at = '2024-01-01T00:00:00Z'");
    InFlight flight;
    flight.expected = c.want;
    // The hook reports success without touching the file, and the row goes on the strength of that
    // answer. It holds a reference to this round's `flight`, which outlives the pass; the next
    // round installs its own hook.
    store_->onDelete = [&](const Context&, const std::string&, const std::string&) {
      return flight.enter();
    };
    RetentionSettings f = retentionSettings();
    f.gcMaxWorkers = c.limit;
    auto ret = retention(f);
    ASSERT_TRUE(ret->CollectGarbage(ctx_, std::nullopt).ok());
    ASSERT_TRUE(ret->RunPhysicalDeletes(ctx_).ok());
    EXPECT_EQ(flight.most, c.want);
    EXPECT_EQ(count("select count(*) from recordings"), 0);
  }
}

TEST_F(RetentionTest, OneFailureStopsNoOtherAndIsRetriedLater) {
  for (int i = 0; i < 6; ++i)
    addOld("r" + std::to_string(i) + ".mcap");
  exec("update recordings set deleted_at = '2024-01-01T00:00:00Z'");
  std::atomic<int> attempts{0};
  store_->onDelete = [&](const Context& ctx, const std::string& b, const std::string& p) {
    if (p == "r0.mcap") {
      ++attempts;
      return Status(Fail(osError("remove", p, EACCES)));
    }
    return local_->Delete(ctx, b, p);
  };
  RetentionSettings f = retentionSettings();
  // With a single worker the deletions run one after another, so a pass that gave up at the first
  // error would leave all those behind it undone.
  f.gcMaxWorkers = 1;
  auto ret = retention(f);
  ASSERT_TRUE(ret->CollectGarbage(ctx_, std::nullopt).ok());
  // The pass still returns the error although the other five went, so success means that no
  // deletion it tried has failed.
  Status st = ret->RunPhysicalDeletes(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to delete recording from storage: remove r0.mcap: permission denied");
  EXPECT_EQ(count("select count(*) from recordings"), 1) << "the others went";
  EXPECT_TRUE(fileExists("r0.mcap"));
  for (int i = 1; i < 6; ++i)
    EXPECT_FALSE(fileExists("r" + std::to_string(i) + ".mcap"));

  // The failing one waits for its retry time instead of failing again at once.
  ASSERT_TRUE(ret->CollectGarbage(ctx_, std::nullopt).ok());
  // A recording that waits for its retry time is no failure of this pass, so the status is OK
  // while its row and file are still there. The count of attempts stays at 1.
  EXPECT_TRUE(ret->RunPhysicalDeletes(ctx_).ok());
  EXPECT_EQ(attempts.load(), 1);
}

TEST_F(RetentionTest, ACancelledPassLeavesNoRowForADeletedFile) {
  for (int i = 0; i < 5; ++i)
    addOld("r" + std::to_string(i) + ".mcap");
  exec("update recordings set deleted_at = '2024-01-01T00:00:00Z'");
  // Only the physical deletes get the cancellable context; the report and the checks keep ctx_,
  // which stays usable after the cancellation.
  auto [ctx, cancel] = ctx_.withCancel();
  std::atomic<int> deletes{0};
  store_->onDelete = [&, cancel = cancel](const Context& c, const std::string& b,
                                          const std::string& p) {
    Status st = local_->Delete(c, b, p);
    // The cancellation comes at the worst moment: the file is gone but its row is not yet. The row
    // must still be removed under the cancelled context, or the index would list a file that no
    // longer exists.
    if (++deletes == 2) cancel();  // the pass is cancelled right after this file went
    return st;
  };
  RetentionSettings f = retentionSettings();
  f.gcMaxWorkers = 1;
  auto ret = retention(f);
  ASSERT_TRUE(ret->CollectGarbage(ctx_, std::nullopt).ok());
  Status st = ret->RunPhysicalDeletes(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(isKind(st.error(), kCancelled)) << st.error().message();
  EXPECT_EQ(deletes.load(), 2) << "nothing started after the cancellation";
  for (int i = 0; i < 5; ++i) {
    std::string name = "r" + std::to_string(i) + ".mcap";
    // Two files went before the pass ended, so three names expect one row and two expect none. The
    // check follows the files and does not rely on which two were taken first.
    EXPECT_EQ(count("select count(*) from recordings where path = $1", {name}),
              fileExists(name) ? 1 : 0)
        << name << ": a row exactly while its file exists";
  }
}

// A mark alone is not enough to delete a file. The same Retention goes through three states: never
// reported, report refused, report accepted. Only the last one lets the file go.
TEST_F(RetentionTest, MarkedRecordingsWaitForAnAcceptedReport) {
  addOld("a.mcap");
  exec("update recordings set deleted_at = '2024-01-01T00:00:00Z'");
  auto ret = retention();
  ASSERT_TRUE(ret->RunPhysicalDeletes(ctx_).ok());
  EXPECT_TRUE(fileExists("a.mcap")) << "the platform has not been told";

  client_->patchRecordings = [](const platform::PatchRecordingsRequest&) {
    return Status(Fail("unexpected 500 patch response status"));
  };
  EXPECT_FALSE(ret->CollectGarbage(ctx_, std::nullopt).ok());
  ASSERT_TRUE(ret->RunPhysicalDeletes(ctx_).ok());
  EXPECT_TRUE(fileExists("a.mcap")) << "a failed report deletes nothing";

  // Sets the hook on the client object that `ret` already uses, so the Retention need not be
  // rebuilt. Putting a new object into client_ would require that.
  client_->patchRecordings = [](const platform::PatchRecordingsRequest&) { return OkStatus(); };
  ASSERT_TRUE(ret->CollectGarbage(ctx_, std::nullopt).ok());
  ASSERT_TRUE(ret->RunPhysicalDeletes(ctx_).ok());
  EXPECT_FALSE(fileExists("a.mcap"));
  EXPECT_EQ(count("select count(*) from recordings"), 0);
}

TEST_F(RetentionTest, NoWriteLockWhileThePlatformIsAsked) {
  std::string old = addOld("old.mcap");
  std::string wanted = addOld("wanted.mcap");
  Status duringReport = OkStatus();
  client_->patchRecordings = [&](const platform::PatchRecordingsRequest&) {
    // A registration and an import request arrive while the report is on its way; with a
    // lock held here the registration would wait and fail as busy.
    auto start = std::chrono::steady_clock::now();
    database::RecordingInfo info;
    info.Bucket = kBucket;
    info.Path = "new.mcap";
    info.Ctime = nowUTC();
    info.DeviceName = "robot-1";
    duringReport = db_->IndexRecording(ctx_, info, false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // wanted.mcap is past its 24 hours and was already chosen for this report when the request
    // arrives. The marking after the report therefore has to look at import requests again and
    // pass it over, even though the platform accepted its deletion.
    EXPECT_TRUE(db_->InsertImportRequests(ctx_, {{wanted, "device-1", "robot-1"}}).ok());
    return OkStatus();
  };
  auto ret = retention();
  ASSERT_TRUE(ret->CollectGarbage(ctx_, 86400s).ok());
  EXPECT_TRUE(duringReport.ok()) << duringReport.error().message();
  EXPECT_EQ(count("select count(*) from recordings where deleted_at is not null and "
                  "content_id = $1",
                  {old}),
            1);
  EXPECT_EQ(count("select count(*) from recordings where deleted_at is null and content_id = $1",
                  {wanted}),
            1)
      << "asked for while being reported: kept for its import";
  ASSERT_TRUE(ret->RunPhysicalDeletes(ctx_).ok());
  EXPECT_FALSE(fileExists("old.mcap"));
  EXPECT_TRUE(fileExists("wanted.mcap"));
}

// Identity of a real file as the index stores it.
storage::Stats realIdentity(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return {static_cast<int64_t>(st.st_size),
          UTCTimeFromUnixNanos(int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec)};
}

TEST_F(RetentionTest, OnlyTheIndexedFileIsDeleted) {
  LogCapture logs;
  fs::path dir = dir_.path() / "store" / kBucket;
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the full content is written before
  // the size is read for the index.
  for (const char* name : {"same.mcap", "replaced.mcap"})
    std::ofstream(dir / name) << "recording " << name;
  // Indexed with what the store tells of the files now, as ingestion does.
  auto index = [&](const std::string& path) {
    storage::Stats id = realIdentity(dir / path);
    database::RecordingInfo info;
    info.Bucket = kBucket;
    info.Path = path;
    info.Ctime = id.CreationTime;
    info.DeviceName = "robot-1";
    info.Filesize = id.SizeBytes;
    EXPECT_TRUE(db_->IndexRecording(ctx_, info, false).ok());
  };
  index("same.mcap");
  index("replaced.mcap");
  // A recorder renames a new recording onto the indexed path.
  std::ofstream(dir / "incoming.tmp") << "a newer, longer recording";
  fs::rename(dir / "incoming.tmp", dir / "replaced.mcap");

  exec("update recordings set deleted_at = '2024-01-01T00:00:00Z'");
  RetentionSettings f = retentionSettings();
  f.store = local_;  // the real store, real identities
  auto ret = retention(f);
  ASSERT_TRUE(ret->CollectGarbage(ctx_, std::nullopt).ok());
  ASSERT_TRUE(ret->RunPhysicalDeletes(ctx_).ok());
  EXPECT_FALSE(fs::exists(dir / "same.mcap"));
  ASSERT_TRUE(fs::exists(dir / "replaced.mcap"));
  std::ifstream in(dir / "replaced.mcap");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "a newer, longer recording");
  EXPECT_EQ(count("select count(*) from recordings"), 0) << "the old row is handled as gone";
  std::vector<nlohmann::json> warned;
  for (const auto& l : logs.lines()) {
    // value() gives an empty string for a line without a severity, where operator[] on this
    // constant object would require the key to exist.
    if (l.value("severity", "") == "WARN") warned.push_back(l);
  }
  // The file left in place is no recording the index can hold (not a recording at all
  // here): it is tried as one, and said so.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0]["message"].get<std::string>().find("replaced.mcap"), std::string::npos);
  EXPECT_NE(warned[1]["message"].get<std::string>().find(
                "The file now at replaced.mcap could not be indexed yet"),
            std::string::npos)
      << warned[1].dump();
}

// The garbage collection cycle of the loop.
class GarbageCycleTest : public RetentionTest {
 protected:
  // Chooses whose profile gives the retention period, the site's or the device's. The sleep
  // between attempts returns at once and the deadline is 50 ms, so a fetch that keeps failing ends
  // quickly instead of holding up the test.
  std::unique_ptr<Retention> cycleRetention(bool site) {
    RetentionSettings f = retentionSettings();
    f.retentionProfile = site ? RetentionProfile::kSite : RetentionProfile::kDevice;
    f.identityDeadline = 50ms;
    f.identitySleep = [](const Context&, std::chrono::milliseconds) { return true; };
    return retention(f);
  }
};

// Seconds become nanoseconds in 64 bits, which hold at most 9223372036 whole seconds. 18446744074
// seconds would wrap around to about 0.29 seconds and expire nearly everything, so an
// unrepresentable value gives no period. Zero and negative values pass through unchanged;
// CollectGarbage is what treats them as no expiry.
TEST_F(GarbageCycleTest, RetentionPeriodFromTheProfile) {
  struct Case {
    std::optional<int64_t> seconds;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {0, 0s},
      {-5, -5s},
      {86400, 24h},
      {9223372036, 9223372036s},
      // About 584 years: "keep", never a period that wrapped around to a fraction of a second.
      {18446744074, std::nullopt},
      {std::numeric_limits<int64_t>::max(), std::nullopt},
      {std::numeric_limits<int64_t>::min(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds.value_or(-1));
    EXPECT_EQ(retentionPeriod(c.seconds), c.want);
  }
}

// The same out of range value taken through a whole cycle, from the device profile to the files. A
// recording 100 years old stays, and the operator is told why by one log line.
TEST_F(GarbageCycleTest, RetentionOutOfRangeKeepsEverything) {
  LogCapture logs;
  addOld("old.mcap", 24h * 365 * 100);
  addOld("fresh.mcap", 0h);
  client_->deviceInfo = [] {
    return Result<platform::GetDeviceInfoResponse>(
        platform::GetDeviceInfoResponse{"device-1", "robot-1", int64_t{18446744074}});
  };
  cycleRetention(false)->RunGarbageCollection(ctx_);
  EXPECT_TRUE(fileExists("old.mcap"));
  EXPECT_TRUE(fileExists("fresh.mcap"));
  EXPECT_EQ(count("select count(*) from recordings where deleted_at is null"), 2);
  EXPECT_EQ(logs.withMessage("Retention period of 18446744074 seconds is out of range; keeping "
                             "every recording")
                .size(),
            1u);
}

// Without the profile the period is unknown, so the cycle does nothing at all, not even for
// recordings already marked. The log names the timeout and not the fetch's own error, because the
// fetch is repeated until its deadline.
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
    cycleRetention(site)->RunGarbageCollection(ctx_);
    std::string kind = site ? "site" : "device";
    auto skipped = logs.withMessage("Skipping garbage collection; failed to get " + kind +
                                    " info: timed out in 'retrieve " + kind + " info'");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["severity"], "WARN");
    EXPECT_EQ(client_->count("PatchRecordings"), 0u);
    // At least one, not exactly one: the index is not cleared between rounds, so the second round
    // also finds the recording the first one left.
    EXPECT_GE(count("select count(*) from recordings"), 1) << "no physical deletes either";
  }
}

// The period comes from the device profile here: 86400 seconds, with recordings of 25 hours and 1
// hour on either side. One call reports, marks and deletes, with no wait for a second cycle.
TEST_F(GarbageCycleTest, ExpiredRecordingGoesInOneCycle) {
  addOld("old.mcap");
  addOld("fresh.mcap", 1h);
  client_->deviceInfo = [] {
    return Result<platform::GetDeviceInfoResponse>(
        platform::GetDeviceInfoResponse{"device-1", "robot-1", 86400});
  };
  cycleRetention(false)->RunGarbageCollection(ctx_);
  EXPECT_FALSE(fileExists("old.mcap"));
  EXPECT_TRUE(fileExists("fresh.mcap"));
  EXPECT_EQ(count("select count(*) from recordings"), 1);
}

// An acceptance stays valid when a later report fails, so the two halves of the cycle are
// independent: the error of the first is logged and the second still runs. This differs from a
// failed profile fetch, which stops both.
TEST_F(GarbageCycleTest, FailedCollectionStillRunsPhysicalDeletes) {
  LogCapture logs;
  addOld("marked.mcap");
  exec("update recordings set deleted_at = '2024-01-01T00:00:00Z'");
  auto ret = cycleRetention(false);
  // Reported once, accepted; then the platform fails the next report.
  ASSERT_TRUE(ret->CollectGarbage(ctx_, std::nullopt).ok());
  client_->patchRecordings = [](const platform::PatchRecordingsRequest&) {
    return Status(Fail("unexpected 500 patch response status: no"));
  };
  ret->RunGarbageCollection(ctx_);
  EXPECT_EQ(logs.withMessage("failed to collect garbage: garbage collection failure: failed to "
                             "patch recordings: unexpected 500 patch response status: no")
                .size(),
            1u);
  EXPECT_EQ(count("select count(*) from recordings"), 0);
  EXPECT_FALSE(fileExists("marked.mcap"));
}

// The three numbers are the garbage collection, recording polling and command monitoring intervals
// in that order. One second is the smallest value allowed, and the message names the setting and
// the value it got.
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

namespace tarnwick::controller::testing {
namespace {

// A wall clock that jumps and a boot clock that does not, set by hand.
struct JumpingClock {
  TimePoint wall = nowUTC();
  std::chrono::nanoseconds boot{std::chrono::hours(1)};
  // Both functions read this object through `this`, so a test moves time by assigning to the
  // members. For the same reason the object must stay where it is, neither copied nor moved, and
  // outlive each Retention that uses its clock.
  std::shared_ptr<TrustedClock> clock =
      std::make_shared<TrustedClock>([this] { return wall; }, [this] { return boot; });
};

class ClockRetentionTest : public RetentionTest {
 protected:
  std::unique_ptr<Retention> retentionWith(JumpingClock& c) {
    RetentionSettings f = retentionSettings();
    f.clock = c.clock;
    return retention(std::move(f));
  }
};

TEST_F(ClockRetentionTest, AForwardJumpOfTheWallClockExpiresNothing) {
  JumpingClock c;
  auto ret = retentionWith(c);
  // Run on an empty index just to let the clock take its starting point; only against an earlier
  // reading can the jump below be recognised as one.
  ASSERT_TRUE(ret->CollectGarbage(ctx_, 30 * 24h).ok());  // the clock's first reading
  std::string fresh = addRecording("fresh.mcap", nullptr, false, c.wall - 1h);
  std::string old = addRecording("old.mcap", nullptr, false, c.wall - 40 * 24h);
  // The wall clock moves 400 days while the boot clock moves 5 seconds, so only 5 seconds count as
  // passed. By the wall clock alone fresh.mcap would be over 400 days old and expire; old.mcap at
  // 40 days is past the 30 day period either way.
  c.wall += 400 * 24h;
  c.boot += 5s;
  ASSERT_TRUE(ret->CollectGarbage(ctx_, 30 * 24h).ok());
  auto reported = reportedDeletions();
  ASSERT_EQ(reported.size(), 1u) << "the jump makes nothing older";
  EXPECT_EQ(reported[0].ContentID, old);
}

TEST_F(ClockRetentionTest, NothingExpiresWhileTheClockIsNotSet) {
  JumpingClock c;
  // Ten seconds after the epoch, as on a machine that has not got its time yet. The recording is
  // 40 days old by real time and the period is one second, so only the unset clock holds it back.
  c.wall = TimePoint{std::chrono::seconds(10)};
  auto ret = retentionWith(c);
  addRecording("old.mcap", nullptr, false, nowUTC() - 40 * 24h);
  LogCapture logs;
  ASSERT_TRUE(ret->CollectGarbage(ctx_, 1s).ok());
  ASSERT_TRUE(ret->CollectGarbage(ctx_, 1s).ok());
  EXPECT_TRUE(reportedDeletions().empty());
  EXPECT_EQ(logs.count("The system clock reads 1970-01-01T00:00:10Z, before "
                       "2020-01-01T00:00:00Z: it is not set yet, so no recording expires until "
                       "it is"),
            1u)
      << "said once";
  // The boot clock has not moved, yet this leap must be accepted, unlike the one in the test
  // before: the earlier readings came from a clock that was not set and are no base to measure
  // from.
  c.wall = nowUTC();
  ASSERT_TRUE(ret->CollectGarbage(ctx_, 1s).ok());
  EXPECT_EQ(reportedDeletions().size(), 1u) << "once the clock is set";
}

}  // namespace
}  // namespace tarnwick::controller::testing
