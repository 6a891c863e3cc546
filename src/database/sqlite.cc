#include "database/sqlite.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "database/backed_shm.h"
#include "util/format.h"
#include "util/memory.h"

namespace tarnwick::database::sql {

namespace {

// Connections kept open for reuse. A caller that finds them all in use waits for one to be
// given back (a statement holds one for microseconds) rather than open another: a new
// connection reads the whole schema first, and under many concurrent callers opening and
// closing them cost far more than the statements they ran. One that waited kConnectionWait
// in vain (connections held by long cursors, or by callers that take a second one) opens
// an extra connection; when one is given back with all kept, the youngest is closed (those
// opened first, at start-up, stay).
constexpr std::chrono::milliseconds kConnectionWait{50};
// Virtual machine steps between two looks at the statement's context.
constexpr int kProgressSteps = 1000;

// Returned by statements, Commit and Rollback once the transaction has ended, or when the Tx holds
// no connection.
const Error kTxDone("sql: transaction has already been committed or rolled back");

// The message and extended code come from the connection's most recent call, so this must run
// before anything else uses the handle. The primary code is the low byte: 2067 & 0xff is 19, the
// general constraint failure. Without a handle, rc itself supplies both the text and the code.
Error engineError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return Error(msg).withDetail(SQLiteError{rc & 0xff, ext});
}

// The error of a failed step: the context's own error when it interrupted the statement.
Error stepError(const Context& ctx, sqlite3* db, int rc) {
  // An interrupt counts as a cancellation only if the context is done; otherwise the engine's own
  // error is reported.
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.done()) {
    if (auto e = ctx.err()) return *e;
  }
  return engineError(db, rc);
}

// A nonzero return makes the engine abort the running step with SQLITE_INTERRUPT. Outside a step
// ctx is null, so COMMIT, ROLLBACK and the texts run through execOnHandle are not interrupted by a
// context.
int onProgress(void* arg) {
  const Context* ctx = static_cast<Conn*>(arg)->ctx;
  return ctx != nullptr && ctx->done() ? 1 : 0;
}

// Settings of the engine as a whole, made once before it first runs. Its count of the
// memory it holds takes one lock of the whole process at every allocation and release,
// which every connection's thread then waits for; nothing here reads that count.
void configureEngine() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Result<std::unique_ptr<Conn>> openConn(const std::string& dsn) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  configureEngine();  // before anything starts the engine
  installBackedSharedMemory();
  int rc = sqlite3_open_v2(dsn.c_str(), &raw, flags, nullptr);
  auto conn = std::make_unique<Conn>(raw);
  if (rc != SQLITE_OK) return Fail(engineError(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMillis);
  sqlite3_progress_handler(raw, kProgressSteps, onProgress, conn.get());
  return conn;
}

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Parameters must be anonymous or numbered in order: "?", "?N" or "$N" with N their index.
Status checkPositional(sqlite3_stmt* stmt) {
  // The count is the highest parameter index, so "?1" used twice counts once.
  int n = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    // Anonymous parameters have no name, and neither does an index skipped by a numbered one.
    if (name == nullptr) continue;
    bool numbered = (name[0] == '?' || name[0] == '$') && name[1] != '\0';
    int index = 0;
    if (numbered) {
      const char* end = name + std::strlen(name);
      auto [ptr, ec] = std::from_chars(name + 1, end, index);
      // The number must fill the rest of the name, so "$1a" is rejected.
      numbered = ec == std::errc() && ptr == end;
    }
    // A "$N" name gets its index by order of appearance: in "$2, $1" the name "$2" has index 1 and
    // is refused, since its value would otherwise come from the wrong argument.
    if (!numbered || index != i) {
      return Fail(sprintf("sql: parameter %s is not positional", name));
    }
  }
  return OkStatus();
}

