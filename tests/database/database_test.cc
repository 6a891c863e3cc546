/*
 * Exercises the recording index against real SQLite files in temporary folders, one fresh migrated
 * database per fixture test. Tests usually write through the handle, or insert bare rows straight
 * through the pool, and then check the outcome with plain SQL so that the handle's own reads are
 * not trusted to prove its writes. They cover registration with its topics and links, import
 * requests, expiry and deletion marks, comparison of the index with a directory tree, statistics,
 * and several threads writing at once. Failures are provoked with triggers, renamed columns,
 * lowered parameter limits or an absent schema, and error texts are compared exactly, so a changed
 * wrapping prefix breaks a test. Handle and pool share one file, which is why a committed write is
 * visible to the next query.
 */
#include "database/database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "db_test_util.h"
#include "metrics/metrics.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "util/format.h"
#include "util/hash.h"

namespace tarnwick::database {
namespace {

using tarnwick::testing::LogCapture;
using tarnwick::testing::TempDir;
using testing::execOK;
using testing::info;
using testing::queryInt;
using testing::summaryWith;
using testing::topic;

// Gives each test its own database file with the schema applied, a pool to look at it and the
// handle under test built on that same pool. GoogleTest makes a new fixture object per test, so
// ids start from one and no rows carry over.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = testing::openMigrated(dir_.file("controller.db"));
    db_ = testing::openHandle(pool_);
  }
  std::string contentIDOf(const std::string& path) {
    auto row =
        pool_->QueryRowxContext(ctx_, "select content_id from recordings where path = ?", {path});
    EXPECT_TRUE(row.ok() && row->has_value());
    std::string id;
    EXPECT_TRUE(sql::scanColumn(**row, "content_id", id).ok());
    return id;
  }
  // Inserts a bare recording row with the given id, path and ctime.
  void rawRecording(int64_t id, const std::string& path, const std::string& ctime,
                    const char* deletedAt = nullptr, const std::string& bucket = "recordings") {
    // Skips IndexRecording, so no topics or links are made and the content id is simply "cid-"
    // plus the id, not a hash. The one time given serves as creation, start and end time. The
    // indexing time, the import time and the platform's recording id are not set here; a test that
    // depends on them sets them afterwards. A null deletedAt is bound as SQL null, which makes the
    // row live.
    execOK(*pool_,
           "insert into recordings (id, content_id, bucket, path, filesize, ctime, data_start, "
           "data_end, device_name, deleted_at) values (?, ?, ?, ?, 1, ?, ?, ?, 'robot', ?)",
           {id, "cid-" + std::to_string(id), bucket, path, ctime, ctime, ctime,
            deletedAt ? sql::Value(deletedAt) : sql::Value()});
  }

  // Declared first so that it is destroyed last, after the pool and the handle have let go of the
  // database file inside it.
  TempDir dir_;
  std::shared_ptr<sql::Pool> pool_;
  std::shared_ptr<DB> db_;
  Context ctx_ = Context::background();
};

// The id is the MD5 of bucket, path and time joined without separators. 1709622489500000000 ns is
// 2024-03-05T07:08:09.5Z, and the fraction is written without trailing zeros. Any change in how
// the time is formatted would change the ids of recordings already indexed.
TEST_F(DatabaseTest, ContentIDDerivation) {
  RecordingInfo i = info("a/b.mcap", nullptr, 1709622489500000000LL);
  EXPECT_EQ(i.ContentID(), HexMD5("recordingsa/b.mcap2024-03-05T07:08:09.5Z"));
}

TEST_F(DatabaseTest, IndexRecordingStoresRowTopicsAndLinks) {
  auto s = summaryWith({topic("/camera", ""), topic("/imu", "imu-schema", "sensor/Imu")});
  ASSERT_TRUE(db_->IndexRecording(ctx_, info("a/b.mcap", &s), true).ok());

  auto rows = pool_->SelectContext(ctx_, "select * from recordings");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  auto rec = Recording::fromRow((*rows)[0]);
  ASSERT_TRUE(rec.ok());
  Recording want;
  // The first row of a fresh database gets id 1. Fields not set here keep their defaults and take
  // part in the comparison too, so the row must also have no platform recording id.
  want.ID = 1;
  want.ContentID = info("a/b.mcap", &s).ContentID();
  want.Bucket = "recordings";
  want.Path = "a/b.mcap";
  want.Filesize = 1234;
  want.Ctime = "2024-03-05T07:08:09Z";
  want.DataStart = "2024-03-05T07:08:09.5Z";
  want.DataEnd = "2024-03-05T07:08:10Z";
  want.DeviceName = "robot-1";
  want.AutoImport = true;
  EXPECT_EQ(*rec, want);
  // These checks look at how the values are stored, which the struct above does not show: the file
  // size is held as text although it was given as a number, and deleted_by_other starts as the
  // text 'false', not as 0. Queries that compare either column have to allow for that.
  EXPECT_EQ(queryInt(*pool_,
                     "select count(*) from recordings where typeof(filesize) = 'text' and "
                     "deleted_at is null and recording_id is null and deleted_by_other = 'false'"),
            1);

  auto topics = db_->GetTopicsForRecording(ctx_, want.ContentID);
  ASSERT_TRUE(topics.ok());
  ASSERT_EQ(topics->size(), 2u);
  // The lookup's order is not part of what is tested, so the topics are put in name order before
  // they are compared by position.
  std::sort(topics->begin(), topics->end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  // The version is derived from the schema text, so an empty schema has a version as well. The
  // leading 0 is the topic's id, which this lookup leaves at its default.
  Topic camera{0, "/camera", topicVersion(""), "cdr", "", "pkg/Msg", "ros2msg", ""};
  Topic imu{0,         "/imu", topicVersion("imu-schema"), "cdr", "imu-schema", "sensor/Imu",
            "ros2msg", ""};
  EXPECT_EQ((*topics)[0], camera);
  EXPECT_EQ((*topics)[1], imu);
  // The key is built from name, version, schema name and both encodings. Two topics that differ in
  // any of these are separate rows even under one name.
  EXPECT_EQ(
      queryInt(*pool_, "select count(*) from topics where key = ?",
               {topicKey("/imu", topicVersion("imu-schema"), "sensor/Imu", "cdr", "ros2msg")}),
      1);
  // Both schemas are blobs, the empty one included: an empty schema must not turn into null or
  // text.
  EXPECT_EQ(queryInt(*pool_, "select count(*) from topics where typeof(schema) = 'blob'"), 2);
}

// The four recordings name /a twice, /b twice and /c once, which makes three topic rows. The first
// recording lists /a twice but is linked to it once. A summary without topics and no summary at
// all both index fine and give no links.
TEST_F(DatabaseTest, TopicsAreSharedAndDeduplicated) {
  auto first = summaryWith({topic("/a"), topic("/a"), topic("/b")});
  auto second = summaryWith({topic("/b"), topic("/c")});
  auto none = summaryWith({});
  ASSERT_TRUE(db_->IndexRecording(ctx_, info("1.mcap", &first), false).ok());
  ASSERT_TRUE(db_->IndexRecording(ctx_, info("2.mcap", &second), false).ok());
  ASSERT_TRUE(db_->IndexRecording(ctx_, info("3.mcap", &none), false).ok());
  ASSERT_TRUE(db_->IndexRecording(ctx_, info("4.mcap", nullptr), false).ok());
  EXPECT_EQ(queryInt(*pool_, "select count(*) from topics"), 3);
  struct Case {
    const char* path;
    int links;
  } cases[] = {{"1.mcap", 2}, {"2.mcap", 2}, {"3.mcap", 0}, {"4.mcap", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(queryInt(*pool_,
                       "select count(*) from recording_topics rt join recordings r on r.id = "
                       "rt.recording_id where r.path = ?",
                       {c.path}),
              c.links)
        << c.path;
  }
  // /b is one row linked to both recordings.
  EXPECT_EQ(queryInt(*pool_,
                     "select count(distinct rt.recording_id) from recording_topics rt "
                     "join topics t on t.id = rt.topic_id where t.name = '/b'"),
            2);
}

TEST_F(DatabaseTest, IndexingTwiceFailsAsAlreadyIndexed) {
  auto s = summaryWith({topic("/a")});
  ASSERT_TRUE(db_->IndexRecording(ctx_, info("x.mcap", &s), false).ok());
  auto other = summaryWith({topic("/z")});
  // Same bucket, path and time give the same content id, and that alone makes it a duplicate: the
  // different topics do not matter. Callers tell this case from real failures by the error's kind,
  // not by its text.
  Status again = db_->IndexRecording(ctx_, info("x.mcap", &other), false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "recording already indexed");
  EXPECT_TRUE(isKind(again.error(), kRecordingAlreadyIndexed));
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings"), 1);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from topics"), 1)
      << "the second's topics are not kept";
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recording_topics"), 1);
}

