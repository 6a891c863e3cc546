/*
 * Wraps a connection pool so that the time each statement call takes is measured, and slow ones
 * are logged with their text on one line. The query methods pass a lambda to timed(), which reads
 * the clock before and after the call and gives the difference to checkSlowStatement(); the pool's
 * result is returned unchanged. Beginx() is forwarded without timing, so statements run on the
 * returned transaction bypass the logger. The two text helpers at the end use no logger state.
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

SlowQueryLogger::SlowQueryLogger(std::shared_ptr<sql::DB> db, const SlowQueryLoggerConfig& config)
    : db_(std::move(db)),
      minStatementDuration_(config.MinStatementDuration),
      logParameters_(config.LogParameters) {}

// The definition can live here because the forwarding methods below are what instantiate it. The
// result is not inspected, so a failed statement is checked for slowness too.
template <class F>
auto SlowQueryLogger::timed(const Context& ctx, std::string_view query, const sql::Args& args,
                            F&& call) const {
  // A steady clock keeps the difference right when the system time is adjusted during the call.
  auto start = std::chrono::steady_clock::now();
  auto result = call();
  checkSlowStatement(ctx, std::chrono::steady_clock::now() - start, query, args);
  return result;
}

Result<std::unique_ptr<sql::Tx>> SlowQueryLogger::Beginx() {
  return db_->Beginx();
}

Result<sql::ExecResult> SlowQueryLogger::ExecContext(const Context& ctx, std::string_view query,
                                                     const sql::Args& args) {
  return timed(ctx, query, args, [&] { return db_->ExecContext(ctx, query, args); });
}

Result<sql::Rows> SlowQueryLogger::QueryContext(const Context& ctx, std::string_view query,
                                                const sql::Args& args) {
  // The pool prepares and binds inside this call, while the caller's later next() calls do the
  // stepping, so the time spent reading rows is not part of the duration.
  return timed(ctx, query, args, [&] { return db_->QueryContext(ctx, query, args); });
}

Result<sql::Rows> SlowQueryLogger::QueryxContext(const Context& ctx, std::string_view query,
                                                 const sql::Args& args) {
  return timed(ctx, query, args, [&] { return db_->QueryxContext(ctx, query, args); });
}

Result<std::optional<sql::Row>> SlowQueryLogger::QueryRowxContext(const Context& ctx,
                                                                  std::string_view query,
                                                                  const sql::Args& args) {
  return timed(ctx, query, args, [&] { return db_->QueryRowxContext(ctx, query, args); });
}

Result<std::vector<sql::Row>> SlowQueryLogger::SelectContext(const Context& ctx,
                                                             std::string_view query,
                                                             const sql::Args& args) {
  return timed(ctx, query, args, [&] { return db_->SelectContext(ctx, query, args); });
}

Status SlowQueryLogger::SelectContext(const Context& ctx, std::string_view query,
                                      const sql::Args& args, const RowFunc& fn) {
  // fn runs inside the timed call, so its own work counts towards the duration.
  return timed(ctx, query, args, [&] { return db_->SelectContext(ctx, query, args, fn); });
}

void SlowQueryLogger::checkSlowStatement(const Context& ctx, std::chrono::nanoseconds elapsed,
                                         std::string_view query, const sql::Args& args) const {
  // A statement that takes exactly the minimum is not logged. Returning here also spares fast
  // statements the cost of normalizing their text.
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

// Copies word by word, so "SELECT  1\n FROM t " becomes "SELECT 1 FROM t". Quoted literals get no
// special treatment: white space inside them is collapsed as well.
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
    // No word was found, so only trailing white space was left; stopping here avoids a dangling
    // space.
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
  // The prefix has 9 characters, so a size above 8 is just enough to hold it.
  if (connection.size() > 8 && connection.substr(0, kPrefix.size()) == kPrefix) {
    dsn = std::string(connection.substr(kPrefix.size()));
  }
  auto groups = MatchGroups(kFilePattern, dsn);
  auto it = groups.find("File");
  return {dsn, it != groups.end() ? it->second : std::string()};
}

}  // namespace tarnwick::database
