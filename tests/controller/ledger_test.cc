// The two ledgers on a real index database: every state of an import request and of a
// marked recording, what a restart (a new ledger on the same database and folder) keeps,
// and how a command poll and an import meet.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "controller/deletion_ledger.h"
#include "controller/import_ledger.h"
#include "database/db_test_util.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnwick::controller {
namespace {

namespace fs = std::filesystem;
using database::RecordingForImport;
using database::testing::execOK;
using database::testing::queryInt;

// The migrated database and the state folder's path belong to the fixture, while ledgers are made
// by the tests. Several ledgers in one test therefore share only what was written to disk, which
// is how a restart is played out without ending the process.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = database::testing::openMigrated(dir_.file("controller.db"));
    db_ = database::testing::openHandle(pool_);
  }
  // Only the path is given; the fixture does not create the folder. Tests can thus take its
  // absence as proof that the ledger wrote no journal entry.
  std::string stateDir() const { return (dir_.path() / "uploads").string(); }
  // A ledger as a freshly started agent has it.
  std::unique_ptr<ImportLedger> imports(bool withState = true) {
    return std::make_unique<ImportLedger>(db_, withState ? stateDir() : "");
  }
  // Asking for the next request does not take it off the list: it keeps coming back until it is
  // reported. ASSERT cannot be used in a function that returns a value, so a missing request is
  // recorded as a failure and an empty one returned.
  ImportLedger::Request nextOf(ImportLedger& l) {
    auto r = l.next(ctx_);
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : ImportLedger::Request{};
  }
  // Makes every write of the uploaded flag fail, as a full or broken disk would.
  void failFlagWrites() {
    // The trigger fires only on updates of this one column, so requests can still be added and
    // removed while it is in place. It lives in the database and therefore also affects ledgers
    // made later in the same test.
    execOK(*pool_,
           "create trigger no_flag before update of uploaded on import_requests begin select "
           "raise(abort, 'disk I/O error'); end");
  }
  int64_t count(const std::string& q) { return queryInt(*pool_, q); }
  std::string indexed(const std::string& path) {
    summary::Summary s = database::testing::summaryWith({});
    // The last argument is one higher on every call (…001, then …002), so recordings indexed by
    // one test never share it.
    database::RecordingInfo info = database::testing::info(path, &s, 1709622489000000000LL + ++n_);
    EXPECT_TRUE(db_->IndexRecording(ctx_, info, false).ok());
    return info.ContentID();
  }

  Context ctx_ = Context::background();
  tarnwick::testing::TempDir dir_;
  std::shared_ptr<database::sql::Pool> pool_;
  std::shared_ptr<database::DB> db_;
  int64_t n_ = 0;
  // Both have the same device and differ only in their content ID, so a check that tells them
  // apart rests on that ID.
  const RecordingForImport a_{"aaaa", "dev-1", "robot-1"};
  const RecordingForImport b_{"bbbb", "dev-1", "robot-1"};
};

TEST_F(LedgerTest, AnUploadWhoseFlagCannotBeWrittenIsNeverSentAgainAfterARestart) {
  auto first = imports();
  ASSERT_TRUE(first->ask(ctx_, {a_}).ok());
  ImportLedger::Request r = nextOf(*first);
  EXPECT_FALSE(r.uploaded);
  failFlagWrites();
  // The call reports the database error and yet has kept the fact, in memory and in the state
  // folder. An error from here therefore does not mean that the upload may be repeated.
  Status st = first->uploaded(ctx_, r);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("disk I/O error"), std::string::npos);
  EXPECT_TRUE(nextOf(*first).uploaded) << "this agent knows";
  EXPECT_TRUE(nextOf(*imports()).uploaded) << "and so does the next one";
  // This ledger reads the same database as the one above, where the flag was never written. The
  // different answer shows that the journal alone carried the fact across the restart.
  EXPECT_FALSE(nextOf(*imports(false)).uploaded) << "without a state folder, nothing kept it";

  // Once reported, the request and its journal entry go; a new request for the same
  // recording is a new upload.
  auto restarted = imports();
  ASSERT_TRUE(restarted->reported(ctx_, nextOf(*restarted), ImportLedger::Outcome::kImported).ok());
  EXPECT_EQ(count("select count(*) from import_requests"), 0);
  EXPECT_TRUE(!fs::exists(stateDir()) || fs::is_empty(stateDir()));
  // The same recording is asked for again while the flag still cannot be written. Had the journal
  // entry outlived its request, this new one would pass for uploaded and its file would never be
  // sent.
  ASSERT_TRUE(restarted->ask(ctx_, {a_}).ok());
  EXPECT_FALSE(nextOf(*restarted).uploaded);
  EXPECT_FALSE(nextOf(*imports()).uploaded);
}