TEST_F(DatabaseTest, FailuresRollEverythingBack) {
  // Each trigger stops the registration at a later step: the recording row, then its topics, then
  // the links. The later the step, the more has already been written in the transaction and must
  // be undone. The repeated prefixes in the expected texts are one per layer the error passes
  // through.
  struct Case {
    const char* trigger;
    const char* want;
  } cases[] = {
      {"create trigger f before insert on recordings begin select raise(abort, 'no rows'); end",
       "failed to insert recording: failed to insert recording: no rows"},
      {"create trigger f before insert on topics begin select raise(abort, 'no topics'); end",
       "failed to insert topics: failed to insert topics: failed to insert topics: no topics"},
      {"create trigger f before insert on recording_topics begin select raise(abort, 'no links'); "
       "end",
       "failed to insert recording topics: failed to insert recording topics: no links"},
  };
  auto s = summaryWith({topic("/a"), topic("/b")});
  for (const auto& c : cases) {
    execOK(*pool_, c.trigger);
    Status st = db_->IndexRecording(ctx_, info("x.mcap", &s), false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings"), 0) << c.want;
    EXPECT_EQ(queryInt(*pool_, "select count(*) from topics"), 0) << c.want;
    // All cases use the trigger name f and the same recording path. The trigger must go before the
    // next case can create its own, and the path can be used again only because the failed attempt
    // left no row.
    execOK(*pool_, "drop trigger f");
  }
}

TEST_F(DatabaseTest, TopicLookupFailureIsWrapped) {
  // With the column renamed, the lookup of known topics fails before any topic is inserted. The
  // recording row comes earlier in the same transaction, so the final count shows that it was
  // rolled back.
  execOK(*pool_, "alter table topics rename column key to k");
  auto s = summaryWith({topic("/a")});
  Status st = db_->IndexRecording(ctx_, info("x.mcap", &s), false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to insert topics: failed to look up topics: failed to look up topics by key: "
            "no such column: key");
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings"), 0);
}

TEST_F(DatabaseTest, TooManyTopicsForOneStatementFailWithNothingLeft) {
  // Lower the engine's bound-parameter limit so that a modest recording exceeds it.
  ASSERT_TRUE(pool_
                  ->AddConnectionHook([](sqlite3* h) {
                    // The limit belongs to a connection, not to the database file, so it is set
                    // through a hook that runs on the pool's connections. The error names the
                    // insert and not the lookup: ten topics pass the lookup, while inserting them
                    // needs more than 50 parameters.
                    sqlite3_limit(h, SQLITE_LIMIT_VARIABLE_NUMBER, 50);
                    return OkStatus();
                  })
                  .ok());
  std::vector<summary::Topic> many;
  for (int i = 0; i < 10; ++i)
    many.push_back(topic("/t" + std::to_string(i)));
  auto s = summaryWith(many);
  Status st = db_->IndexRecording(ctx_, info("big.mcap", &s), false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to insert topics: failed to insert topics: failed to insert topics: too many "
            "SQL variables");
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings"), 0);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from topics"), 0);
  // Within the limit the same database indexes fine.
  auto small = summaryWith({topic("/a"), topic("/b")});
  // Shows that the failure left the connection usable: two topics stay below the limit, and the
  // next transaction commits normally.
  EXPECT_TRUE(db_->IndexRecording(ctx_, info("small.mcap", &small), false).ok());
}

// Topic lookups, inserts and links are split into statements the engine accepts however
// many topics a recording has; half of the second recording's topics are already known.
TEST_F(DatabaseTest, RecordingWithTwentyThousandTopicsIndexes) {
  // The limit of the engine's default builds; some builds raise it.
  ASSERT_TRUE(pool_
                  ->AddConnectionHook([](sqlite3* h) {
                    // SQLite refuses a statement with more bound parameters than this. The 20000
                    // topics below need several per inserted row, so they cannot go in as one
                    // statement.
                    sqlite3_limit(h, SQLITE_LIMIT_VARIABLE_NUMBER, 32766);
                    return OkStatus();
                  })
                  .ok());
  constexpr int kTopics = 20000;
  std::vector<summary::Topic> many;
  for (int i = 0; i < kTopics; ++i)
    many.push_back(topic("/t" + std::to_string(i), "schema " + std::to_string(i % 7)));
  auto first = summaryWith(many);
  Status st = db_->IndexRecording(ctx_, info("many.mcap", &first), false);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The second recording takes topics 10000 to 19999 of the first and adds 10000 new ones. Its
  // lookup must therefore find known keys across several statements and insert only the rest.
  std::vector<summary::Topic> overlapping(many.begin() + kTopics / 2, many.end());
  for (int i = 0; i < kTopics / 2; ++i)
    overlapping.push_back(topic("/u" + std::to_string(i)));
  auto second = summaryWith(overlapping);
  st = db_->IndexRecording(ctx_, info("more.mcap", &second), false);
  ASSERT_TRUE(st.ok()) << st.error().message();

  // 20000 topics from the first recording plus 10000 new ones make 30000 rows. Inserting the
  // shared half again would either break the unique key or give 40000. Each recording still has
  // all its 20000 links, which shows that ids found and ids just inserted are both linked.
  EXPECT_EQ(queryInt(*pool_, "select count(*) from topics"), kTopics + kTopics / 2);
  for (const char* path : {"many.mcap", "more.mcap"}) {
    EXPECT_EQ(queryInt(*pool_,
                       "select count(distinct rt.topic_id) from recording_topics rt join "
                       "recordings r on r.id = rt.recording_id where r.path = ?",
                       {path}),
              kTopics)
        << path;
  }
  auto topics = db_->GetTopicsForRecording(ctx_, contentIDOf("more.mcap"));
  ASSERT_TRUE(topics.ok());
  EXPECT_EQ(topics->size(), static_cast<size_t>(kTopics));
}

// Lists of import requests and of recording ids longer than one statement takes are
// stored whole; of the import requests only the rows actually inserted are returned.
TEST_F(DatabaseTest, LongImportRequestListsAndRecordingIDLists) {
  // The smallest limit any build of the engine has.
  ASSERT_TRUE(pool_
                  ->AddConnectionHook([](sqlite3* h) {
                    sqlite3_limit(h, SQLITE_LIMIT_VARIABLE_NUMBER, 999);
                    return OkStatus();
                  })
                  .ok());
  std::vector<RecordingForImport> requests;
  for (int i = 0; i < 2500; ++i)
    requests.push_back({"c" + std::to_string(i), "dev", "name"});
  // Request 7 is stored beforehand, so the full list holds one duplicate. It must be left out of
  // the returned rows, 2499 of 2500, without stopping the statement it falls in or the ones after
  // it.
  ASSERT_TRUE(db_->InsertImportRequests(ctx_, {requests[7]}).ok());
  auto inserted = db_->InsertImportRequests(ctx_, requests);
  ASSERT_TRUE(inserted.ok()) << inserted.error().message();
  EXPECT_EQ(inserted->size(), requests.size() - 1);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from import_requests"), 2500);

  std::vector<RecordingIDPair> pairs;
  // The recursive query makes 1200 rows inside SQLite with no bound values, so the setup itself
  // stays clear of the lowered limit. The 1200 pairs below carry 2400 values, more than twice the
  // 999 allowed.
  execOK(*pool_,
         "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1200) "
         "insert into recordings (id, content_id, bucket, path, filesize, ctime, data_start, "
         "data_end, device_name) select i, 'cid-' || i, 'recordings', 'p' || i, 1, "
         "'2024-01-02T00:00:00Z', '2024-01-02T00:00:00Z', '2024-01-02T00:00:00Z', 'robot' from n");
  for (int i = 1; i <= 1200; ++i)
    pairs.push_back({"cid-" + std::to_string(i), "r" + std::to_string(i)});
  ASSERT_TRUE(db_->SetRecordingIDs(ctx_, pairs).ok());
  // Row i must have received exactly 'r' followed by i. A mix-up between pairs where the list is
  // split would lower this count.
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings where recording_id = 'r' || id"),
            1200);
}

TEST_F(DatabaseTest, GetRecordingsPagesByIDAndFilters) {
  rawRecording(9, "9.mcap", "2024-01-09T00:00:00Z");
  rawRecording(11, "11.mcap", "2024-01-11T00:00:00Z");
  rawRecording(12, "12.mcap", "2024-01-12T00:00:00Z");
  rawRecording(13, "13.mcap", "2024-01-13T00:00:00Z");
  rawRecording(14, "14.mcap", "2024-01-14T00:00:00Z", "2024-02-01T00:00:00Z");
  // Reduces a result to its ids in the order returned, so the comparisons below check the order as
  // well. A failed read is reported and gives an empty list instead of dereferencing an error.
  auto ids = [](const Result<std::vector<Recording>>& r) {
    std::vector<int64_t> out;
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok()) {
      for (const Recording& rec : *r)
        out.push_back(rec.ID);
    }
    return out;
  };
  using V = std::vector<int64_t>;
  // The arguments are the id to start after, the time to stay before, the limit, and whether to
  // list marked rows in place of live ones. Starting after 10 with a limit of two gives 11 and 12;
  // id 10 itself need not exist, so a page can continue after a row that has gone.
  EXPECT_EQ(ids(db_->GetRecordings(ctx_, 10, std::nullopt, 2, false)), (V{11, 12}));
  EXPECT_EQ(ids(db_->GetRecordings(ctx_, std::nullopt, std::nullopt, std::nullopt, false)),
            (V{9, 11, 12, 13}));
  EXPECT_EQ(ids(db_->GetRecordings(ctx_, std::nullopt, std::nullopt, std::nullopt, true)), (V{14}));
  auto before = parseTimestamp("2024-01-12T00:00:00Z");
  ASSERT_TRUE(before.ok());
  // Both bounds are exclusive: a recording created exactly at the given time is left out, and so
  // is the one whose id equals the starting id on the next line.
  EXPECT_EQ(ids(db_->GetRecordings(ctx_, std::nullopt, *before, std::nullopt, false)), (V{9, 11}));
  EXPECT_EQ(ids(db_->GetRecordings(ctx_, 9, *before, 5, false)), (V{11}));

  auto all = db_->GetRecordings(ctx_, std::nullopt, std::nullopt, 1, false);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)[0].Path, "9.mcap");
  EXPECT_EQ((*all)[0].Filesize, 1);
  // The column is not read, so an empty RecordingID in this listing does not mean that the
  // platform has given the recording none.
  EXPECT_FALSE((*all)[0].RecordingID.has_value()) << "recording_id is not selected";
}

