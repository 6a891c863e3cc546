/*
 * Checks how statements run through a slow query logger are timed against a threshold and turned
 * into log lines, along with two string helpers for connection strings and statement text. The
 * fixture opens a migrated database in a temporary directory and gives its connections a sleeping
 * SQL function, so a statement's duration can be chosen. Some tests pass invented durations
 * straight to the check and others run real statements. Each of these starts a log capture before
 * the statements whose lines it counts. The last test reaches the same logging through options on
 * a database handle.
 */
#include "database/slow_query_logger.h"

#include <gtest/gtest.h>

#include <thread>

#include "database/database.h"
#include "db_test_util.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnwick::database {
namespace {

using tarnwick::testing::LogCapture;
using tarnwick::testing::TempDir;

TEST(ParseSQLiteConnectionStringTest, Table) {
  struct Case {
    const char* in;
    const char* dsn;
    const char* path;
  } cases[] = {
      {"sqlite://file:/var/lib/agent/controller.db?cache=shared",
       "file:/var/lib/agent/controller.db?cache=shared", "/var/lib/agent/controller.db"},
      {"sqlite:///tmp/x.db", "/tmp/x.db", ""},
      {"file:a.db?x=1", "file:a.db?x=1", "a.db"},
      {"sqlite://file:", "file:", ""},
      {"sqlite://", "", ""},
      {"sqlite:/", "sqlite:/", ""},
      {"sqlite://file:controller.db", "file:controller.db", "controller.db"},
      {"sqlite://mode=x&file:in/the/middle?a=b?c", "mode=x&file:in/the/middle?a=b?c",
       "in/the/middle"},
  };
  for (const auto& c : cases) {
    auto [dsn, path] = ParseSQLiteConnectionString(c.in);
    EXPECT_EQ(dsn, c.dsn) << c.in;
    EXPECT_EQ(path, c.path) << c.in;
  }
}

// Each run of spaces, tabs and line breaks becomes one space and the ends are trimmed, so input of
// nothing but whitespace ends up empty.
TEST(NormalizeStatementTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"select 1", "select 1"},
      {"  \n\tselect   id,\n       key\r\n  from topics\n  ", "select id, key from topics"},
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalizeStatement(c.in), c.want) << c.in;
}

// Blocks the thread that steps the statement, so the delay falls where SQLite evaluates the
// expression. The result 1 gives the select a value to return.
void sleepMillis(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::this_thread::sleep_for(std::chrono::milliseconds(sqlite3_value_int(argv[0])));
  sqlite3_result_int(ctx, 1);
}

class SlowQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = testing::openMigrated(dir_.file("controller.db"));
    // sleep_ms(n): a statement that takes at least n milliseconds.
    ASSERT_TRUE(pool_
                    ->AddConnectionHook([](sqlite3* h) {
                      // SQLite keeps functions per connection, so the registration has to run on
                      // whichever pooled connection a test is given.
                      sqlite3_create_function(h, "sleep_ms", 1, SQLITE_UTF8, nullptr, sleepMillis,
                                              nullptr, nullptr);
                      return OkStatus();
                    })
                    .ok());
  }
  SlowQueryLogger logger(std::chrono::nanoseconds min, bool params) {
    return SlowQueryLogger(pool_, SlowQueryLoggerConfig{min, params});
  }
  // Declared before the pool so that it is destroyed after the fixture's reference to the pool is
  // released.
  TempDir dir_;
  std::shared_ptr<sql::Pool> pool_;
  Context ctx_ = Context::background();
};

TEST_F(SlowQueryTest, ThresholdIsStrict) {
  LogCapture logs;
  auto l = logger(std::chrono::milliseconds(100), false);
  // The durations are passed in rather than measured, which makes the boundary exact: 100 ms
  // against 100 ms logs nothing, 150 ms does.
  l.checkSlowStatement(ctx_, std::chrono::milliseconds(100), "select 1", {});
  EXPECT_TRUE(logs.lines().empty()) << "exactly the threshold is not slow";
  l.checkSlowStatement(ctx_, std::chrono::milliseconds(150), "select\n  1", {});
  auto lines = logs.withMessage("slow query");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["severity"], "INFO");
  EXPECT_EQ(lines[0]["duration"], "150ms");
  EXPECT_EQ(lines[0]["query"], "select 1");
  EXPECT_FALSE(lines[0].contains("parameters"));
}

