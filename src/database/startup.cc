/*
 * Brings the SQLite database up in stages, each returning on its first failure with the cause
 * wrapped, so a pool is handed out only after its file exists and its migrations succeeded. That
 * pool is then passed in to build the handle, and the handle is shared with a background thread
 * that logs statistics. The thread sleeps on a stop-aware wait, so a stop request ends the pause
 * between cycles but not a cycle already running.
 */
#include "database/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "database/migrate.h"
#include "database/slow_query_logger.h"
#include "logging/log.h"
#include "util/file_descriptor.h"
#include "util/format.h"
#include "util/os_error.h"

namespace tarnwick::database {

std::string databaseConnectionString(const std::string& vardir,
                                     const std::string& connectionString) {
  if (!connectionString.empty()) return connectionString;
  return sprintf("sqlite://file:%s/controller.db", vardir);
}

Status ensureDatabaseFile(const std::string& path) {
  // The read-only probe comes first because the creating open below truncates: an existing
  // database must return here untouched.
  if (FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); fd.valid()) {
    return OkStatus();
  }
  // Only a missing file leads to creation; any other failure, such as denied permission, is
  // reported as it is.
  if (errno != ENOENT) return Fail(osError("open", path, errno));
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return Fail(osError("open", path, errno));
  return OkStatus();
}

Result<std::shared_ptr<sql::Pool>> OpenIndexDatabase(const Context& ctx, const std::string& vardir,
                                                     const std::string& connectionString) {
  std::string connection = databaseConnectionString(vardir, connectionString);
  if (connection.rfind("sqlite://", 0) != 0) {
    return Fail(sprintf("unsupported connection string: %s", connection));
  }
  auto [dsn, path] = ParseSQLiteConnectionString(connection);
  // An empty path means there is no file to create, and the pool is opened on the dsn alone.
  if (!path.empty()) {
    Status st = ensureDatabaseFile(path);
    if (!st.ok()) {
      return Fail(errorf("failed to create database file at %s: %w", path, st.error()));
    }
  }
  auto opened = sql::Pool::Open(dsn);
  if (!opened.ok()) return Fail(errorf("failed to open database connection: %w", opened.error()));
  Status migrated = Migrate(ctx, **opened);
  if (!migrated.ok()) return Fail(errorf("Failed to migrate database: %w", migrated.error()));
  logging::Infof(ctx, "Database migrations up to date.");
  return opened;
}

Result<std::shared_ptr<DB>> OpenDBHandle(const Context& ctx, std::shared_ptr<sql::Pool> opened,
                                         int64_t slowQueryLogMinDurationMillis,
                                         bool slowQueryLogParameters) {
  auto db = NewDB(ctx, std::move(opened),
                  {WithSlowQueryLogging(std::chrono::milliseconds(slowQueryLogMinDurationMillis)),
                   WithSlowQueryParameterLogging(slowQueryLogParameters)});
  if (!db.ok()) return Fail(errorf("Failed to instantiate database handle: %w", db.error()));
  return db;
}

StatsTask::StatsTask(Context ctx, std::shared_ptr<DB> db, bool disableReporting,
                     std::chrono::nanoseconds interval)
    : ctx_(std::move(ctx)),
      db_(std::move(db)),
      disableReporting_(disableReporting),
      interval_(interval),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

void StatsTask::cycle() {
  Status st = db_->LogStats(ctx_);
  if (!st.ok()) logging::Warnf(ctx_, "failed to print database statistics: %s", st.error());
}

// The first cycle runs even when reporting is disabled. A zero or negative interval ends the task
// after it, which also keeps the division below from dividing by zero.
void StatsTask::run(std::stop_token stop) {
  cycle();
  if (disableReporting_ || interval_.count() <= 0) return;
  // A ticker counted from the end of the first cycle: a firing that falls due during a long
  // cycle runs right after it; further missed firings are dropped.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point origin = Clock::now();
  int64_t consumed = 0;
  std::mutex mu;
  std::condition_variable_any wake;  // only ever woken by the stop request
  for (;;) {
    Clock::time_point due = origin + interval_ * (consumed + 1);
    {
      std::unique_lock lock(mu);
      // The predicate is never true, so a spurious wake goes back to waiting; only the due time or
      // a stop request ends it.
      wake.wait_until(lock, stop, due, [] { return false; });
    }
    if (stop.stop_requested()) return;
    int64_t tick = consumed + 1;
    cycle();
    int64_t passed = (Clock::now() - origin) / interval_;
    // With a one-hour interval, a first tick whose cycle ends at 4.5 h gives passed = 4 and
    // consumed = max(1, 3) = 3. The next due time, 4 h, is already past and fires at once, while
    // ticks 2 and 3 are dropped. After a short cycle max keeps tick, so no tick fires twice.
    consumed = std::max(tick, passed - 1);
  }
}

}  // namespace tarnwick::database