// Text and blobs are bound as SQLITE_TRANSIENT, so the engine copies them. A cursor is stepped
// after the call that bound it has returned, when the caller's arguments may be gone. Booleans are
// stored as 1 or 0 and therefore read back as integers.
Status bindValue(sqlite3* db, sqlite3_stmt* stmt, int i, const Value& value) {
  int rc = std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(stmt, i);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt, i, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, i, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return sqlite3_bind_int(stmt, i, x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sqlite3_bind_text64(stmt, i, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          // data() is never null, so an empty blob stays an empty blob rather than a null.
          return sqlite3_bind_blob64(stmt, i, x.bytes.data(), x.bytes.size(), SQLITE_TRANSIENT);
        }
      },
      value.variant());
  if (rc != SQLITE_OK) return Fail(engineError(db, rc));
  return OkStatus();
}

// Binds args[first, first + count) to the statement's parameters.
Status bindArgs(sqlite3* db, sqlite3_stmt* stmt, const Args& args, size_t first) {
  TW_RETURN_IF_ERROR(checkPositional(stmt));
  size_t n = static_cast<size_t>(sqlite3_bind_parameter_count(stmt));
  if (first + n > args.size()) {
    return Fail(sprintf("sql: expected %d arguments, got %d", first + n, args.size()));
  }
  for (size_t i = 0; i < n; ++i) {
    TW_RETURN_IF_ERROR(bindValue(db, stmt, static_cast<int>(i + 1), args[first + i]));
  }
  return OkStatus();
}

// The type is asked for first, because the column accessors may convert the value in place. The
// text or blob pointer is fetched before its byte count, so that the count matches the
// representation being copied. The copy is needed since the pointer is valid only until the next
// step or finalize.
Value columnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<long long>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
      // The engine returns a null pointer for a blob of zero length, which becomes an empty Blob
      // and not a null Value.
      return Value(Blob{p != nullptr ? std::string(p, n) : std::string()});
    }
    default:
      return Value();
  }
}

// Runs a statement with no result rows needed; its rows, if any, are discarded.
Status stepToEnd(const Context& ctx, Conn& conn, sqlite3_stmt* stmt) {
  for (;;) {
    conn.ctx = &ctx;
    int rc = sqlite3_step(stmt);
    conn.ctx = nullptr;
    if (rc == SQLITE_DONE) return OkStatus();
    if (rc != SQLITE_ROW) return Fail(stepError(ctx, conn.db, rc));
  }
}

Result<StmtPtr> prepareOne(Conn& conn, std::string_view query, std::string_view* rest,
                           unsigned flags = 0) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc =
      sqlite3_prepare_v3(conn.db, query.data(), static_cast<int>(query.size()), flags, &raw, &tail);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return Fail(engineError(conn.db, rc));
  *rest = query.substr(static_cast<size_t>(tail - query.data()));
  return stmt;
}

std::shared_ptr<const std::vector<std::string>> columnNames(sqlite3_stmt* stmt) {
  auto names = std::make_shared<std::vector<std::string>>();
  int n = sqlite3_column_count(stmt);
  names->reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    names->emplace_back(sqlite3_column_name(stmt, i));
  return names;
}

// One statement being run: borrowed from its connection's cache, and reset and handed back
// when done, or prepared for this run alone and finalized.
class Statement {
 public:
  Statement() = default;
  explicit Statement(StatementCache::Entry* cached) : cached_(cached) { cached_->inUse = true; }
  explicit Statement(StmtPtr own) : own_(std::move(own)) {}
  Statement(Statement&& o) noexcept
      : cached_(std::exchange(o.cached_, nullptr)), own_(std::move(o.own_)) {}
  Statement& operator=(Statement&& o) noexcept {
    if (this != &o) {
      release();
      cached_ = std::exchange(o.cached_, nullptr);
      own_ = std::move(o.own_);
    }
    return *this;
  }
  ~Statement() { release(); }

