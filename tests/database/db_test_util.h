// Helpers shared by the database tests: migrated databases on temporary files, summaries
// to index and single-value queries.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/migrate.h"
#include "database/sqlite.h"
#include "summary/summary.h"

namespace tarnwick::database::testing {

namespace fs = std::filesystem;

inline std::shared_ptr<sql::Pool> openPool(const std::string& path) {
  auto db = sql::Pool::Open(path);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return *db;
}

// Runs all the index migrations on the opened file. A failed migration is recorded without ending
// the test, so the pool is returned either way.
inline std::shared_ptr<sql::Pool> openMigrated(const std::string& path) {
  auto pool = openPool(path);
  Status st = Migrate(Context::background(), *pool);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return pool;
}

// The pool comes from the caller, who can keep it for direct queries beside the handle.
inline std::shared_ptr<DB> openHandle(const std::shared_ptr<sql::Pool>& pool,
                                      const std::vector<Option>& options = {}) {
  auto db = NewDB(Context::background(), pool, options);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return *db;
}

// Topics made with the defaults differ only in their name.
inline summary::Topic topic(std::string name, std::string schema = "schema",
                            std::string schemaName = "pkg/Msg") {
  return summary::Topic{std::move(name), "cdr", "ros2msg", std::move(schemaName),
                        std::move(schema)};
}

inline summary::Summary summaryWith(std::vector<summary::Topic> topics) {
  summary::Summary s;
  s.MessageStartTime = 1709622489500000000ULL;  // 2024-03-05T07:08:09.5Z
  s.MessageEndTime = 1709622490000000000ULL;
  // Counted before the next line moves the topics out of the argument.
  s.ChannelCount = static_cast<uint32_t>(topics.size());
  s.Topics = std::move(topics);
  return s;
}

// The summary is held as a bare pointer, so it must outlive every use of the result. The default
// creation time is 07:08:09Z, half a second before the start that summaryWith sets.
inline RecordingInfo info(const std::string& path, const summary::Summary* s,
                          int64_t ctimeNanos = 1709622489000000000LL) {
  RecordingInfo i;
  i.Bucket = "recordings";
  i.Path = path;
  i.Ctime = UTCTimeFromUnixNanos(ctimeNanos);
  i.DeviceName = "robot-1";
  i.Filesize = 1234;
  i.Summary = s;
  return i;
}

// A single integer from a query, failing the test on error.
inline int64_t queryInt(sql::Queryer& db, const std::string& query, const sql::Args& args = {}) {
  auto row = db.QueryRowxContext(Context::background(), query, args);
  EXPECT_TRUE(row.ok()) << query << ": " << row.error().message();
  // A query without a row adds no failure of its own: the caller gets -1 and has to compare it.
  if (!row.ok() || !row->has_value()) return -1;
  auto v = sql::asInt64((*row)->at(0));
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : -1;
}

// ASSERT_TRUE returns from this helper alone, so the calling test goes on after a failed
// statement.
inline void execOK(sql::Queryer& db, const std::string& query, const sql::Args& args = {}) {
  auto r = db.ExecContext(Context::background(), query, args);
  ASSERT_TRUE(r.ok()) << query << ": " << r.error().message();
}

}  // namespace tarnwick::database::testing
