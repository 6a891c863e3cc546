/*
 * Checks how the index database is located, opened and migrated at start-up, and how the
 * statistics task logs against it. The start-up tests mostly go through OpenIndexDatabase, then
 * compare the exact error text or query the pool it returns. The statistics tests build their
 * handle with the test helpers and judge the task by its log lines alone, so the LogCapture has to
 * exist before the task starts. Tests that touch files use their own TempDir and share no
 * database.
 */
#include "database/startup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "db_test_util.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnwick::database {
namespace {

using tarnwick::testing::LogCapture;
using tarnwick::testing::TempDir;

TEST(StartupTest, ConnectionString) {
  // The folder is joined with a plain "/", so an empty one gives a path at the file system root
  // and a relative one stays relative. A non-empty connection string wins over the folder.
  EXPECT_EQ(databaseConnectionString("", ""), "sqlite://file:/controller.db");
  EXPECT_EQ(databaseConnectionString("var/lib", ""), "sqlite://file:var/lib/controller.db");
  EXPECT_EQ(databaseConnectionString("/var", "sqlite:///x.db"), "sqlite:///x.db");
}

TEST(StartupTest, FatalMessages) {
  TempDir dir;
  Context ctx = Context::background();
  auto msg = [&](const std::string& vardir, const std::string& conn) {
    auto r = OpenIndexDatabase(ctx, vardir, conn);
    // An unexpected success becomes "ok", so it shows up as a readable mismatch.
    return r.ok() ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(msg(dir.path().string(), "postgres://db/x"),
            "unsupported connection string: postgres://db/x");
  std::string missing = (dir.path() / "no-such-dir").string();
  EXPECT_EQ(msg(missing, ""), "failed to create database file at " + missing +
                                  "/controller.db: open " + missing +
                                  "/controller.db: no such file or directory");
  std::string notDB = dir.file("not.db");
  // The temporary stream is closed at the end of the statement, so all 4096 bytes are on file
  // before the open. SQLite reads the header only on first access, which is why the error comes
  // from the migration's transaction and not from opening.
  std::ofstream(notDB) << std::string(4096, 'x');
  EXPECT_EQ(msg("", "sqlite://file:" + notDB),
            "Failed to migrate database: failed to initialize transaction: file is not a database");
  std::string readOnly = dir.file("ro.db");
  // An empty file is a valid empty SQLite database, so the transaction starts and the first write
  // is what fails.
  std::ofstream(readOnly).flush();
  EXPECT_EQ(msg("", "sqlite://file:" + readOnly + "?mode=ro"),
            "Failed to migrate database: failed to create migrations table: attempt to write a "
            "readonly database");
  // The same missing folder as above, but without "file:" no file is created beforehand, so the
  // engine's own error appears.
  EXPECT_EQ(msg("", "sqlite://" + missing + "/x.db"),
            "failed to open database connection: unable to open database file");
}

TEST(StartupTest, CreatesAndMigratesTheFile) {
  TempDir dir;
  LogCapture logs;
  auto pool = OpenIndexDatabase(Context::background(), dir.path().string(), "");
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.file("controller.db")));
  // The highest migration version; adding a later migration changes this figure.
  EXPECT_EQ(testing::queryInt(**pool, "select max(version) from schema_migrations"), 20);
  ASSERT_EQ(logs.withMessage("Database migrations up to date.").size(), 1u);
  EXPECT_EQ(logs.lines().back()["message"], "Database migrations up to date.");

  // Without "file:" nothing is pre-created; the engine opens the name as it is.
  std::string plain = dir.file("plain.db");
  auto other = OpenIndexDatabase(Context::background(), "", "sqlite://" + plain);
  ASSERT_TRUE(other.ok()) << other.error().message();

  auto handle = OpenDBHandle(Context::background(), *pool, 250, true);
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(testing::queryInt((*handle)->access(), "pragma foreign_keys"), 1);
}

TEST(StartupTest, ExistingFileIsKept) {
  TempDir dir;
  {
    auto pool = OpenIndexDatabase(Context::background(), dir.path().string(), "");
    ASSERT_TRUE(pool.ok());
    testing::execOK(**pool,
                    "insert into recording_reports (time, last_reported_recording_id, "
                    "submission_count) values ('t', 5, 1)");
  }
  auto again = OpenIndexDatabase(Context::background(), dir.path().string(), "");
  ASSERT_TRUE(again.ok());
  // The first pool went out of scope before this open, and a recreated file would count 0.
  EXPECT_EQ(testing::queryInt(**again, "select count(*) from recording_reports"), 1);
}

// Another connection holds the write lock for longer than the lock wait (5 s).
TEST(StartupTest, LockedDatabaseFailsAfterTheLockWait) {
  TempDir dir;
  std::string path = dir.file("controller.db");
  auto holder = testing::openPool(path);
  auto tx = holder->Beginx();
  ASSERT_TRUE(tx.ok());
  // The write makes the open transaction hold SQLite's write lock until the rollback below.
  ASSERT_TRUE((*tx)->ExecContext(Context::background(), "create table held (x)").ok());
  auto r = OpenIndexDatabase(Context::background(), "", "sqlite://file:" + path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Failed to migrate database: failed to initialize transaction: database is locked");
  ASSERT_TRUE((*tx)->Rollback().ok());
  auto after = OpenIndexDatabase(Context::background(), "", "sqlite://file:" + path);
  EXPECT_TRUE(after.ok());
}

TEST(StatsTaskTest, RunsOnceWhenReportingIsDisabled) {
  TempDir dir;
  auto db = testing::openHandle(testing::openMigrated(dir.file("controller.db")));
  LogCapture logs;
  {
    StatsTask task(Context::background(), db, /*disableReporting=*/true,
                   std::chrono::milliseconds(1));
    ASSERT_TRUE(logs.waitFor("database statistics", 1));
  }
  // Counted after the task is destroyed, so no later line can be missed; at a 1 ms interval a
  // repeating task would soon add more.
  EXPECT_EQ(logs.withMessage("database statistics").size(), 1u);
}

TEST(StatsTaskTest, RepeatsEveryIntervalAndStopsWhenDestroyed) {
  TempDir dir;
  auto db = testing::openHandle(testing::openMigrated(dir.file("controller.db")));
  LogCapture logs;
  {
    StatsTask task(Context::background(), db, false, std::chrono::milliseconds(1));
    ASSERT_TRUE(logs.waitFor("database statistics", 3));
  }
  size_t seen = logs.withMessage("database statistics").size();
  EXPECT_GE(seen, 3u);
  // The default interval would leave a task waiting for an hour: destroying it must not.
  {
    StatsTask task(Context::background(), db, false);
    // The capture still holds the earlier lines, so the wait is for one more: with 5 seen, it
    // needs 6.
    ASSERT_TRUE(logs.waitFor("database statistics", seen + 1));
  }
}

TEST(StatsTaskTest, FailuresAreWarnings) {
  TempDir dir;
  // This pool is opened without migrating, so the recordings table does not exist.
  auto db = testing::openHandle(testing::openPool(dir.file("empty.db")));
  LogCapture logs;
  {
    StatsTask task(Context::background(), db, true);
    ASSERT_TRUE(logs.waitFor("failed to print database statistics: no such table: recordings", 1));
  }
  auto lines = logs.withMessage("failed to print database statistics: no such table: recordings");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["severity"], "WARN");
}

}  // namespace
}  // namespace tarnwick::database