  sqlite3_stmt* get() const { return cached_ != nullptr ? cached_->stmt.get() : own_.get(); }
  explicit operator bool() const { return get() != nullptr; }
  // The result's column names (shared by every run of a cached statement).
  std::shared_ptr<const std::vector<std::string>> columns() const {
    return cached_ != nullptr ? cached_->columns : columnNames(own_.get());
  }
  // After a step: true, with the names read again, when the engine prepared a cached
  // statement anew since its names were read (the schema changed: "select *" may have other
  // columns now).
  bool columnsChanged() {
    if (cached_ == nullptr) return false;
    int now = sqlite3_stmt_status(cached_->stmt.get(), SQLITE_STMTSTATUS_REPREPARE, 0);
    if (now == cached_->prepared) return false;
    cached_->prepared = now;
    cached_->columns = columnNames(cached_->stmt.get());
    return true;
  }

 private:
  void release() {
    if (cached_ == nullptr) return;
    sqlite3_reset(cached_->stmt.get());  // ends its read of the database; its error was seen
    // The copies of the texts and blobs bound go too: kept until its next run, they would
    // pin heap pages among what a burst freed.
    sqlite3_clear_bindings(cached_->stmt.get());
    std::exchange(cached_, nullptr)->inUse = false;
  }

  StatementCache::Entry* cached_ = nullptr;
  StmtPtr own_;
};

// The statement of a text that holds exactly one, from the connection's cache when it is
// there and free, otherwise prepared and cached. Sets *single to false (and returns the
// first statement, uncached) when the text holds more than one; an empty statement is null.
Result<Statement> prepareCached(Conn& conn, std::string_view query, bool* single) {
  *single = true;
  StatementCache::Entry* hit = conn.statements.find(query);
  if (hit != nullptr && !hit->inUse) return Statement(hit);
  std::string_view rest;
  TW_ASSIGN_OR_RETURN(StmtPtr stmt, prepareOne(conn, query, &rest, SQLITE_PREPARE_PERSISTENT));
  if (!stmt) return Statement();
  if (!onlySpace(rest)) {
    *single = false;
    return Statement(std::move(stmt));
  }
  if (hit != nullptr) return Statement(std::move(stmt));  // the cached one is running
  StatementCache::Entry* added = conn.statements.add(query, stmt);
  return added != nullptr ? Statement(added) : Statement(std::move(stmt));
}

Status execSimple(Conn& conn, const char* text) {
  return execOnHandle(conn.db, text);
}

}  // namespace

Status execOnHandle(sqlite3* handle, const char* text) {
  int rc = sqlite3_exec(handle, text, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(engineError(handle, rc));
  return OkStatus();
}

bool isUniqueViolation(const Error& err) {
  return extendedCode(err) == kConstraintUnique;
}

int extendedCode(const Error& err) {
  const SQLiteError* d = findDetail<SQLiteError>(err);
  return d != nullptr ? d->extendedCode : 0;
}

// ---- rows and column conversions ----

const Value* Row::find(std::string_view column) const {
  // A default-constructed Row has no names, so every lookup misses.
  if (!names_) return nullptr;
  // With duplicate column names the leftmost wins. The returned pointer refers into this row and
  // must not outlive it.
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return &values_[i];
  }
  return nullptr;
}

namespace {

Result<int64_t> parseInt(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "-5" parses, while "12a", "+5" and the empty text fail. A
  // number beyond 64 bits is reported through the same error.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return Fail(sprintf("converting %q to an integer: invalid syntax", text));
  }
  return v;
}

Result<bool> parseBool(std::string_view text) {
  if (text == "t" || text == "true" || text == "1" || text == "TRUE") return true;
  if (text == "f" || text == "false" || text == "0" || text == "FALSE") return false;
  return Fail(sprintf("converting %q to a boolean: invalid syntax", text));
}

Status columnError(std::string_view column, const Error& err) {
  return Fail(errorf("converting column %s: %w", column, err));
}

}  // namespace

