// SlowQueryLogger: the wrapper through which the index database handle runs every statement
// outside a transaction. It times ExecContext, QueryContext, QueryRowxContext and
// SelectContext and writes an info line "slow query" for a statement
// that took longer than the configured minimum (0 switches logging off), optionally with
// its parameters. Also the parser that splits the database connection string.
// The wrapper holds no mutable state and is safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "database/sqlite.h"

namespace tarnwick::database {

// The access interface the index database handle works through: the query operations and
// transactions.
class ExtBeginnerxContext : public sql::Queryer, public sql::Beginner {
 protected:
  using sql::Queryer::Queryer;
};

struct SlowQueryLoggerConfig {
  std::chrono::nanoseconds MinStatementDuration{0};
  bool LogParameters = false;
};

// What the options of NewDB act on.
struct Config {
  SlowQueryLoggerConfig SlowQueryLoggingConfig;
};

class SlowQueryLogger : public ExtBeginnerxContext {
 public:
  SlowQueryLogger(std::shared_ptr<sql::Pool> db, const SlowQueryLoggerConfig& config);

  Result<std::unique_ptr<sql::Tx>> Beginx() override;

  // The opened database, for everything that is not timed.
  sql::Pool& opened() const { return *db_; }

  // Logs the statement when elapsed is above the minimum duration.
  void checkSlowStatement(const Context& ctx, std::chrono::nanoseconds elapsed,
                          std::string_view query, const sql::Args& args) const;

 protected:
  Result<sql::ExecResult> exec(const Context& ctx, std::string_view query,
                               const sql::Args& args) override;
  Result<sql::Rows> query(const Context& ctx, std::string_view query,
                          const sql::Args& args) override;
  void ran(const Context& ctx, std::string_view query, const sql::Args& args,
           std::chrono::nanoseconds elapsed) override;

 private:
  const std::shared_ptr<sql::Pool> db_;
  const std::chrono::nanoseconds minStatementDuration_;
  const bool logParameters_;
};

// The statement text on one line: runs of white space become one space, and leading and
// trailing white space is dropped.
std::string normalizeStatement(std::string_view query);

// Splits a connection string into the data source name to open (the text after
// "sqlite://") and the database file's path (after "file:" up to the first "?"; empty when
// there is no "file:").
std::pair<std::string, std::string> ParseSQLiteConnectionString(std::string_view connection);

}  // namespace tarnwick::database
