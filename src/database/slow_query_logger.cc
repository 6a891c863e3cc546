/*
 * Forwards statements to the opened pool and logs those that ran longer than a configured limit.
 * Forwarding and timing are separate paths: the elapsed time arrives through ran(), which hands it
 * on to be compared with the limit, and only a slow statement has its text and, if configured, its
 * parameters prepared for the log. Two free helpers put a statement on one line and split a
 * connection string into DSN and file path.
 */
#include "database/slow_query_logger.h"

#include <re2/re2.h>

#include "logging/log.h"
#include "util/hash.h"
#include "util/time_text.h"
#include "util/utils.h"

namespace tarnwick::database {
namespace {

// A parameter as the log line shows it: the bound value itself (bytes as base64, as the
// JSON encoding of a byte list reads).
logging::LogValue logValue(const sql::Value& v) {
  return std::visit(
      [](const auto& x) -> logging::LogValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Raw JSON keeps a null parameter distinct from the text "null".
          return logging::RawJSON{"null"};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return static_cast<long long>(x);
        } else if constexpr (std::is_same_v<T, sql::Blob>) {
          return base64Encode(x.bytes);
        } else {
          return x;
        }
      },
      v.variant());
}

}  // namespace

SlowQueryLogger::SlowQueryLogger(std::shared_ptr<sql::Pool> db, const SlowQueryLoggerConfig& config)
    : ExtBeginnerxContext(/*observed=*/true),
      db_(std::move(db)),
      minStatementDuration_(config.MinStatementDuration),
      logParameters_(config.LogParameters) {}

Result<std::unique_ptr<sql::Tx>> SlowQueryLogger::Beginx() {
  return db_->Beginx();
}

// The statements run on the opened database; their operations, built on these, are timed
// whole by ran().
Result<sql::ExecResult> SlowQueryLogger::exec(const Context& ctx, std::string_view query,
                                              const sql::Args& args) {
  return db_->ExecContext(ctx, query, args);
}

Result<sql::Rows> SlowQueryLogger::query(const Context& ctx, std::string_view query,
                                         const sql::Args& args) {
  return db_->QueryContext(ctx, query, args);
}

void SlowQueryLogger::ran(const Context& ctx, std::string_view query, const sql::Args& args,
                          std::chrono::nanoseconds elapsed) {
  checkSlowStatement(ctx, elapsed, query, args);
}

void SlowQueryLogger::checkSlowStatement(const Context& ctx, std::chrono::nanoseconds elapsed,
                                         std::string_view query, const sql::Args& args) const {
  // A limit of zero or less turns the logging off, and a statement that takes exactly the limit is
  // not logged.
  if (minStatementDuration_.count() <= 0 || elapsed <= minStatementDuration_) return;
  logging::Pairs pairs{{"duration", formatDuration(elapsed)}, {"query", normalizeStatement(query)}};
  if (logParameters_) {
    logging::LogList params;
    params.reserve(args.size());
    for (const sql::Value& v : args)
      params.push_back(logValue(v));
    pairs.emplace_back("parameters", std::move(params));
  }
  logging::Infow(ctx, "slow query", pairs);
}

// Each run of whitespace becomes one space, inside quoted literals too, so the result is for
// display and not for running.
std::string normalizeStatement(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < query.size()) {
    while (i < query.size() && space(query[i]))
      ++i;
    size_t start = i;
    while (i < query.size() && !space(query[i]))
      ++i;
    // Only trailing whitespace was left, so no space is added at the end.
    if (i == start) break;
    if (!out.empty()) out += ' ';
    out.append(query.substr(start, i - start));
  }
  return out;
}

std::pair<std::string, std::string> ParseSQLiteConnectionString(std::string_view connection) {
  static const re2::RE2 kFilePattern(R"(file:(?P<File>[^\?]*).*$)");
  constexpr std::string_view kPrefix = "sqlite://";
  std::string dsn(connection);
  if (connection.size() > 8 && connection.substr(0, kPrefix.size()) == kPrefix) {
    dsn = std::string(connection.substr(kPrefix.size()));
  }
  auto groups = MatchGroups(kFilePattern, dsn);
  auto it = groups.find("File");
  return {dsn, it != groups.end() ? it->second : std::string()};
}

}  // namespace tarnwick::database