// Null reads as 0, a double loses its fraction (2.9 gives 2), and text or blob bytes must be a
// complete decimal number.
Result<int64_t> asInt64(const Value& v) {
  return std::visit(
      [](const auto& x) -> Result<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return int64_t{0};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          return static_cast<int64_t>(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return int64_t{x ? 1 : 0};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return parseInt(x);
        } else {
          return parseInt(x.bytes);
        }
      },
      v.variant());
}

Status scanColumn(const Row& row, std::string_view column, int64_t& out) {
  const Value* v = row.find(column);
  if (v == nullptr) return OkStatus();
  auto r = asInt64(*v);
  // On failure the function returns before the assignment, so out keeps its earlier value.
  if (!r.ok()) return columnError(column, r.error());
  out = *r;
  return OkStatus();
}

Status scanColumn(const Row& row, std::string_view column, std::string& out) {
  const Value* v = row.find(column);
  if (v == nullptr) return OkStatus();
  out = std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sprintf("%v", x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          return x.bytes;
        }
      },
      v->variant());
  return OkStatus();
}

Status scanColumn(const Row& row, std::string_view column, bool& out) {
  const Value* v = row.find(column);
  if (v == nullptr) return OkStatus();
  const auto& var = v->variant();
  // Text has its own branch because asInt64 would reject words such as "true". Other types go
  // through asInt64, where 0 and null give false and any other integer gives true.
  if (const auto* s = std::get_if<std::string>(&var)) {
    auto r = parseBool(*s);
    if (!r.ok()) return columnError(column, r.error());
    out = *r;
    return OkStatus();
  }
  auto r = asInt64(*v);
  if (!r.ok()) return columnError(column, r.error());
  out = *r != 0;
  return OkStatus();
}

Status scanColumn(const Row& row, std::string_view column, std::optional<std::string>& out) {
  const Value* v = row.find(column);
  if (v == nullptr) return OkStatus();
  // Null has to be caught before the plain conversion, which would turn it into an empty string
  // that looks like a stored one.
  if (v->isNull()) {
    out.reset();
    return OkStatus();
  }
  std::string s;
  TW_RETURN_IF_ERROR(scanColumn(row, column, s));
  out = std::move(s);
  return OkStatus();
}

Status scanColumn(const Row& row, std::string_view column, std::optional<int64_t>& out) {
  const Value* v = row.find(column);
  if (v == nullptr) return OkStatus();
  if (v->isNull()) {
    out.reset();
    return OkStatus();
  }
  int64_t n = 0;
  TW_RETURN_IF_ERROR(scanColumn(row, column, n));
  out = n;
  return OkStatus();
}

Status scanColumn(const Row& row, std::string_view column, std::optional<bool>& out) {
  const Value* v = row.find(column);
  if (v == nullptr) return OkStatus();
  if (v->isNull()) {
    out.reset();
    return OkStatus();
  }
  // Reading into a local keeps out unchanged when the conversion fails.
  bool b = false;
  TW_RETURN_IF_ERROR(scanColumn(row, column, b));
  out = b;
  return OkStatus();
}

// ---- the statement cache ----

StatementCache::Entry* StatementCache::find(std::string_view text) {
  auto it = byText_.find(text);
  if (it == byText_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return &*it->second;
}

StatementCache::Entry* StatementCache::add(std::string_view text, StmtPtr& stmt) {
  if (lru_.size() >= kCapacity) {
    auto victim = std::find_if(lru_.rbegin(), lru_.rend(), [](const Entry& e) { return !e.inUse; });
    if (victim == lru_.rend()) return nullptr;
    byText_.erase(victim->text);
    lru_.erase(std::next(victim).base());
  }
  auto columns = columnNames(stmt.get());
  int prepared = sqlite3_stmt_status(stmt.get(), SQLITE_STMTSTATUS_REPREPARE, 0);
  lru_.push_front(Entry{std::string(text), std::move(stmt), std::move(columns), prepared});
  byText_.emplace(lru_.front().text, lru_.begin());
  return &lru_.front();
}

void StatementCache::clear() {
  byText_.clear();
  lru_.clear();
}

// ---- leases ----

Lease::Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
Lease::Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) {}
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
  }
  return *this;
}
Lease::~Lease() {
  release();
}
void Lease::release() {
  if (conn_ && pool_ != nullptr) pool_->release(std::move(conn_));
  conn_.reset();
}