TEST_F(DatabaseTest, GetRecordingSeesOnlyLiveRows) {
  rawRecording(1, "live.mcap", "2024-01-01T00:00:00Z");
  rawRecording(2, "gone.mcap", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z");
  ASSERT_TRUE(db_->SetRecordingIDs(ctx_, {{"cid-1", "rec-1"}}).ok());
  auto live = db_->GetRecording(ctx_, "cid-1");
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->Path, "live.mcap");
  EXPECT_EQ(live->RecordingID, std::optional<std::string>("rec-1"));
  // Zero here means not read, and must not be used as the row's id.
  EXPECT_EQ(live->ID, 0) << "id is not selected";
  // A marked row and an id that was never indexed give the same error, so a caller cannot tell
  // them apart.
  for (const char* missing : {"cid-2", "nothing"}) {
    auto r = db_->GetRecording(ctx_, missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "recording not in index");
    EXPECT_TRUE(isKind(r.error(), kRecordingNotInIndex));
  }
}

TEST_F(DatabaseTest, SetRecordingIDsInOneStatement) {
  // An empty list is a success that does nothing, and needs its own case because a statement built
  // from no pairs would not be valid SQL.
  ASSERT_TRUE(db_->SetRecordingIDs(ctx_, {}).ok());
  rawRecording(1, "a", "2024-01-01T00:00:00Z");
  rawRecording(2, "b", "2024-01-01T00:00:01Z", "2024-02-01T00:00:00Z");
  for (int i = 3; i < 700; ++i)
    rawRecording(i, "p" + std::to_string(i), "2024-01-02T00:00:00Z");
  // Row 2 is marked deleted and still takes its id. The content id "unknown" matches no row and is
  // passed over without an error.
  std::vector<RecordingIDPair> pairs{{"cid-1", "r1"}, {"cid-2", "r2"}, {"unknown", "rx"}};
  for (int i = 3; i < 700; ++i)
    pairs.push_back({"cid-" + std::to_string(i), "r" + std::to_string(i)});
  ASSERT_TRUE(db_->SetRecordingIDs(ctx_, pairs).ok());
  // Rows 1 to 699 each have their own id: two made singly and 697 in the loop.
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings where recording_id = 'r' || id"),
            699);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings where recording_id = 'rx'"), 0);
}

TEST_F(DatabaseTest, MarkRecordingWatchDeletedInAnyBucket) {
  // Rows 1 and 2 share a path but lie in different buckets. The call takes only a path, so it has
  // to mark both. Row 3 has the same path but was marked earlier, and row 4 checks that other
  // paths are not touched.
  rawRecording(1, "same.mcap", "2024-01-01T00:00:00Z", nullptr, "one");
  rawRecording(2, "same.mcap", "2024-01-01T00:00:00Z", nullptr, "two");
  rawRecording(3, "same.mcap", "2024-01-02T00:00:00Z", "2000-01-01T00:00:00Z");
  rawRecording(4, "other.mcap", "2024-01-01T00:00:00Z");
  ASSERT_TRUE(db_->WithTransaction([&](sql::Tx& tx) {
                   return db_->MarkRecordingWatchDeleted(ctx_, tx, "same.mcap");
                 })
                  .ok());
  // A path without any recording is a success, so a caller need not check first whether the file
  // was ever indexed.
  ASSERT_TRUE(db_->WithTransaction([&](sql::Tx& tx) {
                   return db_->MarkRecordingWatchDeleted(ctx_, tx, "not-there.mcap");
                 })
                  .ok());
  // Marking stores the number 1 in deleted_by_other, while untouched rows hold the text 'false'.
  // The two checks here compare with different literals for that reason.
  EXPECT_EQ(queryInt(*pool_,
                     "select count(*) from recordings where deleted_by_other = 1 and "
                     "deleted_at is not null and path = 'same.mcap' and id in (1, 2)"),
            2);
  EXPECT_EQ(queryInt(*pool_,
                     "select count(*) from recordings where id = 3 and deleted_at = "
                     "'2000-01-01T00:00:00Z' and deleted_by_other = 'false'"),
            1)
      << "an already scheduled row is left alone";
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings where id = 4 and deleted_at is null"),
            1);
}

