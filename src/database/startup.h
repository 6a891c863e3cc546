// Start-up of the index database: from the connection string to a migrated pool, then the
// database handle, then the statistics task. The functions return errors whose text is the
// whole fatal message, so start-up only writes them with Panicf("%s", ...).
// Called once from the main thread; StatsTask runs on a thread of its own until destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "database/database.h"
#include "database/sqlite.h"

namespace tarnwick::database {

// "sqlite://file:<vardir>/controller.db", or connectionString when it is not empty.
std::string databaseConnectionString(const std::string& vardir,
                                     const std::string& connectionString);

// Makes sure the database file exists: opens it for reading and creates it empty (0666 less
// the umask, parents not created) when it does not exist.
Status ensureDatabaseFile(const std::string& path);

// Start-up's opening of the index database: picks the connection string, checks its scheme,
// creates the file, opens the pool and migrates it. Logs "Database migrations up to date." on
// success.
Result<std::shared_ptr<sql::Pool>> OpenIndexDatabase(const Context& ctx, const std::string& vardir,
                                                     const std::string& connectionString);

// The handle start-up builds, with the slow-query settings of the options.
Result<std::shared_ptr<DB>> OpenDBHandle(const Context& ctx, std::shared_ptr<sql::Pool> opened,
                                         int64_t slowQueryLogMinDurationMillis,
                                         bool slowQueryLogParameters);

// The database statistics task: LogStats at once, then every interval unless reporting is
// disabled; a failure is the warning "failed to print database statistics: %s". The
// destructor stops the task and joins its thread.
class StatsTask {
 public:
  static constexpr std::chrono::nanoseconds kInterval = std::chrono::hours(1);

  StatsTask(Context ctx, std::shared_ptr<DB> db, bool disableReporting,
            std::chrono::nanoseconds interval = kInterval);
  StatsTask(const StatsTask&) = delete;
  StatsTask& operator=(const StatsTask&) = delete;

 private:
  void run(std::stop_token stop);
  void cycle();

  const Context ctx_;
  const std::shared_ptr<DB> db_;
  const bool disableReporting_;
  const std::chrono::nanoseconds interval_;
  std::jthread thread_;  // last member: started after, and stopped before, everything above
};

}  // namespace tarnwick::database
