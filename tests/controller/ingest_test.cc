/*
 * Runs ingestion end to end on a real index database and a local object store, both inside a
 * temporary directory. A test copies a fixture recording under the storage root, passes its
 * root-relative path to an Ingestion, and checks the returned Status and error kind as well as the
 * rows the database then holds. The raw pool, the database handle and the Ingestion work on one
 * database, so a test can alter rows or drop a table underneath an Ingestion to reach states that
 * ingestion alone would not produce.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "controller/directory_watch.h"
#include "controller/ingestion.h"
#include "database/startup.h"
#include "metrics/metrics.h"
#include "storage/load.h"
#include "summary/summarizer.h"
#include "testing/temp_dir.h"

namespace tarnwick::controller {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) {
  return fs::path(TARNWICK_SOURCE_DIR_DEFAULT) / "tests/summary/fixtures" / name;
}

// gtest builds a new fixture object for each test, so no rows or files carry over from one to the
// next. The agent's metrics do not belong to the fixture, which is why the test that reads them
// compares with values taken beforehand.
class IngestTest : public ::testing::Test {
 protected:
  // The folders come first: the database is opened inside "var", and "root/a" has to exist because
  // copying a file does not create its parent folder. A failed ASSERT here makes gtest skip the
  // test body, so no test runs with a null handle.
  void SetUp() override {
    fs::create_directories(dir_ / "var");
    fs::create_directories(dir_ / "root/a");
    auto opened = database::OpenIndexDatabase(ctx_, (dir_ / "var").string(), "");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    opened_ = *opened;
    auto db = database::OpenDBHandle(ctx_, opened_, 0, false);
    ASSERT_TRUE(db.ok());
    db_ = *db;
    storage::ObjectStoreSettings so;
    so.RecordingStorageProvider = "local";
    so.LocalStorageRoot = (dir_ / "root").string();
    auto store = storage::BuildRecordingStore(ctx_, so);
    ASSERT_TRUE(store.ok());
    store_ = *store;
  }

  // Ingestions made here share the fixture's database and store but are separate objects, so a
  // duplicate is recognised across them only through the database. Passing nullopt gives an agent
  // without a device of its own, and an empty device name in a request then has nothing to fall
  // back on.
  Ingestion make(std::optional<DeviceInfo> device = DeviceInfo{"robot-1", "dev-1"}) {
    IngestionSettings s;
    s.db = db_;
    s.store = store_;
    s.deviceInfo = device;
    return Ingestion(std::move(s));
  }
  // The path is relative to the storage root. The copy throws if the target already exists or its
  // folder does not, so a test that wants to replace a file must copy with overwrite_existing
  // itself.
  void place(const std::string& fixtureName, const std::string& path) {
    fs::copy_file(fixture(fixtureName), dir_ / "root" / path);
  }

  Context ctx_ = Context::background();
  // Declared before dir_, which is initialised from it. Members are destroyed in reverse order, so
  // the fixture lets go of its store and database handles before the temporary directory object
  // goes.
  tarnwick::testing::TempDir tmp_{"ingest"};
  fs::path dir_ = tmp_.path();
  std::shared_ptr<database::sql::Pool> opened_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<storage::ObjectStore> store_;
};

TEST_F(IngestTest, IndexesWithTopicsAndUpdatesMetrics) {
  place("zstd_chunks.mcap", "a/run.mcap");
  auto& m = metrics::agent();
  double indexedBefore = m.recordings_indexed.value();
  uint64_t readsBefore = m.recording_summary_read_ms.snapshot().count;
  Ingestion c = make();
  // The path starts with "./" and the device name is empty on purpose: the checks on the stored
  // row show what both become, "a/run.mcap" and "robot-1".
  Status r = c.IngestFromPath(ctx_, "", "./a/run.mcap", true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(m.recordings_indexed.value(), indexedBefore + 1);
  EXPECT_EQ(m.recording_summary_read_ms.snapshot().count, readsBefore + 1);

  auto rows = db_->GetRecordings(ctx_, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const database::Recording& rec = rows->front();
  EXPECT_EQ(rec.Path, "a/run.mcap") << "one ./ prefix is removed";
  EXPECT_EQ(rec.DeviceName, "robot-1") << "the agent's own device name by default";
  EXPECT_TRUE(rec.AutoImport);
  EXPECT_EQ(rec.Filesize, static_cast<int64_t>(fs::file_size(dir_ / "root/a/run.mcap")));
  auto topics = db_->GetTopicsForRecording(ctx_, rec.ContentID);
  ASSERT_TRUE(topics.ok());
  EXPECT_FALSE(topics->empty());
}

TEST_F(IngestTest, DuplicateIsAlreadyIndexedAndNotInternal) {
  place("bz2_chunks.bag", "run.bag");
  Ingestion c = make();
  // The first call names another device than the second, which falls back to "robot-1". The second
  // is refused all the same, so the device name does not make a file a different recording.
  ASSERT_TRUE(c.IngestFromPath(ctx_, "other-robot", "run.bag", false).ok());
  Status again = c.IngestFromPath(ctx_, "", "run.bag", false);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(isKind(again.error(), kRecordingAlreadyIndexed));
  EXPECT_EQ(again.error().message(), "recording run.bag is already indexed");
  EXPECT_FALSE(isKind(again.error(), kIndexFailure));
}

// A file is the same recording while its device, inode, size and modification time stay:
// registered again after a chmod (which moves its change time, and with it the content ID
// a new row would get) it is a duplicate, also when its row was indexed before the index
// kept identities. Bytes written since make it another recording.
TEST_F(IngestTest, AFileTouchedOnlyInItsMetadataIsStillADuplicate) {
  place("zstd_chunks.mcap", "run.mcap");
  Ingestion c = make();
  ASSERT_TRUE(c.IngestFromPath(ctx_, "", "run.mcap", false).ok());
  auto rows = db_->GetLiveRecordingsAt(ctx_, "", "run.mcap");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "root/run.mcap").c_str(), &st), 0);
  EXPECT_EQ(rows->front().FileInode, static_cast<int64_t>(st.st_ino)) << "the identity is stored";
  EXPECT_EQ(rows->front().FileDevice, static_cast<int64_t>(st.st_dev));
  fs::path file = dir_ / "root/run.mcap";
  // The order of the two cases matters. The update in the legacy case wipes the stored device,
  // inode and modification time for good, so the row that still has its identity must be tried
  // first.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "row indexed before identities were kept" : "row with its identity");
    if (legacy) {
      ASSERT_TRUE(opened_
                      ->ExecContext(ctx_,
                                    "update recordings set file_device = null, file_inode = null, "
                                    "mtime = null")
                      .ok());
    }
    // Without the pause the chmod could fall in the same clock tick as the previous change, leave
    // the change time as it was, and the case would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fs::permissions(file, legacy ? fs::perms(0640) : fs::perms(0664));
    Status again = c.IngestFromPath(ctx_, "", "run.mcap", false);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(isKind(again.error(), kRecordingAlreadyIndexed)) << again.error().message();
  }
  // Rewritten with the same bytes: a new modification time, so a new recording.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Path, size and bytes are the same as before, so neither a comparison by path and size nor one
  // by contents would let this through as new. The row of the earlier file stays, hence two rows
  // at the end.
  fs::copy_file(fixture("zstd_chunks.mcap"), file, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(c.IngestFromPath(ctx_, "", "run.mcap", false).ok());
  rows = db_->GetRecordings(ctx_, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 2u);
}

// No case has a device name, so each would fail on that alone. That the first two report something
// else fixes the order of the steps: locate the file, summarize it, and only then require a device
// name. Only run.mcap, which exists and is complete, gets as far as the last one.
TEST_F(IngestTest, FailuresInStepOrder) {
  place("in_progress.mcap", "writing.mcap");
  place("zstd_chunks.mcap", "run.mcap");
  Ingestion site = make(std::nullopt);
  struct Case {
    std::string path;
    std::string wantPrefix;
  } cases[] = {
      {"missing.mcap", "failed to locate missing.mcap: "},
      {"writing.mcap", "failed to summarize input writing.mcap: "},
      {"run.mcap", "deviceName is required"},
  };
  for (const auto& c : cases) {
    Status r = site.IngestFromPath(ctx_, "", c.path, false);
    ASSERT_FALSE(r.ok()) << c.path;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The rest of the message comes from lower layers and is not pinned down.
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u) << r.error().message();
    EXPECT_FALSE(isKind(r.error(), kIndexFailure));
  }
  // With a device name given, the unfinished file still fails. Its error keeps the summarizer's
  // kind beneath the "failed to summarize" text, so a caller can tell a file still being written
  // from a broken one.
  Status writing = site.IngestFromPath(ctx_, "robot-2", "writing.mcap", false);
  ASSERT_FALSE(writing.ok());
  EXPECT_TRUE(isKind(writing.error(), summary::kInvalidTrailingMagic));
  auto rows = db_->GetRecordings(ctx_, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty()) << "a failed ingestion leaves no trace";
}

TEST_F(IngestTest, OneFileIsOneRecordingHoweverItsPathIsSpelled) {
  place("zstd_chunks.mcap", "b.mcap");
  Ingestion c = make();
  // The first entry has to stay first, since the duplicates after it rely on its row. Spellings
  // that lead to the same file are reduced to "b.mcap", while a trailing slash is refused instead
  // of being trimmed. The bytes ff and fe occur in no valid UTF-8 text, so that name is refused as
  // well.
  struct Case {
    std::string path;
    const ErrorKind* want;  // nullptr: indexed
  } cases[] = {
      {"b.mcap", nullptr},
      {"a/../b.mcap", &kRecordingAlreadyIndexed},
      {"./b.mcap", &kRecordingAlreadyIndexed},
      {"a//../b.mcap", &kRecordingAlreadyIndexed},
      {"././b.mcap", &kRecordingAlreadyIndexed},
      {"b.mcap/", &kUnacceptablePath},
      {"a/", &kUnacceptablePath},
      {"bad\xff\xfe.mcap", &kUnacceptablePath},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.path);
    Status r = c.IngestFromPath(ctx_, "", cs.path, false);
    if (cs.want == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isKind(r.error(), *cs.want)) << r.error().message();
    EXPECT_FALSE(isKind(r.error(), kIndexFailure));
  }
  auto rows = db_->GetRecordings(ctx_, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Path, "b.mcap");
}

TEST_F(IngestTest, TheInboxFolderHoldsNoRecordings) {
  fs::create_directories(dir_ / "root/inbox/recordingId=r1");
  place("zstd_chunks.mcap", "inbox/recordingId=r1/run.mcap");
  // This name starts with the same letters as the folder but lies beside it. A plain comparison of
  // the first characters would wrongly refuse it, so the prefix has to match a whole path
  // component.
  place("zstd_chunks.mcap", "inboxes.mcap");
  IngestionSettings s;
  s.db = db_;
  s.store = store_;
  s.deviceInfo = DeviceInfo{"robot-1", "dev-1"};
  s.inboxPrefix = "inbox";
  auto c = std::make_shared<const Ingestion>(std::move(s));
  Status r = c->IngestFromPath(ctx_, "", "inbox/recordingId=r1/run.mcap", false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isKind(r.error(), kUnacceptablePath)) << r.error().message();
  // The folder is named in the Ingestion's settings, and a watch built on that Ingestion passes
  // over the same path. A file arriving there is therefore ignored by the watch and refused when
  // asked for directly.
  DirectoryWatch watch({db_, store_, c, "", ""});
  EXPECT_FALSE(watch.watchRecordingPath("inbox/recordingId=r1/run.mcap"));
  EXPECT_TRUE(c->IngestFromPath(ctx_, "", "inboxes.mcap", false).ok()) << "only the folder";
}

TEST_F(IngestTest, DatabaseFailureIsInternal) {
  place("zstd_chunks.mcap", "run.mcap");
  // The recording itself is readable, so locating and summarizing succeed and the failure can come
  // only from writing to the index. That is what separates kIndexFailure from the errors about the
  // file or the request.
  auto dropped = opened_->ExecContext(ctx_, "drop table recording_topics");
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  Status r = make().IngestFromPath(ctx_, "", "run.mcap", false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isKind(r.error(), kIndexFailure));
  EXPECT_EQ(r.error().message().rfind("failed to import recording: ", 0), 0u)
      << r.error().message();
}

// The indexing time is the agent's own, by the clock retention trusts: a forward jump of
// the wall clock does not move it.
TEST_F(IngestTest, StoresTheTrustedIndexingTime) {
  TimePoint wall = nowUTC();
  std::chrono::nanoseconds boot = std::chrono::hours(1);
  // The clock reads both sources through references, so a test moves time by assigning to wall and
  // boot. They are declared before the clock and therefore outlive it.
  auto clock = std::make_shared<TrustedClock>([&] { return wall; }, [&] { return boot; });
  IngestionSettings s;
  s.db = db_;
  s.store = store_;
  s.deviceInfo = DeviceInfo{"robot-1", "dev-1"};
  s.clock = clock;
  Ingestion c(std::move(s));
  TimePoint first = *clock->now();
  // The wall clock leaps 400 days while the boot clock advances 2 seconds. The row must then hold
  // the first reading plus 2 seconds; a time taken from the wall clock would be more than a year
  // off.
  wall += std::chrono::hours(24 * 400);
  boot += std::chrono::seconds(2);
  place("zstd_chunks.mcap", "run.mcap");
  Status st = c.IngestFromPath(ctx_, "", "run.mcap", false);
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto row = opened_->QueryRowxContext(ctx_, "select indexed_at from recordings");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ(std::get<std::string>((*row)->at(0).variant()),
            formatTimestamp(first + std::chrono::seconds(2)));
}

// Files registered together are read a few at once, yet each keeps its own outcome and the
// recordings are indexed in the order asked for (their rows numbered in that order).
TEST_F(IngestTest, IngestAllKeepsEachOutcomeAndTheOrderAskedFor) {
  std::vector<Ingestion::IngestRequest> requests;
  std::vector<std::string> want;  // "" for a success, else a piece of the error
  // The requests and the expected outcomes grow in step, index by index. Of 40 rounds, 4 name a
  // file that does not exist and 4 ask twice for theirs, which gives 44 requests: 36 successes, 4
  // duplicates and 4 missing files. Paths run from a/39.mcap down to a/0.mcap, so indexing in
  // sorted order would show.
  for (int i = 0; i < 40; ++i) {
    std::string path = "a/" + std::to_string(39 - i) + ".mcap";  // not in byte order
    if (i % 10 == 3) {
      want.push_back("failed to locate");  // never placed
    } else if (i % 10 == 7) {
      fs::copy_file(fixture("zstd_chunks.mcap"), dir_ / "root" / path);
      requests.push_back({"", path, false});  // asked twice: the second is a duplicate
      want.push_back("");
      want.push_back("is already indexed");
    } else {
      fs::copy_file(fixture("zstd_chunks.mcap"), dir_ / "root" / path);
      want.push_back("");
    }
    requests.push_back({"", path, false});
  }
  Ingestion c = make();
  std::vector<Status> out = c.IngestAll(ctx_, requests);
  // Fatal because the loop below uses one index for the outcomes, the expectations and the
  // requests.
  ASSERT_EQ(out.size(), requests.size());
  std::vector<std::string> indexed;
  for (size_t i = 0; i < out.size(); ++i) {
    if (want[i].empty()) {
      EXPECT_TRUE(out[i].ok()) << requests[i].path << ": " << out[i].error().message();
      if (indexed.empty() || indexed.back() != requests[i].path) {
        indexed.push_back(requests[i].path);
      }
    } else {
      ASSERT_FALSE(out[i].ok()) << requests[i].path;
      EXPECT_NE(out[i].error().message().find(want[i]), std::string::npos)
          << out[i].error().message();
    }
  }
  auto rows = db_->GetRecordings(ctx_, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> stored;
  for (const database::Recording& rec : *rows)
    stored.push_back(rec.Path);
  EXPECT_EQ(stored, indexed) << "rows in id order are the requests' order";
}

}  // namespace
}  // namespace tarnwick::controller