// A database restored from an older backup may give a new request the number of one the
// journal kept: the entry names another recording, so it is not taken for this one.
TEST_F(LedgerTest, AJournalEntryIsTakenOnlyForTheRequestItWasWrittenFor) {
  auto l = imports();
  ASSERT_TRUE(l->ask(ctx_, {a_}).ok());
  ImportLedger::Request r = nextOf(*l);
  fs::create_directories(stateDir());
  // An entry is a file named after the request's row number, holding the content ID and the
  // device. Here the number and the device fit and only the content ID does not, which must be
  // enough to reject it. The stream is a temporary, so the file is written and closed before the
  // next ledger looks at it.
  std::ofstream(fs::path(stateDir()) / (std::to_string(r.row.ID) + ".uploaded")) << "bbbb dev-1\n";
  EXPECT_FALSE(nextOf(*imports()).uploaded) << "another recording's entry";
  auto restarted = imports();
  ImportLedger::Request again = nextOf(*restarted);
  ASSERT_TRUE(restarted->reported(ctx_, again, ImportLedger::Outcome::kFailed).ok());
  EXPECT_TRUE(fs::is_empty(stateDir())) << "the stale entry goes with the request";
}

TEST_F(LedgerTest, AWrittenFlagNeedsNoJournal) {
  auto l = imports();
  ASSERT_TRUE(l->ask(ctx_, {a_}).ok());
  ASSERT_TRUE(l->uploaded(ctx_, nextOf(*l)).ok());
  // The flag is stored as the text 't', so a query on this column has to compare with that text
  // and not with a number.
  EXPECT_EQ(count("select count(*) from import_requests where uploaded = 't'"), 1);
  EXPECT_FALSE(fs::exists(stateDir()));
  EXPECT_TRUE(nextOf(*imports()).uploaded);
  auto counts = l->counts(ctx_);
  ASSERT_TRUE(counts.ok());
  // A request is counted under one state at a time: once its upload is noted it leaves "waiting",
  // though it has not yet been reported.
  EXPECT_EQ(counts->waiting, 0);
  EXPECT_EQ(counts->uploaded, 1);
}

// A poll's list can predate the report of an import that finished since it began: such a
// recording is not asked for again (that would upload it twice), nor, when its file was
// replaced, reported as not found. A poll that begins after the report is honoured.
TEST_F(LedgerTest, APollThatBeganBeforeAReportCannotBringTheRequestBack) {
  struct Case {
    const char* name;
    ImportLedger::Outcome outcome;
    bool storedByEarlierPoll;
    bool droppedFromNotFound;
  } cases[] = {
      {"imported", ImportLedger::Outcome::kImported, false, false},
      {"failed on its replaced file", ImportLedger::Outcome::kFileReplaced, false, true},
      {"failed otherwise", ImportLedger::Outcome::kFailed, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one database, so requests left over from the previous case must go before the
    // new ledger starts.
    execOK(*pool_, "delete from import_requests");
    auto l = imports();
    ASSERT_TRUE(l->ask(ctx_, {a_}).ok());
    // The poll begins before the report and is stored after it, as when the server's answer was
    // under way while the import finished. The ledger compares the poll's beginning with the
    // report, so taking this mark any later would make the old list look current.
    ImportLedger::Poll early = l->beginPoll();
    ASSERT_TRUE(l->reported(ctx_, nextOf(*l), c.outcome).ok());
    auto stored = l->storeWanted(ctx_, early, {a_});
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->size(), c.storedByEarlierPoll ? 1u : 0u);
    std::vector<RecordingForImport> notFound = {a_, b_};
    // The list is shortened in place. When the file was replaced, the first recording is removed
    // and the second, which had no report, stays; after the other two outcomes both remain.
    l->dropReplacedSince(early, notFound);
    EXPECT_EQ(notFound.size(), c.droppedFromNotFound ? 1u : 2u);

    // In the third case the early poll did store the request again. Clearing it lets the later
    // poll start from an empty table in all three cases.
    execOK(*pool_, "delete from import_requests");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later steady time
    ImportLedger::Poll later = l->beginPoll();
    stored = l->storeWanted(ctx_, later, {a_});
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->size(), 1u) << "asked again after the report";
  }
}