TEST_F(SlowQueryTest, SlowStatementsAreLoggedThroughEveryTimedOperation) {
  LogCapture logs;
  auto l = logger(std::chrono::milliseconds(30), false);
  const char* slow = "select sleep_ms(60) as x";
  EXPECT_TRUE(l.ExecContext(ctx_, slow).ok());
  EXPECT_TRUE(l.QueryRowxContext(ctx_, slow).ok());
  EXPECT_TRUE(l.SelectContext(ctx_, slow).ok());
  EXPECT_TRUE(l.SelectContext(ctx_, slow, {}, [](const sql::Row&) { return OkStatus(); }).ok());
  // QueryContext times the call up to the cursor, before its rows are read.
  {
    // The 60 ms sleep happens in next(), after the timed call has returned, so this query adds no
    // line.
    auto rows = l.QueryContext(ctx_, slow);
    ASSERT_TRUE(rows.ok());
    auto has = rows->next();
    EXPECT_TRUE(has.ok() && *has);
  }
  EXPECT_TRUE(l.ExecContext(ctx_, "select 1").ok());
  auto lines = logs.withMessage("slow query");
  // One line each from ExecContext, QueryRowxContext and the two SelectContext forms; the cursor
  // query and the quick "select 1" stay under 30 ms.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["query"], slow);
    std::string d = line["duration"];
    EXPECT_TRUE(d.size() > 2 && d.substr(d.size() - 2) == "ms") << d;
  }
}

TEST_F(SlowQueryTest, ZeroThresholdNeverLogs) {
  LogCapture logs;
  auto l = logger(std::chrono::nanoseconds(0), true);
  EXPECT_TRUE(l.ExecContext(ctx_, "select sleep_ms(20)").ok());
  // Zero turns logging off rather than making everything slow: even an hour, far above 0, leaves
  // no line.
  l.checkSlowStatement(ctx_, std::chrono::hours(1), "select 1", {});
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(SlowQueryTest, FailingStatementsAreLoggedAndReturnedUnchanged) {
  LogCapture logs;
  // With a threshold of 1 ns, practically any statement that runs counts as slow, so no sleep is
  // needed.
  auto l = logger(std::chrono::nanoseconds(1), true);
  auto r = l.ExecContext(ctx_, "insert into nowhere values (?)", {1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no such table: nowhere");
  auto lines = logs.withMessage("slow query");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["parameters"], nlohmann::json::parse("[1]"));
}

TEST_F(SlowQueryTest, ParametersAreLoggedAsBound) {
  LogCapture logs;
  auto l = logger(std::chrono::nanoseconds(1), true);
  EXPECT_TRUE(l.SelectContext(ctx_, "select ?, ?, ?, ?, ?",
                              {"text", 7, true, sql::Value(), sql::Blob{"\x01\x02"}})
                  .ok());
  auto lines = logs.withMessage("slow query");
  ASSERT_EQ(lines.size(), 1u);
  // Values keep their JSON types, so true is not turned into 1. The blob appears as base64: bytes
  // 01 02 become "AQI=".
  EXPECT_EQ(lines[0]["parameters"], nlohmann::json::parse(R"(["text", 7, true, null, "AQI="])"));
}

TEST_F(SlowQueryTest, HandleOptionsAndUntimedTransactions) {
  auto db = testing::openHandle(pool_, {WithSlowQueryLogging(std::chrono::nanoseconds(1)),
                                        WithSlowQueryParameterLogging(true)});
  LogCapture logs;
  auto s = testing::summaryWith({testing::topic("/a")});
  // Indexing runs its statements on a transaction, which bypasses the timing, so even a 1 ns
  // threshold logs nothing.
  ASSERT_TRUE(db->IndexRecording(ctx_, testing::info("a.mcap", &s), false).ok());
  EXPECT_TRUE(logs.withMessage("slow query").empty()) << "statements on a transaction";

  std::string contentID = testing::info("a.mcap", &s).ContentID();
  ASSERT_TRUE(db->GetRecording(ctx_, contentID).ok());
  auto lines = logs.withMessage("slow query");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["parameters"], nlohmann::json::array({contentID}));
  EXPECT_EQ(lines[0]["query"],
            "select content_id, recording_id, bucket, deleted_by_other, path, filesize, ctime, "
            "data_start, data_end, device_name, auto_import, file_device, file_inode, mtime from "
            "recordings where content_id = $1 and deleted_at is null");

  // A second handle on the same pool finds the recording indexed above, so only the parameter
  // option differs.
  auto quiet = testing::openHandle(pool_, {WithSlowQueryLogging(std::chrono::nanoseconds(1)),
                                           WithSlowQueryParameterLogging(false)});
  LogCapture logs2;
  ASSERT_TRUE(quiet->GetRecording(ctx_, contentID).ok());
  auto lines2 = logs2.withMessage("slow query");
  ASSERT_EQ(lines2.size(), 1u);
  EXPECT_FALSE(lines2[0].contains("parameters"));
}

}  // namespace
}  // namespace tarnwick::database