TEST_F(DatabaseTest, SubmissionReports) {
  auto none = db_->GetLastReportedRecordingID(ctx_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  ASSERT_TRUE(db_->ReportRecordingSubmission(ctx_, {"2024-01-01T00:00:00Z", 12, 3}).ok());
  ASSERT_TRUE(db_->ReportRecordingSubmission(ctx_, {"2024-01-01T00:00:01Z", 40, 2}).ok());
  ASSERT_TRUE(db_->ReportRecordingSubmission(ctx_, {"2024-01-01T00:00:02Z", 30, 1}).ok());
  auto last = db_->GetLastReportedRecordingID(ctx_);
  ASSERT_TRUE(last.ok());
  // The mark is the highest id ever reported, not that of the latest report: the third report says
  // 30 and comes later than the one that says 40. With no report at all the mark is 0, below any
  // id.
  EXPECT_EQ(*last, 40);
  EXPECT_EQ(queryInt(*pool_,
                     "select submission_count from recording_reports where time = "
                     "'2024-01-01T00:00:01Z'"),
            2);
}

TEST_F(DatabaseTest, ImportRequestLifecycle) {
  auto empty = db_->InsertImportRequests(ctx_, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Request c2 exists beforehand under another device and is already uploaded. The content id
  // alone decides whether a request is new, so the batch below must neither replace its device and
  // name nor clear its uploaded state.
  ASSERT_TRUE(db_->InsertImportRequests(ctx_, {{"c2", "dev-old", "old-name"}}).ok());
  ASSERT_TRUE(db_->MarkImportRequestUploaded(ctx_, "c2", "dev-old").ok());

  std::vector<RecordingForImport> batch{
      {"c1", "dev-1", "one"}, {"c2", "dev-2", "two"}, {"c3", "dev-3", "three"}};
  auto inserted = db_->InsertImportRequests(ctx_, batch);
  ASSERT_TRUE(inserted.ok());
  std::sort(inserted->begin(), inserted->end(),
            [](auto& a, auto& b) { return a.ContentID < b.ContentID; });
  // Only the rows actually inserted come back, c1 and c3. The sort above is there because their
  // order is not part of what is tested.
  EXPECT_EQ(*inserted, (std::vector<RecordingForImport>{batch[0], batch[2]}));

  auto all = db_->GetImportRequests(ctx_, 10);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  for (const ImportRequest& r : *all) {
    if (r.ContentID == "c2") {
      EXPECT_EQ(r.DeviceID, "dev-old");
      EXPECT_EQ(r.DeviceName, "old-name");
      EXPECT_EQ(r.Uploaded, std::optional<bool>(true));
    } else {
      // Before the upload the flag is null rather than false, so code that looks for waiting
      // requests has to test for null.
      EXPECT_FALSE(r.Uploaded.has_value());
    }
  }
  auto one = db_->GetImportRequests(ctx_, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);

  // Both keys must match: a wrong device leaves the request.
  ASSERT_TRUE(db_->DeleteImportRequest(ctx_, "c1", "dev-2").ok());
  ASSERT_TRUE(db_->MarkImportRequestUploaded(ctx_, "c1", "dev-2").ok());
  // The single uploaded request is c2 from the start of the test. Naming the wrong device for c1
  // succeeded both times but changed nothing.
  EXPECT_EQ(queryInt(*pool_, "select count(*) from import_requests where uploaded is not null"), 1);
  ASSERT_TRUE(db_->DeleteImportRequest(ctx_, "c1", "dev-1").ok());
  EXPECT_EQ(queryInt(*pool_, "select count(*) from import_requests"), 2);
}

// Which recordings expire, by their creation and indexing times: a time before the floor
// (an unset clock) or after now (a wrong one) says nothing; the agent's own indexing time
// must be past the cutoff too; rows of an older agent (no indexing time) go by their
// creation time. Stamping gives the rows that have no plausible time at all a start now.
TEST_F(DatabaseTest, ExpiryGoesByPlausibleTimesAndTheAgentsOwnIndexingTime) {
  // With now at 2024-07-01 and the cutoff at 2024-02-01, a row indexed on 2024-06-30 stays however
  // old its creation time is. A stored but implausible indexing time stops the expiry even beside
  // a plausible old creation time, as in the forward jump case, where 2025-03-01 lies after now.
  // Such a row is stamped too: the creation time is used alone only when no indexing time was
  // stored at all.
  struct Case {
    const char* name;
    const char* ctime;
    const char* indexedAt;  // null: indexed by an agent that stored no indexing time
    bool expired;
    bool stamped;  // given now as its indexing time by StampUnknownIndexTimes
  } cases[] = {
      {"old, indexed long ago", "2024-01-01T00:00:00Z", "2024-01-01T00:00:01Z", true, false},
      {"old, indexed just now", "2024-01-01T00:00:00Z", "2024-06-30T00:00:00Z", false, false},
      {"old, older agent", "2024-01-01T00:00:00Z", nullptr, true, false},
      {"1970, indexed just now", "1970-01-01T00:00:10Z", "2024-06-30T00:00:00Z", false, false},
      {"1970, indexed long ago", "1970-01-01T00:00:10Z", "2024-01-01T00:00:00Z", true, false},
      {"1970, older agent", "1970-01-01T00:00:10Z", nullptr, false, true},
      {"2029, indexed just now", "2029-01-01T00:00:00Z", "2024-06-30T00:00:00Z", false, false},
      {"2029, indexed long ago", "2029-01-01T00:00:00Z", "2024-01-01T00:00:00Z", true, false},
      {"2029, older agent", "2029-01-01T00:00:00Z", nullptr, false, true},
      {"indexed while the clock was unset", "1970-01-01T00:00:10Z", "1970-01-01T00:00:20Z", false,
       true},
      {"indexed during a forward jump", "2024-01-01T00:00:00Z", "2025-03-01T00:00:00Z", false,
       true},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    rawRecording(++id, std::string(c.name) + ".mcap", c.ctime);
    // Sets the indexing time for every case, writing null where the case has none, so no row
    // depends on what the insert left there.
    execOK(*pool_, "update recordings set indexed_at = ? where id = ?",
           {c.indexedAt ? sql::Value(c.indexedAt) : sql::Value(), id});
  }
  auto now = parseTimestamp("2024-07-01T00:00:00Z");
  auto cutoff = parseTimestamp("2024-02-01T00:00:00Z");
  ASSERT_TRUE(now.ok() && cutoff.ok());
  auto expiredNames = [&] {
    auto r = db_->GetRecordingsToExpire(ctx_, *cutoff, *now, 100);
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::set<std::string> out;
    for (const Recording& rec : *r)
      out.insert(rec.Path);
    return out;
  };
  std::set<std::string> wantExpired, wantStamped;
  for (const Case& c : cases) {
    if (c.expired) wantExpired.insert(std::string(c.name) + ".mcap");
    if (c.stamped) wantStamped.insert(std::string(c.name) + ".mcap");
  }
  EXPECT_EQ(expiredNames(), wantExpired);

  // Four rows qualify: the two from an older agent with a creation time in 1970 or 2029, the one
  // indexed while the clock was unset, and the one indexed during the jump.
  auto stamped = db_->StampUnknownIndexTimes(ctx_, *now);
  ASSERT_TRUE(stamped.ok()) << stamped.error().message();
  EXPECT_EQ(*stamped, static_cast<int64_t>(wantStamped.size()));
  auto rows = pool_->SelectContext(
      ctx_, "select path from recordings where indexed_at = '2024-07-01T00:00:00Z'");
  ASSERT_TRUE(rows.ok());
  std::set<std::string> got;
  for (const sql::Row& r : *rows)
    got.insert(std::get<std::string>(r.at(0).variant()));
  EXPECT_EQ(got, wantStamped);
  // Stamped rows carry now, which is past the cutoff, so stamping must not make anything expire at
  // once.
  EXPECT_EQ(expiredNames(), wantExpired) << "a stamped recording starts its period now";
  auto again = db_->StampUnknownIndexTimes(ctx_, *now);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0) << "stamped once";

  // Their period over, by the agent's clock, the stamped ones expire too.
  auto later = parseTimestamp("2025-02-01T00:00:00Z");
  auto laterCutoff = parseTimestamp("2024-08-01T00:00:00Z");
  // Seven months on, the stamp of 2024-07-01 lies before the new cutoff of 2024-08-01. The row
  // with a creation time in 2029 is still ahead of the clock, and expires by its stamp alone.
  auto r = db_->GetRecordingsToExpire(ctx_, *laterCutoff, *later, 100);
  ASSERT_TRUE(r.ok());
  std::set<std::string> all;
  for (const Recording& rec : *r)
    all.insert(rec.Path);
  // Checks only that the stamped rows are among the expired: other rows have passed the new cutoff
  // as well.
  for (const std::string& name : wantStamped)
    EXPECT_TRUE(all.contains(name)) << name;
}

// Reads ids in ascending order so that tests can compare them with a literal list. The condition
// is pasted into the SQL as it stands; passing "1" selects every row.
std::vector<int64_t> idsWhere(sql::Pool& pool, const std::string& condition) {
  auto rows = pool.SelectContext(Context::background(),
                                 "select id from recordings where " + condition + " order by id");
  EXPECT_TRUE(rows.ok());
  std::vector<int64_t> out;
  for (const sql::Row& r : *rows)
    out.push_back(*sql::asInt64(r.at(0)));
  return out;
}

// Imported recordings, for the free-disk floor: only live ones whose import the platform
// accepted and that nobody asks for again, oldest first.
TEST_F(DatabaseTest, ImportedRecordingsOldestFirstWithoutRequests) {
  rawRecording(1, "b.mcap", "2024-01-02T00:00:00Z");
  rawRecording(2, "a.mcap", "2024-01-01T00:00:00Z");
  rawRecording(3, "wanted.mcap", "2023-12-31T00:00:00Z");
  rawRecording(4, "never.mcap", "2023-12-30T00:00:00Z");
  rawRecording(5, "gone.mcap", "2023-12-29T00:00:00Z", "2024-02-01T00:00:00Z");
  // cid-5 is marked deleted. Noting its import succeeds but writes nothing, which the last check
  // of the test confirms.
  for (const char* id : {"cid-1", "cid-2", "cid-3", "cid-5"})
    ASSERT_TRUE(db_->MarkRecordingImported(ctx_, id, nowUTC()).ok());
  ASSERT_TRUE(db_->InsertImportRequests(ctx_, {{"cid-3", "dev", "robot"}}).ok());
  auto imported = db_->GetImportedRecordings(ctx_, 10);
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  std::vector<std::string> ids;
  for (const Recording& rec : *imported)
    ids.push_back(rec.ContentID);
  // cid-3 is the oldest of the imported ones but has an open request, and cid-4 was never
  // imported. That leaves cid-2, created a day before cid-1. The request only hides cid-3 from
  // this list; its import time stays stored.
  EXPECT_EQ(ids, (std::vector<std::string>{"cid-2", "cid-1"}));
  auto one = db_->GetImportedRecordings(ctx_, 1);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Filesize, 1);
  EXPECT_EQ(idsWhere(*pool_, "imported_at is not null"), (std::vector<int64_t>{1, 2, 3}))
      << "a marked row is not noted";
}

// Only marked rows take an accepted deletion, each once: a second note keeps the first time.
TEST_F(DatabaseTest, AcceptedDeletionsAreNotedOnMarkedRowsOnce) {
  rawRecording(1, "live.mcap", "2024-01-01T00:00:00Z");
  rawRecording(2, "marked.mcap", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z");
  ASSERT_TRUE(db_->MarkDeletionsAccepted(ctx_, {}, nowUTC()).ok());
  TimePoint first = UTCTimeFromUnixNanos(1709622489000000000LL);
  // cid-1 is live, so it is passed over without an error while cid-2 in the same call is noted.
  ASSERT_TRUE(db_->MarkDeletionsAccepted(ctx_, {"cid-1", "cid-2"}, first).ok());
  ASSERT_TRUE(db_->MarkDeletionsAccepted(ctx_, {"cid-2"}, nowUTC()).ok());
  auto marked = db_->GetRecordingsForGC(ctx_, 10);
  ASSERT_TRUE(marked.ok());
  ASSERT_EQ(marked->size(), 1u);
  // The second call used the current time. Finding the first time here shows that repeating a note
  // cannot move it forward.
  EXPECT_EQ((*marked)[0].DeletionAcceptedAt, formatTimestamp(first));
  EXPECT_EQ(idsWhere(*pool_, "deletion_accepted_at is not null"), (std::vector<int64_t>{2}));
}

TEST_F(DatabaseTest, ImportRequestsAreCountedByStateAndKeepTheirNumbers) {
  ASSERT_TRUE(db_->InsertImportRequests(ctx_, {{"c1", "d", "n"}, {"c2", "d", "n"}}).ok());
  ASSERT_TRUE(db_->MarkImportRequestUploaded(ctx_, "c2", "d").ok());
  auto counts = db_->CountImportRequests(ctx_);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->waiting, 1);
  EXPECT_EQ(counts->uploaded, 1);
  auto first = db_->GetImportRequests(ctx_, 10);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 2u);
  // Every request is deleted before a new one is made. On an empty table an ordinary SQLite rowid
  // would start at 1 again, so this catches a schema that hands out old numbers. Reuse could make
  // a new request look like an earlier one to code that remembers ids.
  std::set<int64_t> before;
  for (const auto& r : *first) {
    EXPECT_GT(r.ID, 0);
    before.insert(r.ID);
    ASSERT_TRUE(db_->DeleteImportRequest(ctx_, r.ContentID, r.DeviceID).ok());
  }
  ASSERT_TRUE(db_->InsertImportRequests(ctx_, {{"c1", "d", "n"}}).ok());
  auto again = db_->GetImportRequests(ctx_, 1);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_FALSE(before.contains((*again)[0].ID)) << "a request's number is never used again";
}