// Polls and imports on two threads at once: each call is whole (TSan watches the rest), and
// a request a poll stores while an import reports it is either kept or removed, never lost
// half-way (the ordering itself is shown above, where it can be told apart).
TEST_F(LedgerTest, PollsAndImportsMayRunAtOnce) {
  auto l = imports();
  std::vector<RecordingForImport> all;
  for (int i = 0; i < 20; ++i)
    all.push_back({"c" + std::to_string(i), "dev-1", "robot-1"});
  ASSERT_TRUE(l->ask(ctx_, all).ok());
  std::atomic<int> reportedCount{0};
  std::jthread importer([&] {
    for (int round = 0; round < 40; ++round) {
      auto r = l->next(ctx_);
      ASSERT_TRUE(r.ok());
      // An empty list is normal here, since polls and reports race. The round is simply used up,
      // so the thread ends after 40 rounds whatever the other one does.
      if (!r->has_value()) continue;
      ASSERT_TRUE(l->uploaded(ctx_, **r).ok());
      ASSERT_TRUE(l->reported(ctx_, **r, ImportLedger::Outcome::kImported).ok());
      ++reportedCount;
    }
  });
  for (int round = 0; round < 40; ++round) {
    // The poll begins and is stored in two separate calls, which leaves a gap where the other
    // thread can report an import. That is the meeting this test is after.
    auto stored = l->storeWanted(ctx_, l->beginPoll(), all);
    ASSERT_TRUE(stored.ok());
    auto counts = l->counts(ctx_);
    ASSERT_TRUE(counts.ok());
    (void)l->uploads()->snapshot();
  }
  // A jthread would also join by itself, but only at the end of the scope. Joining here makes the
  // counter and the table final before they are checked.
  importer.join();
  EXPECT_GT(reportedCount.load(), 0);
  // The 20 recordings are asked for over and over, yet the table may hold at most one request for
  // each of them.
  EXPECT_LE(count("select count(*) from import_requests"), 20);
}

TEST_F(LedgerTest, AFullInboxPausesTheRequestsOfThatRecordingUntilAnUploadSucceeds) {
  auto l = imports();
  ASSERT_TRUE(l->ask(ctx_, {a_}).ok());
  ImportLedger::Request r = nextOf(*l);
  // The pause doubles with each further failure of the same recording, from 30 to 60 seconds. It
  // belongs to the recording and not to the request, so it still holds after the request is
  // reported and gone.
  EXPECT_EQ(l->failedForSpace(r), std::chrono::seconds(30));
  EXPECT_EQ(l->failedForSpace(r), std::chrono::seconds(60));
  ASSERT_TRUE(l->reported(ctx_, r, ImportLedger::Outcome::kFailed).ok());
  // Both recordings are wanted, but only the one without a pause is stored. The counts that follow
  // show the other as paused and as failed at once, and not among those waiting.
  auto stored = l->storeWanted(ctx_, l->beginPoll(), {a_, b_});
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().ContentID, "bbbb") << "a waits for room";
  auto counts = l->counts(ctx_);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->pausedForSpace, 1);
  EXPECT_EQ(counts->failed, 1);
  EXPECT_EQ(counts->waiting, 1);

  ASSERT_TRUE(l->ask(ctx_, {a_}).ok());  // automatic import does not wait
  // Two requests are open and the test does not assume which comes first, so it goes by the
  // content ID. Only the recording that ran out of space is marked as uploaded before its report,
  // and it is this one whose pause must end.
  for (int i = 0; i < 2; ++i) {
    ImportLedger::Request next = nextOf(*l);
    if (next.row.ContentID != "aaaa") {
      ASSERT_TRUE(l->reported(ctx_, next, ImportLedger::Outcome::kImported).ok());
      continue;
    }
    ASSERT_TRUE(l->uploaded(ctx_, next).ok());
    ASSERT_TRUE(l->reported(ctx_, next, ImportLedger::Outcome::kImported).ok());
  }
  counts = l->counts(ctx_);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->pausedForSpace, 0) << "a success ends the pause";
  EXPECT_EQ(counts->failed, 0) << "asked again";
}

TEST_F(LedgerTest, UploadsInProgressAreListedInTheLedgersRegistry) {
  auto registry = std::make_shared<UploadRegistry>();
  ImportLedger l(db_, stateDir(), registry);
  EXPECT_EQ(l.uploads(), registry) << "the uploading state is the registry it was given";
  {
    // The entry lives exactly as long as this object: it appears in the registry on construction
    // and goes on destruction. The inner block exists to end it before the registry is checked
    // again.
    UploadProgress progress(ctx_, "aaaa", 1000, l.uploads(), "dir/a.mcap", "inbox");
    progress.add(300);
    auto shown = l.uploads()->snapshot();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].contentID, "aaaa");
    EXPECT_EQ(shown[0].progress.totalBytes, 1000);
  }
  EXPECT_TRUE(l.uploads()->snapshot().empty()) << "no longer uploading";
  EXPECT_NE(imports()->uploads(), nullptr) << "a ledger without one makes its own";
}