// ---- cursors ----

struct Rows::State {
  Lease lease;  // empty for a transaction's cursor; declared first so it is released last
  Conn* conn = nullptr;
  Statement stmt;
  Context ctx;
  std::shared_ptr<const std::vector<std::string>> names;
};

Rows::Rows() = default;
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

void Rows::close() {
  state_.reset();
}

Result<bool> Rows::next() {
  if (!state_) return false;
  State& st = *state_;
  st.conn->ctx = &st.ctx;
  int rc = sqlite3_step(st.stmt.get());
  st.conn->ctx = nullptr;
  if (rc == SQLITE_DONE) {
    close();
    return false;
  }
  if (rc != SQLITE_ROW) {
    Error err = stepError(st.ctx, st.conn->db, rc);
    close();
    return Fail(err);
  }
  if (st.stmt.columnsChanged()) st.names = st.stmt.columns();
  int n = sqlite3_column_count(st.stmt.get());
  std::vector<Value> values;
  values.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    values.push_back(columnValue(st.stmt.get(), i));
  row_ = Row(st.names, std::move(values));
  return true;
}

// ---- statements on one connection ----

Result<ExecResult> Executor::exec(const Context& ctx, Conn& conn, std::string_view query,
                                  const Args& args) {
  if (auto e = ctx.err()) return Fail(*e);
  bool single = true;
  TW_ASSIGN_OR_RETURN(Statement first, prepareCached(conn, query, &single));
  if (single) {
    if (first) {
      TW_RETURN_IF_ERROR(bindArgs(conn.db, first.get(), args, 0));
      size_t n = static_cast<size_t>(sqlite3_bind_parameter_count(first.get()));
      if (n != args.size()) {
        return Fail(sprintf("sql: expected %d arguments, got %d", n, args.size()));
      }
      TW_RETURN_IF_ERROR(stepToEnd(ctx, conn, first.get()));
    } else if (!args.empty()) {
      return Fail(sprintf("sql: expected %d arguments, got %d", 0, args.size()));
    }
    return ExecResult{sqlite3_changes64(conn.db), sqlite3_last_insert_rowid(conn.db)};
  }
  // Several statements in one text: each prepared, run and finalized in turn.
  first = Statement();
  size_t used = 0;
  std::string_view rest = query;
  while (!onlySpace(rest)) {
    std::string_view next;
    TW_ASSIGN_OR_RETURN(StmtPtr stmt, prepareOne(conn, rest, &next));
    rest = next;
    if (!stmt) continue;  // a lone semicolon or comment
    TW_RETURN_IF_ERROR(bindArgs(conn.db, stmt.get(), args, used));
    used += static_cast<size_t>(sqlite3_bind_parameter_count(stmt.get()));
    TW_RETURN_IF_ERROR(stepToEnd(ctx, conn, stmt.get()));
  }
  if (used != args.size()) {
    return Fail(sprintf("sql: expected %d arguments, got %d", used, args.size()));
  }
  return ExecResult{sqlite3_changes64(conn.db), sqlite3_last_insert_rowid(conn.db)};
}