TEST_F(DatabaseTest, ExpiryOldestFirstSkippingImportRequestsAndMarkingWhatIsStillLive) {
  rawRecording(1, "old2.mcap", "2024-01-02T00:00:00Z");
  rawRecording(2, "old1.mcap", "2024-01-01T00:00:00Z");
  rawRecording(3, "wanted.mcap", "2023-12-31T00:00:00Z");
  rawRecording(4, "new.mcap", "2024-06-01T00:00:00Z");
  ASSERT_TRUE(db_->InsertImportRequests(ctx_, {{"cid-3", "dev", "robot"}}).ok());
  auto cutoff = parseTimestamp("2024-02-01T00:00:00Z");
  ASSERT_TRUE(cutoff.ok());
  auto now = parseTimestamp("2024-07-01T00:00:00Z");
  ASSERT_TRUE(now.ok());
  auto expired = [&](int64_t limit) {
    auto r = db_->GetRecordingsToExpire(ctx_, *cutoff, *now, limit);
    EXPECT_TRUE(r.ok());
    std::vector<std::string> ids;
    for (const Recording& rec : *r)
      ids.push_back(rec.ContentID);
    return ids;
  };
  // cid-3 is older than both but has an import request, and cid-4 was created after the cutoff.
  EXPECT_EQ(expired(1), (std::vector<std::string>{"cid-2"})) << "oldest first";
  EXPECT_EQ(expired(10), (std::vector<std::string>{"cid-2", "cid-1"}));
  EXPECT_EQ(idsWhere(*pool_, "deleted_at is not null"), (std::vector<int64_t>{}))
      << "looking marks nothing";

  // Marked only while still live and without an import request.
  ASSERT_TRUE(db_->InsertImportRequests(ctx_, {{"cid-1", "dev", "robot"}}).ok());
  // Looking and marking are separate calls, and the index can change between them. cid-1 got a
  // request after it was listed and cid-9 does not exist; both are dropped quietly. The returned
  // ids say what was really marked, and a caller must go on with those, not with the list it
  // passed in.
  auto marked = db_->MarkRecordingsDeleted(ctx_, {"cid-2", "cid-1", "cid-9"}, nowUTC());
  ASSERT_TRUE(marked.ok()) << marked.error().message();
  EXPECT_EQ(*marked, (std::vector<std::string>{"cid-2"}));
  EXPECT_EQ(idsWhere(*pool_, "deleted_at is not null"), (std::vector<int64_t>{2}));
  marked = db_->MarkRecordingsDeleted(ctx_, {"cid-2"}, nowUTC());
  ASSERT_TRUE(marked.ok());
  EXPECT_TRUE(marked->empty()) << "already marked";
  EXPECT_EQ(expired(10), (std::vector<std::string>{})) << "cid-1 is wanted now";

  // An early mark on the row with the latest creation time separates the two orders: cid-4 comes
  // first by its mark of 2023, although it would come last by its creation time.
  execOK(*pool_, "update recordings set deleted_at = '2023-01-01T00:00:00Z' where id = 4");
  auto listed = db_->GetRecordingsForGC(ctx_, 10);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ContentID, "cid-4") << "ordered by deleted_at";
  EXPECT_EQ((*listed)[0].Path, "new.mcap");
  EXPECT_EQ((*listed)[1].ContentID, "cid-2");
  EXPECT_EQ(db_->GetRecordingsForGC(ctx_, 1)->size(), 1u);

  // Lists longer than one statement's parameters are split.
  std::vector<std::string> many(1200, "nobody");
  // The only id that exists comes after 1200 others, so it lies in the last part of the split
  // list. cid-2 is marked too, but was not named and stays.
  many.push_back("cid-4");
  ASSERT_TRUE(db_->DeleteRecordings(ctx_, many).ok());
  EXPECT_EQ(idsWhere(*pool_, "1"), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(DatabaseTest, DeletingARecordingRowCascadesToItsLinks) {
  auto s = summaryWith({topic("/a"), topic("/b")});
  ASSERT_TRUE(db_->IndexRecording(ctx_, info("x.mcap", &s), false).ok());
  // Part of retention: the row is deleted on a transaction of the handle.
  ASSERT_TRUE(db_->WithTransaction([&](sql::Tx& tx) -> Status {
                   // Nothing here touches recording_topics, so the schema has to clear the links
                   // by itself. In SQLite a foreign-key cascade does so only on connections with
                   // foreign keys switched on, so running the delete on the handle's transaction
                   // also checks the connections it uses.
                   auto r = tx.ExecContext(ctx_, "delete from recordings where path = 'x.mcap'");
                   return r.ok() ? OkStatus() : Fail(r.error());
                 })
                  .ok());
  EXPECT_EQ(queryInt(db_->access(), "select count(*) from recording_topics"), 0);
  EXPECT_EQ(queryInt(db_->access(), "select count(*) from topics"), 2)
      << "topics are never deleted";
}

// Adds a directory tree to compare with the index. The tree sits in its own folder next to the
// database file, so the database and its side files are never walked as recordings. The folder
// does not exist until the first file is made in it.
class ReconcileTest : public DatabaseTest {
 protected:
  void touch(const std::string& rel) {
    auto p = root() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  std::filesystem::path root() const { return dir_.path() / "store"; }

  struct Calls {
    std::vector<std::string> unindexed, missing;
  };
  // Runs one pass with default settings and keeps what the two callbacks were told, in the order
  // of the calls. If the pass fails, its error is returned and the calls collected so far are
  // dropped.
  Result<Calls> reconcile(const std::string& rootText) {
    Calls calls;
    Status st = db_->ReconcileInMemory(
        ctx_, rootText, [&](const std::string& p) { calls.unindexed.push_back(p); },
        [&](const std::string& p) { calls.missing.push_back(p); });
    if (!st.ok()) return Fail(st.error());
    return calls;
  }
};

TEST_F(ReconcileTest, ReportsTheDifferencesBothWays) {
  touch("a.mcap");
  touch("b.mcap");
  touch("sub/deeper/d.mcap");
  std::filesystem::create_directories(root() / "empty-dir");
  std::filesystem::create_symlink("a.mcap", root() / "link.mcap");
  rawRecording(1, "b.mcap", "2024-01-01T00:00:00Z");
  rawRecording(2, "c.mcap", "2024-01-01T00:00:00Z");
  rawRecording(3, "e.mcap", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z");  // not live
  rawRecording(4, "sub/deeper/d.mcap", "2024-01-01T00:00:00Z");
  // A root with a trailing slash must give the same relative paths, with no character cut off and
  // no leading slash. a.mcap and the link have no row, c.mcap has no file, and e.mcap has neither
  // a file nor a live row, so it is not reported. The empty directory counts for nothing.
  for (std::string r : {root().string(), root().string() + "/"}) {
    auto calls = reconcile(r);
    ASSERT_TRUE(calls.ok()) << calls.error().message();
    EXPECT_EQ(calls->unindexed, (std::vector<std::string>{"a.mcap", "link.mcap"})) << r;
    EXPECT_EQ(calls->missing, (std::vector<std::string>{"c.mcap"})) << r;
  }
}

TEST_F(ReconcileTest, DuplicatesAreComparedOneByOne) {
  touch("dup.mcap");
  // Two live rows in different buckets share one path, but there is one file. The file accounts
  // for one row and the other is missing, so the path is reported as missing although the file is
  // there.
  rawRecording(1, "dup.mcap", "2024-01-01T00:00:00Z", nullptr, "one");
  rawRecording(2, "dup.mcap", "2024-01-01T00:00:00Z", nullptr, "two");
  auto calls = reconcile(root().string());
  ASSERT_TRUE(calls.ok());
  EXPECT_TRUE(calls->unindexed.empty());
  EXPECT_EQ(calls->missing, (std::vector<std::string>{"dup.mcap"}));
}

TEST_F(ReconcileTest, CallbacksMayUseTheDatabase) {
  touch("new.mcap");
  rawRecording(1, "gone.mcap", "2024-01-01T00:00:00Z");
  // Both callbacks open write transactions of their own on the same handle. A pass that held a
  // transaction or a lock across the calls would make them wait for their own caller.
  Status st = db_->ReconcileInMemory(
      ctx_, root().string(),
      [&](const std::string& p) {
        auto s = summaryWith({});
        EXPECT_TRUE(db_->IndexRecording(ctx_, info(p, &s), false).ok());
      },
      [&](const std::string& p) {
        EXPECT_TRUE(db_->WithTransaction(
                           [&](sql::Tx& tx) { return db_->MarkRecordingWatchDeleted(ctx_, tx, p); })
                        .ok());
      });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(idsWhere(*pool_, "deleted_at is null and path = 'new.mcap'").size(), 1u);
  EXPECT_EQ(idsWhere(*pool_, "deleted_at is not null and path = 'gone.mcap'").size(), 1u);
}

// A directory's files are handed on in byte order whatever order the directory lists them
// in (and however small the page that sorts them): a first pass indexes them in that order,
// which keeps the path indexes' inserts together. onWalked comes once the tree is compared,
// before any recording missing from it is reported.
TEST_F(ReconcileTest, WalksEachDirectoryInByteOrderThenSaysSo) {
  std::vector<std::string> names;
  // 7919 and 300 have no common factor, so every number from 0 to 299 appears exactly once, in
  // scattered order: 0, 119, 238, 57 and so on.
  for (int i = 0; i < 300; ++i)
    names.push_back(std::to_string((i * 7919) % 300) + ".mcap");  // created out of order
  for (const std::string& n : names) {
    touch("d/" + n);
    touch("d/sub/" + n);
  }
  rawRecording(1, "d/gone.mcap", "2024-01-01T00:00:00Z");
  std::vector<std::string> sorted = names;
  // Byte order is not numeric order: "10.mcap" sorts before "2.mcap".
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> want;
  for (const std::string& n : sorted)
    want.push_back("d/" + n);
  // The files of d come before those of d/sub because the name "sub" sorts after names that begin
  // with a digit.
  for (const std::string& n : sorted)
    want.push_back("d/sub/" + n);
  want.push_back("walked");
  want.push_back("missing d/gone.mcap");
  // A page of one forces the sort through its smallest steps, while 512 holds all 300 names of a
  // directory at once.
  for (size_t pageSize : {1, 512}) {
    std::vector<std::string> seen;
    // All three callbacks write to one list, so the comparison also fixes their order relative to
    // each other.
    Status st = db_->ReconcileInMemory(
        ctx_, root().string(), [&](const std::string& p) { seen.push_back(p); },
        [&](const std::string& p) { seen.push_back("missing " + p); }, nullptr, pageSize,
        [&] { seen.push_back("walked"); });
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(seen, want) << "page size " << pageSize;
  }
}

// A pass compares the tree and the index a page at a time: at every page size, each
// difference is reported exactly once (none twice, none skipped), also while the callbacks
// change the index between pages (indexing the unindexed files, marking the missing ones)
// and with names whose byte order differs from the walk's ("a.b" before "a/b").
TEST_F(ReconcileTest, EveryPageSizeReportsEachDifferenceOnce) {
  for (const char* f : {"a.b", "a/b", "a/c/d.mcap", "a-z", "flat/1", "flat/2", "flat/3", "flat/4",
                        "flat/5", "dup.mcap", "z.mcap"})
    touch(f);
  std::filesystem::create_symlink("flat", root() / "link");  // a file, not followed
  // Fills the index afresh for each combination, since a run with changing callbacks leaves other
  // rows behind. Starting the ids at 1 again keeps the content ids unique, and the two rows of a
  // repeated path get different times, such as :04 and :05 for dup.mcap.
  auto rows = [&] {
    execOK(*pool_, "delete from recordings");
    int64_t id = 1;
    auto row = [&](const std::string& path, const char* deletedAt = nullptr) {
      rawRecording(id, path, "2024-01-01T00:00:0" + std::to_string(id % 10) + "Z", deletedAt);
      ++id;
    };
    for (const char* p : {"a.b", "flat/2", "flat/4", "dup.mcap", "dup.mcap", "z.mcap"})
      row(p);
    // None of these rows has a file that matches. link/1 would exist only if the link were
    // followed. Paths are compared as text and not normalised, so "a//b" and "./z.mcap" are
    // missing although a/b and z.mcap are there.
    for (const char* p :
         {"gone1", "gone1", "a/gone2", "flat/gone3", "zz/gone4", "link/1", "a//b", "./z.mcap"})
      row(p);
    row("flat/5", "2024-02-01T00:00:00Z");  // marked: its file counts as unindexed
  };
  const std::multiset<std::string> wantUnindexed{"a/b",    "a/c/d.mcap", "a-z", "flat/1",
                                                 "flat/3", "flat/5",     "link"};
  // A path indexed twice without its file is missing twice.
  const std::multiset<std::string> wantMissing{"dup.mcap", "gone1",      "gone1",
                                               "a/gone2",  "flat/gone3", "zz/gone4",
                                               "link/1",   "a//b",       "./z.mcap"};
  for (size_t pageSize : {1, 2, 3, 512}) {
    for (bool changing : {false, true}) {
      rows();
      // Multisets keep repeats, so a difference reported twice at a page border fails the
      // comparison, which a plain set would hide.
      std::multiset<std::string> unindexed, missing, indexed;
      Status st = db_->ReconcileInMemory(
          ctx_, root().string(),
          [&](const std::string& p) {
            unindexed.insert(p);
            if (!changing) return;
            auto s = summaryWith({});
            EXPECT_TRUE(db_->IndexRecording(ctx_, info(p, &s), false).ok()) << p;
          },
          [&](const std::string& p) {
            missing.insert(p);
            if (!changing) return;
            EXPECT_TRUE(db_->WithTransaction([&](sql::Tx& tx) {
                             return db_->MarkRecordingWatchDeleted(ctx_, tx, p);
                           })
                            .ok());
          },
          [&](const Recording& rec) { indexed.insert(rec.Path); }, pageSize);
      ASSERT_TRUE(st.ok()) << st.error().message();
      std::string at = "page size " + std::to_string(pageSize) + (changing ? ", changing" : "");
      EXPECT_EQ(unindexed, wantUnindexed) << at;
      // Without changes gone1 is reported once for each of its two rows. With changes the first
      // report marks both rows, so the second may or may not follow, depending on the page size,
      // and only the distinct paths are compared.
      if (!changing) {
        EXPECT_EQ(missing, wantMissing) << at;
      } else {
        // Marking a path marks every live recording at it: one already marked by the time
        // its page is read is not reported again.
        EXPECT_EQ(std::set<std::string>(missing.begin(), missing.end()),
                  std::set<std::string>(wantMissing.begin(), wantMissing.end()))
            << at;
        EXPECT_EQ(queryInt(*pool_,
                           "select count(*) from recordings where deleted_at is null and "
                           "path in ('gone1', 'a/gone2', 'zz/gone4', 'link/1')"),
                  0)
            << at;
      }
      // Rows matched by a file are handed on once each, and dup.mcap counts once because its other
      // row is the missing one. This holds with changes as well, so rows added by the callback
      // during the pass must not show up here.
      EXPECT_EQ(indexed,
                (std::multiset<std::string>{"a.b", "flat/2", "flat/4", "dup.mcap", "z.mcap"}))
          << at;
    }
  }
}

TEST_F(ReconcileTest, WalkAndQueryFailures) {
  auto missing = reconcile((dir_.path() / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to walk directory: lstat " +
                                           (dir_.path() / "nope").string() +
                                           ": no such file or directory");

  // The tree has to exist this time, so that the failure comes from the query and not from the
  // walk.
  touch("a.mcap");
  execOK(*pool_, "alter table recordings rename column path to p");
  auto query = reconcile(root().string());
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error().message(), "failed to read paths from database: no such column: path");
}

TEST_F(DatabaseTest, LogStatsCountsAndSetsGauges) {
  for (int i = 1; i <= 3; ++i) {
    rawRecording(i, std::to_string(i), "2024-01-01T00:00:00Z",
                 i == 2 ? "2024-02-01T00:00:00Z" : nullptr);
  }
  ASSERT_TRUE(db_->ReportRecordingSubmission(ctx_, {"2024-01-01T00:00:00Z", 3, 3}).ok());
  std::vector<summary::Topic> five;
  for (int i = 0; i < 5; ++i)
    five.push_back(topic("/t" + std::to_string(i)));
  // Indexing x and then deleting its row leaves its five topics without a recording. They are
  // still counted, as is recording 2, which is marked deleted.
  auto s = summaryWith(five);
  ASSERT_TRUE(db_->IndexRecording(ctx_, info("x", &s), false).ok());
  execOK(*pool_, "delete from recordings where path = 'x'");

  LogCapture logs;
  ASSERT_TRUE(db_->LogStats(ctx_).ok());
  auto lines = logs.withMessage("database statistics");
  ASSERT_EQ(lines.size(), 1u);
  // Measures the main database file alone; SQLite keeps its write-ahead log in a separate file,
  // which is not part of the figure.
  int64_t fileSize = static_cast<int64_t>(std::filesystem::file_size(dir_.file("controller.db")));
  EXPECT_EQ(lines[0]["severity"], "INFO");
  EXPECT_EQ(lines[0]["recordings_records"], 3);
  EXPECT_EQ(lines[0]["topics_records"], 5);
  EXPECT_EQ(lines[0]["recording_reports_records"], 1);
  EXPECT_EQ(lines[0]["database_size_bytes"], fileSize);
  auto& m = metrics::agent();
  EXPECT_EQ(m.database_recordings_count.value(), 3);
  EXPECT_EQ(m.database_topics_count.value(), 5);
  EXPECT_EQ(m.database_recording_reports_count.value(), 1);
  EXPECT_EQ(m.database_size_bytes.value(), static_cast<double>(fileSize));
}

// The backlog: live rows past the mark (up to a limit), marked rows and the database's
// size.
TEST_F(DatabaseTest, CountBacklogCountsWhatWaits) {
  for (int i = 1; i <= 6; ++i) {
    rawRecording(i, std::to_string(i), "2024-01-01T00:00:00Z",
                 i == 2 || i == 5 ? "2024-02-01T00:00:00Z" : nullptr);
  }
  ASSERT_TRUE(db_->ReportRecordingSubmission(ctx_, {"2024-01-01T00:00:00Z", 2, 2}).ok());
  auto counts = db_->CountBacklog(ctx_);
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  // Of the ids past the mark of 2, id 5 is marked deleted and drops out. Below, the limit of two
  // cuts the count of three short, so a result equal to the limit means at least that many.
  EXPECT_EQ(counts->unreported, 3) << "3, 4 and 6: past the mark and live";
  EXPECT_EQ(counts->marked, 2);
  EXPECT_EQ(counts->databaseBytes,
            static_cast<int64_t>(std::filesystem::file_size(dir_.file("controller.db"))));
  auto limited = db_->CountBacklog(ctx_, 2);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->unreported, 2);
}

// A handle on a database without the schema: every statement fails, and each operation
// wraps the engine's error in its own message.
TEST(DatabaseFailureTest, OperationMessages) {
  TempDir dir;
  auto pool = testing::openPool(dir.file("empty.db"));
  auto db = testing::openHandle(pool);
  Context ctx = Context::background();
  // Works for plain statuses and for results with a value, and turns a success into "ok", so an
  // operation that wrongly succeeds shows up as a text mismatch.
  auto msg = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(msg(db->GetLastReportedRecordingID(ctx)),
            "failed to get minimum selected ID: no such table: recording_reports");
  EXPECT_EQ(msg(db->InsertImportRequests(ctx, {{"c", "d", "n"}})),
            "failed to mark recordings for import: no such table: import_requests");
  EXPECT_EQ(msg(db->GetImportRequests(ctx, 1)),
            "failed to look up import requests: no such table: import_requests");
  EXPECT_EQ(msg(db->DeleteImportRequest(ctx, "c", "d")),
            "failed to delete import request: no such table: import_requests");
  // From here several operations return the engine's text bare, without a prefix of their own, so
  // what was being done has to be added by their caller.
  EXPECT_EQ(msg(db->MarkImportRequestUploaded(ctx, "c", "d")), "no such table: import_requests");
  EXPECT_EQ(msg(db->GetRecording(ctx, "c")), "no such table: recordings");
  EXPECT_EQ(msg(db->GetRecordings(ctx, 1, std::nullopt, 1, false)), "no such table: recordings");
  EXPECT_EQ(msg(db->SetRecordingIDs(ctx, {{"c", "r"}})), "no such table: recordings");
  EXPECT_EQ(msg(db->ReportRecordingSubmission(ctx, {"t", 1, 1})),
            "no such table: recording_reports");
  EXPECT_EQ(msg(db->LogStats(ctx)), "no such table: recordings");
  EXPECT_EQ(msg(db->IndexRecording(ctx, testing::info("p", nullptr), false)),
            "failed to insert recording: failed to insert recording: no such table: recordings");
  EXPECT_EQ(msg(db->GetRecordingsToExpire(ctx, nowUTC(), nowUTC(), 1)),
            "failed to look up expired recordings: no such table: recordings");
  EXPECT_EQ(msg(db->GetRecordingsForGC(ctx, 1)),
            "failed to look up recordings for garbage collection: no such table: recordings");
  EXPECT_EQ(msg(db->MarkRecordingsDeleted(ctx, {"c"}, nowUTC())),
            "failed to mark recordings deleted: no such table: recordings");
  EXPECT_EQ(msg(db->DeleteRecordings(ctx, {"c"})), "no such table: recordings");
  // The inner failure is checked and then swallowed by returning OK. The transaction must still
  // end well, so a statement that fails does not by itself spoil the transaction around it.
  Status gc = db->WithTransaction([&](sql::Tx& tx) -> Status {
    EXPECT_EQ(msg(db->MarkRecordingWatchDeleted(ctx, tx, "p")), "no such table: recordings");
    return OkStatus();
  });
  EXPECT_TRUE(gc.ok());
}

TEST_F(DatabaseTest, ConcurrentIndexingLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; everything else is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every recording shares /shared and one topic per index with the other threads, and
        // has one of its own.
        auto s = summaryWith({topic("/shared"), topic("/by-index-" + std::to_string(i)),
                              topic(sprintf("/own-%d-%d", t, i))});
        Status st = db_->IndexRecording(ctx_, info(sprintf("t%d/%d.mcap", t, i), &s), false);
        if (!st.ok()) {
          ++failures;
          ADD_FAILURE() << st.error().message();
        }
        // Readers run beside the writers.
        auto r = db_->GetRecordings(ctx_, std::nullopt, std::nullopt, 5, false);
        if (!r.ok()) ADD_FAILURE() << r.error().message();
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings"), kThreads * kPerThread);
  // One shared topic, 25 by index and 100 of their own make 126 rows. Two threads that meet the
  // same new topic at once must end up with one row, and each of the 100 recordings has its three
  // links, 300 in all.
  EXPECT_EQ(queryInt(*pool_, "select count(*) from topics"),
            1 + kPerThread + kThreads * kPerThread);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recording_topics"), 3 * kThreads * kPerThread);
  EXPECT_EQ(queryInt(*pool_,
                     "select count(*) from (select recording_id from recording_topics "
                     "group by recording_id having count(*) = 3)"),
            kThreads * kPerThread);
}

TEST_F(DatabaseTest, ConcurrentDuplicateRegistrationsLeaveOneRow) {
  auto s = summaryWith({topic("/a")});
  std::atomic<int> ok = 0, dup = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      Status st = db_->IndexRecording(ctx_, info("same.mcap", &s), false);
      if (st.ok()) {
        ++ok;
      } else if (isKind(st.error(), kRecordingAlreadyIndexed)) {
        ++dup;
      } else {
        ADD_FAILURE() << st.error().message();
      }
    });
  }
  for (auto& th : threads)
    th.join();
  // Whichever thread comes first wins. The other three must see the duplicate kind, not a lock or
  // constraint error from the engine, or they would count as failures.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(dup, 3);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings"), 1);
}

