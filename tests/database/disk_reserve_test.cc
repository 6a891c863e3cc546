// The index's disk reserve and the full-disk behaviour of the engine's file layer: a full
// disk is an error the caller sees (never a SIGBUS on the write-ahead log's shared index),
// and the reserve given up makes room for the index again.
#include "database/disk_reserve.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "database/sqlite.h"
#include "testing/log_capture.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"
#include "util/format.h"

namespace tarnwick::database {
namespace {

using tarnwick::testing::LogCapture;
using tarnwick::testing::SmallDisk;
using tarnwick::testing::TempDir;

int64_t allocated(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

TEST(DiskReserveTest, IsTakenReleasedOnceAndTakenAgain) {
  TempDir dir;
  LogCapture logs;
  Context ctx = Context::background();
  DiskReserve reserve(dir.file("controller.db-reserve"), 256 << 10);
  EXPECT_FALSE(reserve.held());
  EXPECT_FALSE(reserve.release(ctx)) << "nothing to give up yet";
  reserve.replenish(ctx);
  EXPECT_TRUE(reserve.held());
  EXPECT_GE(allocated(reserve.path()), 256 << 10) << "blocks allocated, not a sparse file";
  reserve.replenish(ctx);  // held already: nothing changes
  EXPECT_TRUE(reserve.release(ctx));
  EXPECT_FALSE(reserve.held());
  EXPECT_FALSE(reserve.release(ctx));
  reserve.releaseIfLow(ctx);  // plenty of room here: nothing to do
  reserve.replenish(ctx);
  EXPECT_TRUE(reserve.held());
  reserve.releaseIfLow(ctx);
  EXPECT_TRUE(reserve.held());
}

TEST(DiskReserveTest, BelongsToTheDatabaseFileOfTheConnectionString) {
  auto reserve = DiskReserve::forConnection("sqlite://file:/var/lib/x/controller.db?_fk=1");
  ASSERT_TRUE(reserve);
  EXPECT_EQ(reserve->path(), "/var/lib/x/controller.db-reserve");
  EXPECT_EQ(DiskReserve::forConnection("sqlite://:memory:"), nullptr);
}

TEST(DiskReserveTest, TellsAFullDiskFromOtherFailures) {
  struct Case {
    int code, extended;
    bool full;
  } cases[] = {
      {SQLITE_FULL, SQLITE_FULL, true},
      {SQLITE_IOERR, SQLITE_IOERR_SHMSIZE, true},
      {SQLITE_IOERR, SQLITE_IOERR_SHMMAP, true},
      {SQLITE_IOERR, SQLITE_IOERR_WRITE, true},
      {SQLITE_IOERR, SQLITE_IOERR_READ, false},
      {SQLITE_BUSY, SQLITE_BUSY, false},
      {SQLITE_CONSTRAINT, sql::kConstraintUnique, false},
  };
  for (const Case& c : cases) {
    Error engine = Error("engine").withDetail(sql::SQLiteError{c.code, c.extended});
    EXPECT_EQ(isDiskFull(errorf("failed to mark: %w", engine)), c.full) << c.extended;
  }
  EXPECT_FALSE(isDiskFull(Error("no engine error")));
}

// A database in write-ahead-log mode, reopened on a disk with no byte free: the engine's
// own file layer would extend the shared index leaving holes (1 KiB blocks) and die of
// SIGBUS at the first store into one. Here the open fails as an error, and succeeds once
// the reserve is given up.
TEST(DiskReserveTest, AFullDiskFailsTheIndexCleanlyUntilTheReserveIsGivenUp) {
  TempDir dir;
  SmallDisk disk(dir.path(), 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skipReason();
  LogCapture logs;
  Context ctx = Context::background();
  std::string path = (disk.root() / "controller.db").string();
  DiskReserve reserve(path + "-reserve");
  // Written by a process that is then killed: its log and shared index stay behind.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = sql::Pool::Open(path);
    bool ok = db.ok() && (*db)->ExecContext(ctx, "pragma journal_mode = wal").ok() &&
              (*db)->ExecContext(ctx, "create table t (x text)").ok() &&
              (*db)->ExecContext(ctx, "insert into t values ('a')").ok();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(std::filesystem::exists(path + "-shm"));
  reserve.replenish(ctx);
  ASSERT_TRUE(reserve.held());
  disk.fill();
  ASSERT_EQ(disk.freeBytes(), 0);

  auto query = [&]() -> Status {
    TW_ASSIGN_OR_RETURN(auto db, sql::Pool::Open(path));
    TW_ASSIGN_OR_RETURN(auto row, db->QueryRowxContext(ctx, "select count(*) from t"));
    if (!row) return Fail(Error("no row"));
    return OkStatus();
  };
  Status full = query();
  ASSERT_FALSE(full.ok()) << "no byte free for the shared index";
  EXPECT_TRUE(isDiskFull(full.error())) << full.error().message();

  reserve.releaseIfLow(ctx);
  EXPECT_FALSE(reserve.held());
  Status freed = query();
  EXPECT_TRUE(freed.ok()) << freed.error().message();
}

}  // namespace
}  // namespace tarnwick::database