TEST_F(LedgerTest, NotFoundReportsAreRememberedOnce) {
  auto l = imports();
  EXPECT_FALSE(l->reportedNotFound(a_));
  l->notFoundReported({a_});
  EXPECT_TRUE(l->reportedNotFound(a_));
  EXPECT_FALSE(l->reportedNotFound(b_));
  EXPECT_FALSE(l->reportedNotFound({"aaaa", "dev-2", "robot-2"})) << "per device";
}

class DeletionLedgerTest : public LedgerTest {
 protected:
  std::vector<database::Recording> marked() {
    // The rows are read anew on every call, so a check sees the marks and acceptances as the
    // database has them at that moment.
    auto m = db_->GetRecordingsForGC(ctx_, 100);
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : std::vector<database::Recording>{};
  }
  std::vector<std::string> ids(const std::vector<database::Recording>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs)
      out.push_back(r.ContentID);
    return out;
  }
};

TEST_F(DeletionLedgerTest, OnlyAcceptedDeletionsAreDueAlsoAfterARestart) {
  std::string a = indexed("a.mcap"), b = indexed("b.mcap");
  // Both recordings are marked as deleted directly in the table, but only one is accepted below. A
  // mark alone must not make a deletion due.
  execOK(*pool_, "update recordings set deleted_at = '2024-01-01T00:00:00Z'");
  DeletionLedger first(db_);
  EXPECT_TRUE(first.due(marked(), DeletionLedger::Clock::now()).empty()) << "nothing accepted";
  first.accepted(ctx_, {a});
  EXPECT_EQ(ids(first.due(marked(), DeletionLedger::Clock::now())), std::vector<std::string>{a});
  DeletionLedger restarted(db_);
  EXPECT_EQ(ids(restarted.due(marked(), DeletionLedger::Clock::now())),
            std::vector<std::string>{a});
  EXPECT_EQ(count("select count(*) from recordings where deletion_accepted_at is not null"), 1);
  (void)b;
}

TEST_F(DeletionLedgerTest, AnAcceptanceTheIndexCannotNoteHoldsForThisAgentOnly) {
  std::string a = indexed("a.mcap");
  execOK(*pool_, "update recordings set deleted_at = '2024-01-01T00:00:00Z'");
  execOK(*pool_,
         "create trigger no_note before update of deletion_accepted_at on recordings begin "
         "select raise(abort, 'disk I/O error'); end");
  // Capturing starts after the set-up, so the single line counted below is the ledger's own
  // message about the note it could not write.
  tarnwick::testing::LogCapture logs;
  DeletionLedger first(db_);
  first.accepted(ctx_, {a});
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(ids(first.due(marked(), DeletionLedger::Clock::now())), std::vector<std::string>{a});
  // The temporary ledger has no memory of the acceptance and finds no note of it in the index, so
  // nothing is due. Losing an acceptance only delays a deletion.
  EXPECT_TRUE(DeletionLedger(db_).due(marked(), DeletionLedger::Clock::now()).empty())
      << "the next agent waits for the next accepted report";
}

TEST_F(DeletionLedgerTest, AFailedDeletionWaitsAGrowingPauseAndIsShownWaiting) {
  std::string a = indexed("a.mcap");
  execOK(*pool_, "update recordings set deleted_at = '2024-01-01T00:00:00Z'");
  DeletionLedger l(db_);
  l.accepted(ctx_, {a});
  database::Recording rec = marked().front();
  // Taken before the failures, so the second pause of 20 seconds ends slightly after now plus 20.
  // Looking 21 seconds ahead leaves a margin of one second for the calls in between.
  auto now = DeletionLedger::Clock::now();
  EXPECT_EQ(l.failed(rec, Error("permission denied")).pause, std::chrono::seconds(10));
  auto second = l.failed(rec, Error("permission denied again"));
  EXPECT_EQ(second.failures, 2);
  EXPECT_EQ(second.pause, std::chrono::seconds(20));
  EXPECT_TRUE(l.due(marked(), now).empty());
  EXPECT_EQ(l.due(marked(), now + std::chrono::seconds(21)).size(), 1u);
  auto waiting = l.waiting(10);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].contentID, a);
  EXPECT_EQ(waiting[0].path, "a.mcap");
  EXPECT_EQ(waiting[0].failures, 2);
  EXPECT_EQ(waiting[0].lastError, "permission denied again");
  EXPECT_GT(waiting[0].nextTryAt, nowUTC());
  EXPECT_EQ(l.waitingCount(), 1u);
  l.removed({a});
  EXPECT_EQ(l.waitingCount(), 0u);
  // Doubling from 10 seconds a hundred times would overflow, so the pause is capped at one hour.
  EXPECT_EQ(DeletionLedger::retryPause(100), std::chrono::seconds(3600));
}

}  // namespace
}  // namespace tarnwick::controller