// Concurrent registrations share commits; each keeps its own outcome: a refused one or a
// duplicate fails alone, and everything that succeeded is there, whole.
TEST_F(DatabaseTest, GroupedRegistrationsKeepTheirOwnOutcomes) {
  execOK(*pool_,
         "create trigger f before insert on recordings when new.path like 'bad-%' "
         "begin select raise(abort, 'refused'); end");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 30;
  std::atomic<int> ok = 0, dup = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // A third unique to the thread, a third shared by every thread, a third refused.
        std::string path = i % 3 == 0   ? sprintf("own-%d-%d.mcap", t, i)
                           : i % 3 == 1 ? sprintf("dup-%d.mcap", i)
                                        : sprintf("bad-%d-%d.mcap", t, i);
        auto s = summaryWith({topic("/shared"), topic("/" + path)});
        Status st = db_->IndexRecording(ctx_, info(path, &s), false);
        if (st.ok()) {
          ++ok;
        } else if (isKind(st.error(), kRecordingAlreadyIndexed)) {
          ++dup;
        } else if (st.error().message() ==
                   "failed to insert recording: failed to insert recording: refused") {
          ++refused;
        } else {
          ADD_FAILURE() << st.error().message();
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  // Each thread has ten paths of each sort. The own ones give 80 successes and each of the ten
  // common ones succeeds once, so 90 are stored. The other 70 common attempts are duplicates and
  // 80 are refused, which accounts for all 240.
  constexpr int kThird = kPerThread / 3;
  EXPECT_EQ(ok, kThreads * kThird + kThird);
  EXPECT_EQ(dup, (kThreads - 1) * kThird);
  EXPECT_EQ(refused, kThreads * kThird);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings"), ok.load());
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings where path like 'bad-%'"), 0);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from topics where name like '/bad-%'"), 0);
  // Each stored recording brings one topic of its own besides /shared. A topic left behind by a
  // refused registration would make this number too high.
  EXPECT_EQ(queryInt(*pool_, "select count(*) from topics"), 1 + ok.load());
  EXPECT_EQ(queryInt(*pool_,
                     "select count(*) from (select recording_id from recording_topics "
                     "group by recording_id having count(*) = 2)"),
            ok.load());
}

