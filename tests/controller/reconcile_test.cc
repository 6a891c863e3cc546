// Watch mode's callbacks, reconciliation and the watch function, over a real storage root,
// the local store and a real index database.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "controller/watch_fixture.h"
#include "testing/log_capture.h"

namespace tarnwick::controller {
namespace {

using tarnwick::testing::LogCapture;
using testing::WatchFixture;
namespace fs = std::filesystem;
using Live = std::vector<std::pair<std::string, bool>>;

using ReconcileTest = WatchFixture;

TEST_F(ReconcileTest, PathFilterAndNormalisation) {
  struct Case {
    std::string suffix;
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"active", root_.string() + "/run.mcap", "run.mcap"},
      {"active", root_.string() + "/sub/run.mcap", "sub/run.mcap"},
      {"active", "sub/run.mcap", "sub/run.mcap"},
      {"active", root_.string() + "/run.mcap.active", std::nullopt},
      {"active", "run.mcap.active", std::nullopt},
      {"active", "notes.json", std::nullopt},
      {"active", "run.mcap-localdisk-metadata.json", std::nullopt},
      // The local store's partial files, spelled as today and as before.
      {"active", root_.string() + "/sub/.run.mcap.abcdefghij.localdisk-partial", std::nullopt},
      {"active", ".run.mcap.abcdefghij-localdisk-partial.json", std::nullopt},
      {"active", "run.localdisk-partial", "run.localdisk-partial"},  // not hidden: no partial
      {"active", "inactive", std::nullopt},  // a plain suffix, not an extension
      {"active", root_.string(), root_.string()},
      {"active", "/elsewhere/run.mcap", "/elsewhere/run.mcap"},
      // An empty suffix switches the suffix filter off; ".json" stays ignored.
      {"", root_.string() + "/run.mcap.active", "run.mcap.active"},
      {"", "run.mcap", "run.mcap"},
      {"", "notes.json", std::nullopt},
      {".tmp", "run.mcap.tmp", std::nullopt},
  };
  for (const auto& c : cases) {
    auto dirWatch = makeWatch(c.suffix, "");
    EXPECT_EQ(dirWatch->watchRecordingPath(c.path), c.want) << c.suffix << " " << c.path;
  }
}

TEST_F(ReconcileTest, IngestionCallbackIndexesWithTheAutoImportFlag) {
  LogCapture logs;
  watch_->ingestCallback(ctx_, place("zstd_chunks.mcap", "run.mcap").string());
  watch_->ingestCallback(ctx_, place("bz2_chunks.bag", "sub/run.mcap").string());
  watch_->ingestCallback(ctx_, "run.mcap");  // relative, as reconciliation passes it
  EXPECT_EQ(live(), (Live{{"run.mcap", true}, {"sub/run.mcap", false}}));
  EXPECT_EQ(count("device_name = 'robot-1'"), 2);
}

// The watch and reconciliation both meet new files, and a new directory's scan and the
// event of a file moved into it both report that file: a file found indexed already, by
// itself or within one run, is indexed once and is no failure.
TEST_F(ReconcileTest, AFileMetTwiceIsIndexedOnceWithoutAFailure) {
  LogCapture logs;
  std::string run = place("zstd_chunks.mcap", "run.mcap").string();
  std::string sub = place("lz4_chunks.mcap", "sub/run.mcap").string();
  watch_->ingestCallback(ctx_, run);
  watch_->ingestCallback(ctx_, "run.mcap");
  watch_->ingestCallbacks(ctx_, {run, sub, sub});
  watch_->ingestCallbacks(ctx_, {run, sub});
  EXPECT_EQ(live(), (Live{{"run.mcap", true}, {"sub/run.mcap", false}}));
  EXPECT_EQ(logs.count("indexed recording"), 2u);
  for (const char* severity : {"ERROR", "WARN"})
    EXPECT_EQ(logs.messages(severity), std::vector<std::string>{}) << severity;
}

TEST_F(ReconcileTest, IngestionCallbackFailures) {
  LogCapture logs;
  place("in_progress.mcap", "partial.mcap");
  std::ofstream(root_ / "garbage.mcap") << "not a recording";
  place("zstd_chunks.mcap", "run.mcap.active");
  place("zstd_chunks.mcap", "notes.json");
  for (std::string p : {"partial.mcap", "garbage.mcap", "run.mcap.active", "notes.json"})
    watch_->ingestCallback(ctx_, (root_ / p).string());
  EXPECT_EQ(live(), Live{});
  auto incomplete =
      logs.withMessage("File is incomplete, waiting for valid trailing MCAP magic: partial.mcap");
  ASSERT_EQ(incomplete.size(), 1u);
  EXPECT_EQ(incomplete[0]["severity"], "INFO");
  auto failed =
      logs.startingWith("Failed to ingest garbage.mcap: failed to summarize input garbage.mcap: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["severity"], "ERROR");
  // Ignored paths leave no trace at all.
  EXPECT_EQ(logs.lines().size(), 2u);
}

TEST_F(ReconcileTest, DeletionCallbackMarksDeletedByOther) {
  place("zstd_chunks.mcap", "run.mcap");
  place("zstd_chunks.mcap", "keep.mcap");
  watch_->ingestCallback(ctx_, "run.mcap");
  watch_->ingestCallback(ctx_, "keep.mcap");
  LogCapture logs;
  fs::remove(root_ / "run.mcap");
  watch_->deletionCallback(ctx_, (root_ / "run.mcap").string());
  watch_->deletionCallback(ctx_, "never-indexed.mcap");
  watch_->deletionCallback(ctx_, "run.mcap.active");
  EXPECT_EQ(live(), (Live{{"keep.mcap", true}}));
  EXPECT_EQ(count("path = 'run.mcap' and deleted_by_other and deleted_at is not null"), 1);
  EXPECT_EQ(logs.count("Marked recording run.mcap for deletion"), 1u);
  // Marking nothing is not a failure.
  EXPECT_EQ(logs.count("Marked recording never-indexed.mcap for deletion"), 1u);
  EXPECT_EQ(logs.lines().size(), 2u);
  // The file of a recording deleted by someone else is not the agent's to touch.
  EXPECT_TRUE(fs::exists(root_ / "keep.mcap"));
}

TEST_F(ReconcileTest, DeletionCallbackFailureIsLogged) {
  LogCapture logs;
  database::testing::execOK(*pool_, "alter table recordings rename column path to p");
  watch_->deletionCallback(ctx_, "run.mcap");
  auto failed = logs.startingWith("Failed to delete recording run.mcap: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["severity"], "ERROR");
  EXPECT_EQ(logs.count("Marked recording run.mcap for deletion"), 0u);
}

TEST_F(ReconcileTest, ReconcileIngestsNewFilesAndMarksMissingOnes) {
  place("zstd_chunks.mcap", "gone.mcap");
  place("zstd_chunks.mcap", "stays.mcap");
  watch_->ingestCallback(ctx_, "gone.mcap");
  watch_->ingestCallback(ctx_, "stays.mcap");
  fs::remove(root_ / "gone.mcap");
  place("zstd_chunks.mcap", "new.mcap");
  place("lz4_chunks.bag", "deep/dir/new.bag");
  place("zstd_chunks.mcap", "writing.mcap.active");
  place("in_progress.mcap", "partial.mcap");
  std::ofstream(root_ / "notes.json") << "{}";
  std::ofstream(root_ / "new.mcap-localdisk-metadata.json") << "{}";
  fs::create_directories(root_ / "empty");

  LogCapture logs;
  Status st = watch_->Reconcile(ctx_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(live(), (Live{{"deep/dir/new.bag", false}, {"new.mcap", true}, {"stays.mcap", true}}));
  EXPECT_EQ(count("path = 'gone.mcap' and deleted_by_other"), 1);
  EXPECT_EQ(logs.count("File is incomplete, waiting for valid trailing MCAP magic: partial.mcap"),
            1u);

  // The incomplete file is indexed by a later pass once it is whole; nothing else changes.
  fs::copy_file(testing::fixturePath("zstd_chunks.mcap"), root_ / "partial.mcap",
                fs::copy_options::overwrite_existing);
  logs.clear();
  ASSERT_TRUE(watch_->Reconcile(ctx_).ok());
  EXPECT_EQ(live(), (Live{{"deep/dir/new.bag", false},
                          {"new.mcap", true},
                          {"partial.mcap", true},
                          {"stays.mcap", true}}));
  EXPECT_EQ(logs.count("indexed recording"), 1u);
  EXPECT_EQ(logs.startingWith("Failed").size(), 0u);
}

// Reconciliation compares the files with their recordings: one touched only in its metadata
// is left as it is; one rewritten in place (no event for the watch) is another recording, and
// the old one is marked deleted by someone else, its file (the new one) left alone.
TEST_F(ReconcileTest, AFileRewrittenInPlaceIsANewRecordingAndAChmodIsNot) {
  place("zstd_chunks.mcap", "touched.mcap");
  place("zstd_chunks.mcap", "rewritten.mcap");
  watch_->ingestCallback(ctx_, "touched.mcap");
  watch_->ingestCallback(ctx_, "rewritten.mcap");
  auto contentIDs = [&] {
    std::map<std::string, std::string> out;
    Status st = pool_->SelectContext(
        ctx_, "select path, content_id from recordings where deleted_at is null", {},
        [&](const database::sql::Row& row) -> Status {
          std::string path, id;
          TW_RETURN_IF_ERROR(database::sql::scanColumn(row, "path", path));
          TW_RETURN_IF_ERROR(database::sql::scanColumn(row, "content_id", id));
          out[path] = id;
          return OkStatus();
        });
    EXPECT_TRUE(st.ok());
    return out;
  };
  auto before = contentIDs();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::permissions(root_ / "touched.mcap", fs::perms(0600));
  {
    std::ofstream out(root_ / "rewritten.mcap", std::ios::binary | std::ios::trunc);
    std::ifstream in(testing::fixturePath("lz4_chunks.mcap"), std::ios::binary);
    out << in.rdbuf();
  }
  LogCapture logs;
  ASSERT_TRUE(watch_->Reconcile(ctx_).ok());
  auto after = contentIDs();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after["touched.mcap"], before["touched.mcap"]);
  EXPECT_NE(after["rewritten.mcap"], before["rewritten.mcap"]);
  EXPECT_EQ(count("content_id = '" + before["rewritten.mcap"] +
                  "' and deleted_at is not null and deleted_by_other"),
            1);
  EXPECT_EQ(logs.startingWith("Failed").size(), 0u);
  // A second pass finds everything as it is.
  ASSERT_TRUE(watch_->Reconcile(ctx_).ok());
  EXPECT_EQ(contentIDs(), after);
}

TEST_F(ReconcileTest, EmptyIgnoreSuffixIndexesEverythingButJson) {
  place("zstd_chunks.mcap", "run.mcap.active");
  std::ofstream(root_ / "notes.json") << "{}";
  auto dirWatch = makeWatch("", "");
  ASSERT_TRUE(dirWatch->Reconcile(ctx_).ok());
  EXPECT_EQ(live(), (Live{{"run.mcap.active", false}}));
}

TEST_F(ReconcileTest, StorageRootThatIsASymbolicLink) {
  place("zstd_chunks.mcap", "a.mcap");
  watch_->ingestCallback(ctx_, "a.mcap");
  fs::path link = dir_.path() / "link";
  fs::create_directory_symlink(root_, link);
  auto dirWatch = makeWatch("active", "*.mcap", link.string());
  place("zstd_chunks.mcap", "b.mcap");
  ASSERT_TRUE(dirWatch->Reconcile(ctx_).ok());
  EXPECT_EQ(live(), (Live{{"a.mcap", true}, {"b.mcap", true}}));
  EXPECT_EQ(count("deleted_at is not null"), 0);
}

TEST_F(ReconcileTest, ReconcileReportsAWalkFailure) {
  auto dirWatch = makeWatch("active", "", (dir_.path() / "missing").string());
  Status st = dirWatch->Reconcile(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to walk directory: lstat " +
                                      (dir_.path() / "missing").string() +
                                      ": no such file or directory");
}

// The watch function end to end: events become ingestions and deletion marks, and the
// function returns once its context is cancelled.
TEST_F(ReconcileTest, WatchFunctionIngestsAndMarksUntilCancelled) {
  auto watch = watch_->BuildWatch();
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  LogCapture logs;
  auto [ctx, cancel] = ctx_.withCancel();
  std::thread task([&, fn = *watch, c = ctx] { fn(c); });

  // Written under the ignored suffix, then moved into place: indexed once, from the move.
  place("zstd_chunks.mcap", "run.mcap.active");
  fs::rename(root_ / "run.mcap.active", root_ / "run.mcap");
  ASSERT_TRUE(logs.waitFor("indexed recording"));
  // A directory made after start-up (the file is moved in complete: a file copied in
  // place may be read before it is whole), and a tree moved in.
  fs::path staging = dir_.path() / "staging";
  fs::create_directories(staging / "t/u");
  fs::create_directories(root_ / "later/sub");
  fs::copy_file(testing::fixturePath("zstd_chunks.mcap"), staging / "run.mcap");
  fs::rename(staging / "run.mcap", root_ / "later/sub/run.mcap");
  fs::copy_file(testing::fixturePath("lz4_chunks.mcap"), staging / "t/u/moved.mcap");
  fs::rename(staging / "t", root_ / "t");
  ASSERT_TRUE(logs.waitFor("indexed recording", 3));
  fs::remove(root_ / "run.mcap");
  ASSERT_TRUE(logs.waitFor("Marked recording run.mcap for deletion"));

  EXPECT_EQ(live(), (Live{{"later/sub/run.mcap", false}, {"t/u/moved.mcap", false}}));
  EXPECT_EQ(count("path = 'run.mcap' and deleted_by_other"), 1);
  EXPECT_EQ(count("path like '%active'"), 0);

  cancel();
  task.join();
}

TEST_F(ReconcileTest, BuildWatchFailsOnAMissingRoot) {
  auto dirWatch = makeWatch("active", "", (dir_.path() / "missing").string());
  auto watch = dirWatch->BuildWatch();
  ASSERT_FALSE(watch.ok());
  EXPECT_EQ(watch.error().message(), "inotify_add_watch " + (dir_.path() / "missing").string() +
                                         ": no such file or directory");
}

}  // namespace
}  // namespace tarnwick::controller