Result<Rows> Executor::query(const Context& ctx, Conn& conn, Lease lease, std::string_view query,
                             const Args& args) {
  if (auto e = ctx.err()) return Fail(*e);
  bool single = true;
  TW_ASSIGN_OR_RETURN(Statement stmt, prepareCached(conn, query, &single));
  if (!stmt) return Fail("sql: empty query");
  if (!single) return Fail("sql: a query must be a single statement");
  TW_RETURN_IF_ERROR(bindArgs(conn.db, stmt.get(), args, 0));
  size_t n = static_cast<size_t>(sqlite3_bind_parameter_count(stmt.get()));
  if (n != args.size()) return Fail(sprintf("sql: expected %d arguments, got %d", n, args.size()));
  auto names = stmt.columns();
  Rows rows;
  rows.state_ = std::make_unique<Rows::State>(
      Rows::State{std::move(lease), &conn, std::move(stmt), ctx, std::move(names)});
  return rows;
}

// ---- the operations on top of the primitives ----

template <class F>
auto Queryer::observe(const Context& ctx, std::string_view query, const Args& args, F&& call) {
  if (!observed_) return call();
  auto start = std::chrono::steady_clock::now();
  auto result = call();
  ran(ctx, query, args, std::chrono::steady_clock::now() - start);
  return result;
}

void Queryer::ran(const Context&, std::string_view, const Args&, std::chrono::nanoseconds) {}

Result<ExecResult> Queryer::ExecContext(const Context& ctx, std::string_view query,
                                        const Args& args) {
  return observe(ctx, query, args, [&] { return exec(ctx, query, args); });
}

Result<Rows> Queryer::QueryContext(const Context& ctx, std::string_view query, const Args& args) {
  return observe(ctx, query, args, [&] { return this->query(ctx, query, args); });
}

Result<std::optional<Row>> Queryer::QueryRowxContext(const Context& ctx, std::string_view query,
                                                     const Args& args) {
  return observe(ctx, query, args, [&]() -> Result<std::optional<Row>> {
    TW_ASSIGN_OR_RETURN(Rows rows, this->query(ctx, query, args));
    TW_ASSIGN_OR_RETURN(bool has, rows.next());
    if (!has) return std::optional<Row>();
    return std::optional<Row>(rows.row());
  });
}

Result<std::vector<Row>> Queryer::SelectContext(const Context& ctx, std::string_view query,
                                                const Args& args) {
  return observe(ctx, query, args, [&]() -> Result<std::vector<Row>> {
    TW_ASSIGN_OR_RETURN(Rows rows, this->query(ctx, query, args));
    std::vector<Row> out;
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool has, rows.next());
      if (!has) return out;
      out.push_back(rows.row());
    }
  });
}

Status Queryer::SelectContext(const Context& ctx, std::string_view query, const Args& args,
                              const RowFunc& fn) {
  return observe(ctx, query, args, [&]() -> Status {
    TW_ASSIGN_OR_RETURN(Rows rows, this->query(ctx, query, args));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool has, rows.next());
      if (!has) return OkStatus();
      TW_RETURN_IF_ERROR(fn(rows.row()));
    }
  });
}

// ---- transactions ----

Tx::~Tx() {
  // The qualified call names the function that runs, as overrides in a derived class are out of
  // reach during destruction. The result has nowhere to go and is dropped.
  if (!done_ && lease_.get() != nullptr) Tx::Rollback().ignore();
}

Result<ExecResult> Tx::exec(const Context& ctx, std::string_view query, const Args& args) {
  if (done_ || lease_.get() == nullptr) return Fail(kTxDone);
  return Executor::exec(ctx, *lease_.get(), query, args);
}

Result<Rows> Tx::query(const Context& ctx, std::string_view query, const Args& args) {
  if (done_ || lease_.get() == nullptr) return Fail(kTxDone);
  return Executor::query(ctx, *lease_.get(), Lease(), query, args);
}