// Registrations asked for together form one group. A group in which one fails (here a
// duplicate within the group and one a trigger refuses, between ones that succeed) is run
// again with a savepoint per registration: each keeps its own outcome, the others are
// stored with their topics, the failed ones leave nothing behind.
TEST_F(DatabaseTest, AGroupWithFailuresKeepsEveryOtherRegistration) {
  execOK(*pool_,
         "create trigger f before insert on recordings when new.path like 'bad-%' "
         "begin select raise(abort, 'refused'); end");
  auto s1 = summaryWith({topic("/shared"), topic("/one")});
  auto s2 = summaryWith({topic("/shared"), topic("/two")});
  auto bad = summaryWith({topic("/bad")});
  std::vector<DB::Registration> group = {{info("one.mcap", &s1), false},
                                         {info("one.mcap", &s1), false},
                                         {info("bad-1.mcap", &bad), false},
                                         {info("two.mcap", &s2), true}};
  // The outcomes come back in the order of the group, one per registration, so a caller can match
  // them by position.
  std::vector<Status> out = db_->IndexRecordings(ctx_, group);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0].ok()) << out[0].error().message();
  ASSERT_FALSE(out[1].ok());
  EXPECT_TRUE(isKind(out[1].error(), kRecordingAlreadyIndexed)) << out[1].error().message();
  ASSERT_FALSE(out[2].ok());
  EXPECT_EQ(out[2].error().message(),
            "failed to insert recording: failed to insert recording: refused");
  EXPECT_TRUE(out[3].ok()) << out[3].error().message();
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings"), 2);
  // /shared, /one and /two remain, and /bad is gone together with its recording. The two stored
  // recordings have two links each.
  EXPECT_EQ(queryInt(*pool_, "select count(*) from topics"), 3);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recording_topics"), 4);

  // A group in which none fails is stored whole.
  auto s3 = summaryWith({topic("/three")});
  // Both registrations use one summary, so /three becomes a single topic linked twice, and the
  // links rise from four to six.
  std::vector<Status> more = db_->IndexRecordings(
      ctx_, {{info("three.mcap", &s3), false}, {info("four.mcap", &s3), false}});
  EXPECT_TRUE(more[0].ok() && more[1].ok());
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recordings"), 4);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from recording_topics"), 6);
}

