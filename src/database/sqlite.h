// A thin access layer over the SQLite C API: a pool of connections to one database, safe
// for concurrent use; statements with positional bound parameters only ("?", "?N" or "$N",
// numbered in order); transactions bound to one connection; rows that are read into
// records by column name. Every connection waits up to 5000 ms for a lock held by another
// connection before a statement fails as busy. Engine errors carry the engine's message and
// an SQLiteError detail with the primary and extended result codes.
//
// Pool is safe for concurrent use. A Tx, and the Rows it returns, belong to one thread at a
// time. Rows and Tx hold a connection of the pool: the Pool must outlive them. The write
// transactions of one pool take turns in the order they asked, within the same lock wait.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "util/change_signal.h"
#include "util/context.h"
#include "util/result.h"

namespace tarnwick::database::sql {

// The lock wait of every connection.
inline constexpr int kBusyTimeoutMillis = 5000;
// Connections a pool keeps open for reuse.
inline constexpr size_t kKeptConnections = 8;
// The extended result code of a violated unique constraint.
inline constexpr int kConstraintUnique = 2067;

// Detail attached to every error the engine reports.
struct SQLiteError {
  int code = 0;
  int extendedCode = 0;
};

// True when err is, or wraps, an engine error with the extended code 2067.
bool isUniqueViolation(const Error& err);
// The engine's extended result code found in err, or 0.
int extendedCode(const Error& err);

// Runs statements without parameters directly on a connection handle (connection hooks).
Status execOnHandle(sqlite3* handle, const char* text);

// Bytes bound and read as a blob (rather than text).
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One bound parameter or one column value.
class Value {
 public:
  using Variant = std::variant<std::monostate, int64_t, double, bool, std::string, Blob>;

  Value() = default;
  Value(std::nullptr_t) {}                             // NOLINT
  Value(int v) : v_(int64_t{v}) {}                     // NOLINT
  Value(long v) : v_(static_cast<int64_t>(v)) {}       // NOLINT
  Value(long long v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(unsigned v) : v_(static_cast<int64_t>(v)) {}   // NOLINT
  Value(double v) : v_(v) {}                           // NOLINT
  Value(bool v) : v_(v) {}                             // NOLINT
  Value(const char* v) : v_(std::string(v)) {}         // NOLINT
  Value(std::string v) : v_(std::move(v)) {}           // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}    // NOLINT
  Value(Blob v) : v_(std::move(v)) {}                  // NOLINT
  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Value(*v);
  }