Status Tx::Commit() {
  if (done_ || lease_.get() == nullptr) return Fail(kTxDone);
  // Set before the outcome is known: even a failed commit ends this Tx, and a second Commit or
  // Rollback gets kTxDone.
  done_ = true;
  Conn& conn = *lease_.get();
  Status st = execSimple(conn, "COMMIT");
  // A commit that failed (busy, for example) leaves the transaction open: end it so the
  // connection goes back to the pool clean.
  if (!st.ok() && sqlite3_get_autocommit(conn.db) == 0) execSimple(conn, "ROLLBACK").ignore();
  // The next writer may start now, though the connection itself returns to the pool when the Tx is
  // destroyed.
  turn_.release();
  return st;
}

Status Tx::Rollback() {
  if (done_ || lease_.get() == nullptr) return Fail(kTxDone);
  done_ = true;
  Conn& conn = *lease_.get();
  // Some engine errors roll the transaction back on their own. A ROLLBACK would then fail for lack
  // of a transaction, so autocommit mode is taken as success.
  Status st = sqlite3_get_autocommit(conn.db) != 0 ? OkStatus()  // the engine already ended it
                                                   : execSimple(conn, "ROLLBACK");
  turn_.release();
  return st;
}

// ---- writer turns ----

bool WriterQueue::enter(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  uint64_t ticket = nextTicket_++;
  queue_.push_back(ticket);
  // The predicate is tested once more at the deadline, so a turn that comes free at the last
  // moment is still taken. Requiring the front ticket keeps arrival order whichever thread wakes
  // first.
  bool mine = cv_.wait_for(lock, limit, [&] { return !held_ && queue_.front() == ticket; });
  if (!mine) {
    // A ticket left behind after a timeout would reach the front and block everyone behind it. It
    // may be anywhere in the queue, hence the search.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    lock.unlock();
    cv_.notify_all();  // the next writer may be at the front now
    return false;
  }
  queue_.pop_front();
  held_ = true;
  return true;
}

void WriterQueue::leave() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // All waiters are woken because the condition variable cannot pick the thread that holds the
  // front ticket.
  cv_.notify_all();
}

size_t WriterQueue::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

Status WithTransaction(Beginner& db, const std::function<Status(Tx&)>& fn) {
  auto tx = db.Beginx();
  if (!tx.ok()) return Fail(errorf("failed to initialize transaction: %w", tx.error()));
  Status st = fn(**tx);
  // fn must leave the ending to this function: if it commits and returns success, the Commit here
  // reports kTxDone.
  if (st.ok()) return (*tx)->Commit();
  Status rb = (*tx)->Rollback();
  if (!rb.ok()) {
    return Fail(errorf("rollback failed with %w - original error: %w", rb.error(), st.error()));
  }
  return st;
}

// ---- the pool ----

Result<std::shared_ptr<Pool>> Pool::Open(const std::string& dataSourceName) {
  std::shared_ptr<Pool> db(new Pool(dataSourceName));
  TW_ASSIGN_OR_RETURN(Lease first, db->acquire());
  db->shrinker_ = addCacheShrinker([pool = db.get()] { pool->shrink(); });
  return db;
}

Pool::~Pool() = default;

size_t Pool::idleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t Pool::openedConnections() const {
  std::lock_guard lock(mu_);
  return opened_;
}