// The handle writes ahead into a log that every commit syncs: durable and a plain file.
TEST_F(DatabaseTest, ConnectionsLogAheadAndSyncEveryCommit) {
  auto mode = db_->access().QueryRowxContext(ctx_, "pragma journal_mode");
  ASSERT_TRUE(mode.ok() && mode->has_value());
  std::string text;
  ASSERT_TRUE(sql::scanColumn(**mode, "journal_mode", text).ok());
  EXPECT_EQ(text, "wal");
  // This setting and the cache size belong to a connection and are not stored in the file, so they
  // are read through the handle's own access. A negative cache size is in KiB, here 512 KiB for
  // each connection.
  EXPECT_EQ(queryInt(db_->access(), "pragma synchronous"), 2);  // full
  EXPECT_EQ(queryInt(db_->access(), "pragma cache_size"), -512);
}

// Every write of the handle signals the pool's changes once its transaction has ended.
TEST_F(DatabaseTest, WritesSignalChanges) {
  uint64_t before = db_->changes()->generation();
  auto s = summaryWith({topic("/a")});
  ASSERT_TRUE(db_->IndexRecording(ctx_, info("a.mcap", &s), false).ok());
  uint64_t afterIndex = db_->changes()->generation();
  EXPECT_GT(afterIndex, before);
  ASSERT_TRUE(db_->GetRecordings(ctx_, std::nullopt, std::nullopt, std::nullopt, false).ok());
  EXPECT_EQ(db_->changes()->generation(), afterIndex) << "a read is no change";
  ASSERT_TRUE(db_->DeleteImportRequest(ctx_, "c", "d").ok());
  EXPECT_EQ(db_->changes()->generation(), afterIndex) << "a write of no rows is no change";
  // This insert adds a row, unlike the delete above that matched nothing, so the generation must
  // move on. Code that waits on it is woken only when there is something new to read.
  ASSERT_TRUE(db_->InsertImportRequests(ctx_, {{contentIDOf("a.mcap"), "d", "n"}}).ok());
  EXPECT_GT(db_->changes()->generation(), afterIndex);
}

// The listing cursor reads the rows GetRecordings returns, in the same order.
TEST_F(DatabaseTest, ListRecordingsReadsWhatGetRecordingsReturns) {
  // The rows go in out of id order, so the result shows that the cursor sorts by id rather than by
  // insertion.
  rawRecording(3, "c", "2024-01-01T00:00:03Z");
  rawRecording(1, "a", "2024-01-01T00:00:01Z");
  rawRecording(2, "b", "2024-01-01T00:00:02Z", "2024-02-01T00:00:00Z");
  auto cursor = db_->ListRecordings(ctx_);
  ASSERT_TRUE(cursor.ok()) << cursor.error().message();
  std::vector<std::string> paths;
  for (;;) {
    auto r = cursor->next();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // A step has three outcomes: an error, a recording, or an empty value that marks the end. The
    // error must be ruled out before the value is looked at.
    if (!r->has_value()) break;
    paths.push_back((*r)->Path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "c"}));
}

// The latest recordings: the newest rows not marked deleted, newest first, at most limit.
TEST_F(DatabaseTest, LatestRecordingsAreTheNewestLiveOnes) {
  rawRecording(1, "a", "2024-01-01T00:00:01Z");
  rawRecording(2, "b", "2024-01-01T00:00:02Z");
  rawRecording(3, "c", "2024-01-01T00:00:03Z");
  // The newest row is marked, so it must neither appear nor use up a place in the limit: asking
  // for two gives c and b.
  rawRecording(4, "d", "2024-01-01T00:00:04Z", "2024-02-01T00:00:00Z");
  auto paths = [&](int64_t limit) {
    auto rows = db_->LatestRecordings(ctx_, limit);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (const Recording& r : *rows)
      out.push_back(r.Path);
    return out;
  };
  EXPECT_EQ(paths(2), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(paths(10), (std::vector<std::string>{"c", "b", "a"}));
}

// The statements of the index use the indexes meant for them.
TEST_F(DatabaseTest, QueryPlansUseTheIndexes) {
  // Joins the steps of SQLite's query plan, one to a line. The line break after each step matters
  // to the scan checks at the end of the test.
  auto plan = [&](const std::string& query, const sql::Args& args) {
    auto rows = pool_->SelectContext(ctx_, "explain query plan " + query, args);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::string out;
    for (const sql::Row& r : *rows) {
      std::string detail;
      EXPECT_TRUE(sql::scanColumn(r, "detail", detail).ok());
      out += detail + "\n";
    }
    return out;
  };
  // The statements are spelled out here, so one that is changed in the handle has to be changed
  // here as well. Names starting with sqlite_autoindex_ are those SQLite gives to the indexes
  // behind unique constraints, numbered within each table, so reordering the constraints of a
  // table can change them.
  struct Case {
    const char* query;
    sql::Args args;
    std::vector<const char*> want;
  } cases[] = {
      {"select id, path from recordings where deleted_at is null and recordings.id > $1 order by "
       "recordings.id limit $2",
       {1, 10},
       {"SEARCH recordings USING INTEGER PRIMARY KEY (rowid>?)"}},
      {"select id from recordings where deleted_at is not null order by recordings.id limit $1",
       {10},
       {"recordings_id_deleted_idx"}},
      {"select device_name, content_id from recordings where deleted_at is not null order by "
       "deleted_at asc limit $1",
       {10},
       {"recordings_deleted_at_idx"}},
      {"update recordings set deleted_at = $1 where id in (select r.id from recordings r left join "
       "import_requests ir on ir.content_id = r.content_id where ir.content_id is null and r.ctime "
       "< $2 and r.deleted_at is null order by r.ctime asc limit $3)",
       {"now", "cutoff", 1000},
       {"recordings_controller_recorded_at_idx", "sqlite_autoindex_import_requests_1"}},
      {"select coalesce(max(last_reported_recording_id), 0) from recording_reports",
       {},
       {"recording_reports_last_reported_recording_id_idx"}},
      {"update recordings set deleted_at = $1, deleted_by_other = TRUE where path = $2 and "
       "deleted_at is null",
       {"now", "p"},
       {"recordings_path_idx"}},
      {"select content_id from recordings where content_id = $1 and deleted_at is null",
       {"c"},
       {"sqlite_autoindex_recordings_1"}},
      {"select t.name from topics t join recording_topics rt on rt.topic_id = t.id join recordings "
       "r on r.id = rt.recording_id where r.content_id = $1",
       {"c"},
       {"sqlite_autoindex_recordings_1", "recording_topics_recording_id_idx"}},
      {"select id, key from topics where key in (?, ?)", {"a", "b"}, {"sqlite_autoindex_topics_1"}},
  };
  for (const auto& c : cases) {
    std::string p = plan(c.query, c.args);
    for (const char* want : c.want)
      EXPECT_NE(p.find(want), std::string::npos) << c.query << "\n" << p;
    // The line break makes this match only a bare scan of the whole table; a scan through an index
    // goes on with its name and is allowed. The next line does the same for statements that call
    // the table r.
    EXPECT_EQ(p.find("SCAN recordings\n"), std::string::npos) << c.query << "\n" << p;
    EXPECT_EQ(p.find("SCAN r\n"), std::string::npos) << c.query << "\n" << p;
  }
}

}  // namespace
}  // namespace tarnwick::database