  const Variant& variant() const { return v_; }
  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

using Args = std::vector<Value>;

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// One result row: the column names of its statement and its values.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const Value& at(size_t i) const { return values_[i]; }
  // The value of the named column, or nullptr when the statement has no such column.
  const Value* find(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

// Conversions used to read columns into record fields, with the engine's loose typing in
// mind: integers may arrive as their decimal text; booleans as 1/0 or the texts t, true,
// f, false. A column the row does not have leaves the field unchanged; a null leaves an
// optional empty and anything else at its empty value.
Status scanColumn(const Row& row, std::string_view column, int64_t& out);
Status scanColumn(const Row& row, std::string_view column, std::string& out);
Status scanColumn(const Row& row, std::string_view column, bool& out);
Status scanColumn(const Row& row, std::string_view column, std::optional<std::string>& out);
Status scanColumn(const Row& row, std::string_view column, std::optional<bool>& out);
Status scanColumn(const Row& row, std::string_view column, std::optional<int64_t>& out);

// The single value of a one-column row as an integer.
Result<int64_t> asInt64(const Value& v);

class Pool;

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// The single statements a connection has prepared, by their text, kept for reuse so that the
// engine parses each once per connection rather than once per run. Holds at most kCapacity;
// the least recently used statement that nothing runs makes room. Belongs to its connection.
class StatementCache {
 public:
  static constexpr size_t kCapacity = 32;

  struct Entry {
    std::string text;
    StmtPtr stmt;
    std::shared_ptr<const std::vector<std::string>> columns;  // the result's column names
    int prepared = 0;    // the engine's count of its re-preparations when columns was read
    bool inUse = false;  // a run holds it; it is reset when handed back
  };

  // The cached statement of text, now the most recently used, or nullptr.
  Entry* find(std::string_view text);
  // Caches stmt under text; nullptr (stmt left unowned) when every entry is in use.
  Entry* add(std::string_view text, StmtPtr& stmt);
  size_t size() const { return lru_.size(); }
  void clear();

 private:
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> byText_;  // keys view lru_
};

// One open connection. Used by one thread at a time: the pool hands it out through a Lease.
class Conn {
 public:
  explicit Conn(sqlite3* handle) : db(handle) {}
  ~Conn() {
    statements.clear();  // finalized before the handle closes
    sqlite3_close_v2(db);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* const db;
  // The order in which the pool opened it (0 for the first).
  uint64_t serial = 0;
  StatementCache statements;
  size_t hooksApplied = 0;
  // The connection's count of changed rows when it was handed out: a lease that changed
  // rows signals the pool's changes when it ends.
  int64_t changesAtAcquire = 0;
  // The context of the statement being stepped, polled by the progress handler so that a
  // cancelled context interrupts a long statement.
  const Context* ctx = nullptr;
};

// A checked-out connection; returns it to its pool when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Conn> conn);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  Conn* get() const { return conn_.get(); }
  Conn* operator->() const { return conn_.get(); }

 private:
  void release();
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// A cursor over the rows of a query. Holds its statement (and, for queries on the pool,
// its connection) until it is destroyed or close() is called.
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Steps to the next row: true when there is one, false at the end.
  Result<bool> next();
  const Row& row() const { return row_; }
  void close();

 private:
  friend class Executor;
  struct State;
  std::unique_ptr<State> state_;
  Row row_;
};

// Runs statements on one connection; shared by the pool and transactions.
class Executor {
 public:
  static Result<ExecResult> exec(const Context& ctx, Conn& conn, std::string_view query,
                                 const Args& args);
  static Result<Rows> query(const Context& ctx, Conn& conn, Lease lease, std::string_view query,
                            const Args& args);
};

// The query operations that a pool, a transaction and the slow-query wrapper offer. Each
// implementation provides the two primitives, a statement run to its end and a cursor; the
// operations, and any helper added later, are built here on top of them, once.
class Queryer {
 public:
  virtual ~Queryer() = default;

  // Runs every statement of the text to its end.
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, const Args& args = {});
  // A cursor over the rows of one statement; rows are read by column name.
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, const Args& args = {});
  // The first row, or nullopt when the query yields none.
  Result<std::optional<Row>> QueryRowxContext(const Context& ctx, std::string_view query,
                                              const Args& args = {});
  // Every row, read to the end.
  Result<std::vector<Row>> SelectContext(const Context& ctx, std::string_view query,
                                         const Args& args = {});
  // Every row, read to the end, handed to fn as it is read (fn scans it into a record);
  // stops at fn's first error and returns it.
  using RowFunc = std::function<Status(const Row&)>;
  Status SelectContext(const Context& ctx, std::string_view query, const Args& args,
                       const RowFunc& fn);

 protected:
  // Queryers that set this are told of every operation through ran().
  explicit Queryer(bool observed = false) : observed_(observed) {}

  virtual Result<ExecResult> exec(const Context& ctx, std::string_view query, const Args& args) = 0;
  virtual Result<Rows> query(const Context& ctx, std::string_view query, const Args& args) = 0;
  // One operation on query has returned after elapsed, whatever its outcome: for a cursor
  // when it was handed out, for the row operations once their rows were read.
  virtual void ran(const Context& ctx, std::string_view query, const Args& args,
                   std::chrono::nanoseconds elapsed);

 private:
  template <class F>
  auto observe(const Context& ctx, std::string_view query, const Args& args, F&& call);

  const bool observed_;
};

// The turns of a pool's write transactions, handed out in the order they were asked for.
// The engine's own lock wait polls on a timer; writers of one process that keep the lock
// busy could otherwise leave one of them waiting past the lock wait, to fail as busy.
class WriterQueue {
 public:
  // Waits until the caller's turn comes, at most `limit`; false when the time ran out.
  bool enter(std::chrono::milliseconds limit);
  // Ends the turn of the current writer.
  void leave();
  // Writers waiting for their turn (tests).
  size_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;           // guarded by mu_
  uint64_t nextTicket_ = 0;     // guarded by mu_
  std::deque<uint64_t> queue_;  // waiting tickets in arrival order; guarded by mu_
};

// A writer's turn, ended when released or destroyed.
class WriterTurn {
 public:
  WriterTurn() = default;
  explicit WriterTurn(WriterQueue* queue) : queue_(queue) {}
  WriterTurn(WriterTurn&& o) noexcept : queue_(std::exchange(o.queue_, nullptr)) {}
  WriterTurn& operator=(WriterTurn&& o) noexcept {
    if (this != &o) {
      release();
      queue_ = std::exchange(o.queue_, nullptr);
    }
    return *this;
  }
  ~WriterTurn() { release(); }
  void release() {
    if (queue_ != nullptr) std::exchange(queue_, nullptr)->leave();
  }