size_t Pool::idleCacheBytes() const {
  std::lock_guard lock(mu_);
  size_t total = 0;
  for (const auto& conn : idle_) {
    int used = 0;
    int highwater = 0;
    sqlite3_db_status(conn->db, SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
    total += static_cast<size_t>(used);
  }
  return total;
}

void Pool::shrink() {
  std::vector<std::unique_ptr<Conn>> closing;
  std::lock_guard lock(mu_);
  std::sort(idle_.begin(), idle_.end(), [](const auto& a, const auto& b) {
    return a->serial > b->serial;  // the oldest last: handed out first
  });
  while (idle_.size() > kKeptAfterBurst) {
    closing.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
  for (const auto& conn : idle_)
    sqlite3_db_release_memory(conn->db);
  // closing goes, and closes its connections, once the lock is released.
}

Result<Lease> Pool::acquire() {
  std::unique_ptr<Conn> conn;
  std::vector<ConnectionHook> pending;
  size_t total = 0;
  uint64_t serial = 0;
  {
    std::unique_lock lock(mu_);
    if (idle_.empty() && open_ >= kKeptConnections) {
      ++waitingForIdle_;
      idleGiven_.wait_for(lock, kConnectionWait, [&] { return !idle_.empty(); });
      --waitingForIdle_;
    }
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;  // counted now, so that concurrent callers wait for it rather than open more
      serial = opened_++;
    }
    size_t from = conn ? conn->hooksApplied : 0;
    pending.assign(hooks_.begin() + static_cast<std::ptrdiff_t>(from), hooks_.end());
    total = hooks_.size();
  }
  if (!conn) {
    auto opened = openConn(dsn_);
    if (!opened.ok()) {
      forget();
      return Fail(opened.error());
    }
    conn = std::move(*opened);
    conn->serial = serial;
  }
  for (const ConnectionHook& hook : pending) {
    Status hooked = hook(conn->db);
    if (!hooked.ok()) {
      conn.reset();
      forget();
      return Fail(hooked.error());
    }
  }
  conn->hooksApplied = total;
  conn->changesAtAcquire = sqlite3_total_changes64(conn->db);
  return Lease(this, std::move(conn));
}

void Pool::release(std::unique_ptr<Conn> conn) {
  // A statement may have left a transaction open (a bare BEGIN): never hand that on.
  if (sqlite3_get_autocommit(conn->db) == 0) execSimple(*conn, "ROLLBACK").ignore();
  bool changed = sqlite3_total_changes64(conn->db) != conn->changesAtAcquire;
  bool waited = false;
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kKeptConnections) {
      idle_.push_back(std::move(conn));
      waited = waitingForIdle_ > 0;
    } else {
      --open_;
      auto youngest =
          std::max_element(idle_.begin(), idle_.end(),
                           [](const auto& a, const auto& b) { return a->serial < b->serial; });
      if ((*youngest)->serial > conn->serial) std::swap(*youngest, conn);
    }
  }
  if (waited) idleGiven_.notify_one();
  conn.reset();  // an extra connection closes outside the lock
  if (changed) changes_->notify();
}

void Pool::forget() {
  std::lock_guard lock(mu_);
  --open_;
}

Status Pool::AddConnectionHook(ConnectionHook hook) {
  std::lock_guard hookLock(hookMu_);
  TW_ASSIGN_OR_RETURN(Lease lease, acquire());
  TW_RETURN_IF_ERROR(hook(lease->db));
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
  lease->hooksApplied = hooks_.size();
  return OkStatus();
}

Result<std::unique_ptr<Tx>> Pool::Beginx() {
  // The turn first, then the connection: waiting writers hold no connection of the pool.
  if (!writers_.enter(std::chrono::milliseconds(kBusyTimeoutMillis))) {
    return Fail(
        Error(sqlite3_errstr(SQLITE_BUSY)).withDetail(SQLiteError{SQLITE_BUSY, SQLITE_BUSY}));
  }
  WriterTurn turn(&writers_);
  TW_ASSIGN_OR_RETURN(Lease lease, acquire());
  TW_RETURN_IF_ERROR(execSimple(*lease.get(), "BEGIN IMMEDIATE"));
  return std::make_unique<Tx>(std::move(lease), std::move(turn));
}

Result<ExecResult> Pool::exec(const Context& ctx, std::string_view query, const Args& args) {
  TW_ASSIGN_OR_RETURN(Lease lease, acquire());
  return Executor::exec(ctx, *lease.get(), query, args);
}

Result<Rows> Pool::query(const Context& ctx, std::string_view query, const Args& args) {
  TW_ASSIGN_OR_RETURN(Lease lease, acquire());
  Conn* conn = lease.get();
  return Executor::query(ctx, *conn, std::move(lease), query, args);
}

}  // namespace tarnwick::database::sql