 private:
  WriterQueue* queue_ = nullptr;
};

// A transaction on one connection of the pool. Destroying an open transaction rolls it
// back. A transaction begun by the pool holds its writer turn until it ends.
class Tx : public Queryer {
 public:
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Tx(Lease lease, WriterTurn turn) : lease_(std::move(lease)), turn_(std::move(turn)) {}
  ~Tx() override;

  // Virtual so that tests can stand in a transaction whose ending fails.
  virtual Status Commit();
  virtual Status Rollback();

 protected:
  Result<ExecResult> exec(const Context& ctx, std::string_view query, const Args& args) override;
  Result<Rows> query(const Context& ctx, std::string_view query, const Args& args) override;

 private:
  Lease lease_;
  WriterTurn turn_;
  bool done_ = false;
};

// Something that begins transactions.
class Beginner {
 public:
  virtual ~Beginner() = default;
  virtual Result<std::unique_ptr<Tx>> Beginx() = 0;
};

// Begins a transaction, runs fn on it, commits when fn succeeds (returning the commit's
// result) and rolls back otherwise (returning fn's error, or both errors when the rollback
// fails too).
Status WithTransaction(Beginner& db, const std::function<Status(Tx&)>& fn);

// A pool of connections to one database, opened on demand and kept for reuse: a few are
// kept, and a caller that finds them all busy waits a moment for one to be given back
// before it opens another.
class Pool : public Queryer, public Beginner {
 public:
  // A hook that prepares a connection (pragmas, limits, functions).
  using ConnectionHook = std::function<Status(sqlite3* handle)>;

  // Opens the pool on a data source name (a file path or a "file:" URI) and one connection
  // to it, so that a name that cannot be opened fails here.
  static Result<std::shared_ptr<Pool>> Open(const std::string& dataSourceName);

  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Registers a hook that runs on every connection of the pool before it serves its next
  // statement, on connections opened later too. It is first run on one connection; when it
  // fails there, its error is returned and the hook is not registered.
  Status AddConnectionHook(ConnectionHook hook);

  // Begins a transaction that takes the write lock at once (waiting up to the lock wait), so
  // that statements inside it never fail on a lock upgrade.
  Result<std::unique_ptr<Tx>> Beginx() override;

  const std::string& dataSourceName() const { return dsn_; }
  // Signalled whenever a connection of the pool is given back after it changed rows (its
  // transaction, if any, has ended by then).
  const std::shared_ptr<ChangeSignal>& changes() const { return changes_; }
  // Connections currently idle in the pool (tests).
  size_t idleConnections() const;
  // Connections opened since the pool was (tests).
  size_t openedConnections() const;
  // Heap memory held by the page caches of the idle connections (tests).
  size_t idleCacheBytes() const;
  // After a burst of concurrent work: closes the idle connections beyond the
  // kKeptAfterBurst opened first, and frees the page caches of those kept (each keeps the
  // pages it last read, up to its cache size, for nobody). The connections a burst opened
  // were prepared, and read their schema and statements, in the middle of its work: kept,
  // their small allocations would pin heap pages among the burst's freed memory. The one
  // opened first (at start-up) stays, with its prepared statements; others are opened again
  // when work at rest needs more at once. Also run when the process gives memory back after
  // a burst (util/memory.h).
  void shrink();
  static constexpr size_t kKeptAfterBurst = 1;
  // Transactions waiting for their writer turn (tests).
  size_t waitingWriters() const { return writers_.waiting(); }

 protected:
  Result<ExecResult> exec(const Context& ctx, std::string_view query, const Args& args) override;
  Result<Rows> query(const Context& ctx, std::string_view query, const Args& args) override;

 private:
  friend class Lease;
  explicit Pool(std::string dsn) : dsn_(std::move(dsn)) {}
  Result<Lease> acquire();
  void release(std::unique_ptr<Conn> conn);
  // A connection counted as open could not be opened (or prepared).
  void forget();

  const std::string dsn_;
  std::mutex hookMu_;  // serialises AddConnectionHook calls
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  size_t open_ = 0;                          // idle and handed out; guarded by mu_
  size_t opened_ = 0;                        // also the next one's serial; guarded by mu_
  size_t waitingForIdle_ = 0;                // guarded by mu_
  std::condition_variable idleGiven_;
  std::vector<ConnectionHook> hooks_;  // guarded by mu_; only grows
  WriterQueue writers_;
  const std::shared_ptr<ChangeSignal> changes_ = std::make_shared<ChangeSignal>();
  // Last: unregistered first, before what shrink() uses goes.
  std::shared_ptr<void> shrinker_;
};

}  // namespace tarnwick::database::sql
