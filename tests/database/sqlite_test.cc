#include "database/sqlite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "db_test_util.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "util/format.h"
#include "util/memory.h"

namespace tarnwick::database::sql {
namespace {

using std::chrono::milliseconds;
using tarnwick::testing::eventually;
using tarnwick::testing::TempDir;
using testing::execOK;
using testing::queryInt;

// Upper bound for polling in the concurrency tests. It equals the pool's own lock wait, because a
// writer queued for longer than this has already failed as busy.
constexpr milliseconds kLockWait{kBusyTimeoutMillis};

class SQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = testing::openPool(dir_.file("t.db"));
    execOK(*pool_, "create table t (id integer primary key, x text unique, b blob, n)");
  }
  TempDir dir_;
  std::shared_ptr<Pool> pool_;
  Context ctx_ = Context::background();
};

// Numbered parameters may repeat, so "?1, ?2, ?1" needs two arguments. SQLite treats $1 and $2 as
// names and numbers them by first appearance; in "select $2, $1" the name $2 would get index 1 and
// receive the wrong argument, so that order is refused. The argument count must match exactly,
// both ways.
TEST_F(SQLiteTest, PositionalParametersOnly) {
  struct Case {
    const char* query;
    Args args;
    const char* wantError;  // nullptr: success
  } cases[] = {
      {"select ?, ?", {1, 2}, nullptr},
      {"select ?1, ?2, ?1", {1, 2}, nullptr},
      {"select $1, $2", {1, 2}, nullptr},
      {"select :name", {1}, "sql: parameter :name is not positional"},
      {"select @a", {1}, "sql: parameter @a is not positional"},
      {"select $2, $1", {1, 2}, "sql: parameter $2 is not positional"},
      {"select ?, ?", {1}, "sql: expected 2 arguments, got 1"},
      {"select ?", {1, 2}, "sql: expected 1 arguments, got 2"},
  };
  for (const auto& c : cases) {
    auto rows = pool_->SelectContext(ctx_, c.query, c.args);
    if (c.wantError == nullptr) {
      EXPECT_TRUE(rows.ok()) << c.query << ": " << rows.error().message();
    } else {
      ASSERT_FALSE(rows.ok()) << c.query;
      EXPECT_EQ(rows.error().message(), c.wantError);
    }
  }
}

TEST_F(SQLiteTest, ValuesRoundTripWithTheirStorageClass) {
  execOK(*pool_, "insert into t (x, b, n) values (?, ?, ?)", {"text", Blob{""}, true});
  // The length is given explicitly because the data starts with a zero byte, at which a plain C
  // string would end. This shows that blobs are bound and read by length.
  execOK(*pool_, "insert into t (x, b, n) values (?, ?, ?)",
         {nullptr, Blob{std::string("\0\1", 2)}, 2.5});
  auto rows = pool_->SelectContext(ctx_, "select x, b, typeof(b) as tb, n from t order by id");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const Row& first = (*rows)[0];
  EXPECT_EQ(*first.find("x"), Value("text"));
  EXPECT_EQ(*first.find("b"), Value(Blob{""})) << "an empty blob is not a null";
  EXPECT_EQ(*first.find("tb"), Value("blob"));
  EXPECT_EQ(*first.find("n"), Value(1)) << "a bound boolean is stored as 1";
  const Row& second = (*rows)[1];
  EXPECT_TRUE(second.find("x")->isNull());
  EXPECT_EQ(*second.find("b"), Value(Blob{std::string("\0\1", 2)}));
  EXPECT_EQ(*second.find("n"), Value(2.5));
  // A column that is not in the result gives a null pointer, whereas a column holding SQL null
  // gives a Value for which isNull() is true.
  EXPECT_EQ(second.find("missing"), nullptr);
}

TEST_F(SQLiteTest, ColumnsScanIntoFieldsByName) {
  struct Case {
    const char* expr;
    bool wantBool;
  } bools[] = {{"1", true},      {"0", false},       {"'t'", true}, {"'f'", false},
               {"'true'", true}, {"'false'", false}, {"TRUE", true}};
  for (const auto& c : bools) {
    auto row = pool_->QueryRowxContext(ctx_, sprintf("select %s as v", c.expr));
    ASSERT_TRUE(row.ok());
    // Starts as the opposite of the expected value, so a scan that succeeds without writing the
    // field is caught.
    bool got = !c.wantBool;
    ASSERT_TRUE(scanColumn(**row, "v", got).ok()) << c.expr;
    EXPECT_EQ(got, c.wantBool) << c.expr;
  }
  auto row = pool_->QueryRowxContext(
      ctx_, "select '1234' as size, null as maybe, 'x' as text, 'nope' as flag");
  ASSERT_TRUE(row.ok());
  int64_t size = 0;
  // Starts with a value to show that a null column clears the optional and does not just leave it
  // alone.
  std::optional<std::string> maybe = "was set";
  std::optional<bool> flag;
  std::string untouched = "keep";
  EXPECT_TRUE(scanColumn(**row, "size", size).ok());
  EXPECT_EQ(size, 1234) << "an integer stored as text";
  EXPECT_TRUE(scanColumn(**row, "maybe", maybe).ok());
  EXPECT_FALSE(maybe.has_value());
  // A column missing from the row is no error and leaves the field as it was, so a struct can be
  // filled from a query that selects fewer columns.
  EXPECT_TRUE(scanColumn(**row, "absent", untouched).ok());
  EXPECT_EQ(untouched, "keep");
  // Text that is no boolean fails, and the error names the column so the caller can tell which
  // field was bad.
  Status bad = scanColumn(**row, "flag", flag);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "converting column flag: converting \"nope\" to a boolean: invalid syntax");
  Status badInt = scanColumn(**row, "text", size);
  EXPECT_FALSE(badInt.ok());
}

// Statements are kept prepared on their connection between runs: a run finds the one it
// needs whether the same text is still running, the schema changed meanwhile or more texts
// were run than are kept, and a cursor dropped half read holds nothing of the database.
TEST_F(SQLiteTest, KeptStatementsBehaveAsFreshOnes) {
  execOK(*pool_, "insert into t (x) values ('a'), ('b')");
  const char* all = "select * from t order by id";
  {
    auto tx = pool_->Beginx();
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    auto outer = (*tx)->QueryContext(ctx_, all);
    ASSERT_TRUE(outer.ok());
    ASSERT_TRUE(*outer->next());
    auto inner = (*tx)->SelectContext(ctx_, all);  // the same text while the first runs
    ASSERT_TRUE(inner.ok()) << inner.error().message();
    EXPECT_EQ(inner->size(), 2u);
    ASSERT_TRUE(*outer->next());
    EXPECT_EQ(*outer->row().find("x"), Value("b"));
    EXPECT_FALSE(*outer->next());
    ASSERT_TRUE((*tx)->Commit().ok());
  }
  execOK(*pool_, "alter table t add column c default 7");
  auto row = pool_->QueryRowxContext(ctx_, all);
  ASSERT_TRUE(row.ok() && row->has_value());
  ASSERT_NE((*row)->find("c"), nullptr) << "the columns the schema has now";
  EXPECT_EQ(*(*row)->find("c"), Value(7));

  for (int i = 0; i < 3 * static_cast<int>(StatementCache::kCapacity); ++i) {
    EXPECT_EQ(queryInt(*pool_, "select " + std::to_string(i)), i);
  }
  EXPECT_EQ(queryInt(*pool_, "select count(*) from t"), 2);

  {
    auto half = pool_->QueryContext(ctx_, all);
    ASSERT_TRUE(half.ok());
    ASSERT_TRUE(*half->next());
  }  // dropped after one row
  auto dropped = pool_->ExecContext(ctx_, "drop table t");
  EXPECT_TRUE(dropped.ok()) << dropped.error().message();
  EXPECT_EQ(pool_->idleConnections(), 1u) << "one connection served every statement";
}

TEST_F(SQLiteTest, UniqueViolationIsRecognisedByExtendedCode) {
  execOK(*pool_, "insert into t (x) values (?)", {"a"});
  auto r = pool_->ExecContext(ctx_, "insert into t (x) values (?)", {"a"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "UNIQUE constraint failed: t.x");
  EXPECT_EQ(extendedCode(r.error()), kConstraintUnique);
  // The code must survive wrapping, since callers add context to an error before others test for a
  // violation.
  EXPECT_TRUE(isUniqueViolation(wrap("failed to insert", r.error())));

  auto notNull =
      pool_->ExecContext(ctx_, "create table u (v text not null); insert into u values (null)");
  ASSERT_FALSE(notNull.ok());
  EXPECT_FALSE(isUniqueViolation(notNull.error()));
  // A NOT NULL failure shares the primary constraint code with a unique one; only the extended
  // code tells them apart.
  EXPECT_EQ(extendedCode(notNull.error()), SQLITE_CONSTRAINT_NOTNULL);
}

TEST_F(SQLiteTest, MultiStatementExecConsumesArgumentsInOrder) {
  // Each statement takes as many arguments as it has parameters and leaves the rest to the next:
  // "a" goes to the first insert, "b" to the second.
  execOK(*pool_, "insert into t (x) values (?); insert into t (x) values (?);", {"a", "b"});
  EXPECT_EQ(queryInt(*pool_, "select count(*) from t"), 2);
  auto q = pool_->QueryContext(ctx_, "select 1; select 2");
  // A query returns one cursor, so text with two statements is refused as a whole.
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(), "sql: a query must be a single statement");
}

TEST_F(SQLiteTest, EveryConnectionWaitsForTheLockThenReportsBusy) {
  // Each new connection gets the 5000 ms lock wait; check it on a few at once.
  std::vector<Rows> open;
  for (int i = 0; i < 3; ++i) {
    auto rows = pool_->QueryContext(ctx_, "pragma busy_timeout");
    ASSERT_TRUE(rows.ok());
    auto has = rows->next();
    ASSERT_TRUE(has.ok() && *has);
    EXPECT_EQ(rows->row().at(0), Value(kBusyTimeoutMillis));
    // Keeping the cursor alive keeps its connection in use, which makes the next round take a
    // different one.
    open.push_back(std::move(*rows));
  }
}

TEST_F(SQLiteTest, ConnectionHooksReachEveryConnectionBeforeItsNextStatement) {
  // Three connections exist before the hook is added; two more are opened after it.
  {
    // Holding three cursors forces three connections to exist. They go back to the pool at the end
    // of this block, before the hook is added.
    std::vector<Rows> held;
    for (int i = 0; i < 3; ++i) {
      auto rows = pool_->QueryContext(ctx_, "select 1");
      ASSERT_TRUE(rows.ok());
      held.push_back(std::move(*rows));
    }
  }
  ASSERT_TRUE(pool_
                  ->AddConnectionHook(
                      [](sqlite3* h) { return execOnHandle(h, "pragma foreign_keys = on"); })
                  .ok());
  std::vector<Rows> held;
  // Five cursors held together need five connections: the three idle ones and two new ones. This
  // covers both ways in which a connection gets the hook.
  for (int i = 0; i < 5; ++i) {
    auto rows = pool_->QueryContext(ctx_, "pragma foreign_keys");
    ASSERT_TRUE(rows.ok());
    auto has = rows->next();
    ASSERT_TRUE(has.ok() && *has);
    EXPECT_EQ(rows->row().at(0), Value(1)) << "connection " << i;
    held.push_back(std::move(*rows));
  }
}

TEST_F(SQLiteTest, AFailingHookIsReportedAndNotRegistered) {
  Status st = pool_->AddConnectionHook(
      [](sqlite3* h) { return execOnHandle(h, "select * from nothing_here"); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no such table: nothing_here");
  // The failed hook must be dropped; if it stayed registered, later statements would fail along
  // with it.
  EXPECT_EQ(queryInt(*pool_, "select 7"), 7);
}

TEST_F(SQLiteTest, CancelledContextStopsAStatement) {
  auto [cancelled, cancel] = ctx_.withCancel();
  // Cancelled before the call, so the insert must not run at all, which the count of 0 confirms.
  cancel();
  auto r = pool_->ExecContext(cancelled, "insert into t (x) values ('a')");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isKind(r.error(), kCancelled));
  EXPECT_EQ(queryInt(*pool_, "select count(*) from t"), 0);

  // A statement already running is interrupted when its deadline passes.
  auto [deadline, release] = ctx_.withTimeout(std::chrono::milliseconds(20));
  auto slow =
      pool_->QueryRowxContext(deadline,
                              "with recursive c(i) as (select 1 union all select i + 1 from c) "
                              "select count(*) from c");
  // Called only after the query has returned, so what stopped the statement was the deadline and
  // not a cancellation.
  release();
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(isKind(slow.error(), kDeadlineExceeded)) << slow.error().message();
  EXPECT_EQ(queryInt(*pool_, "select 1"), 1) << "the connection stays usable";
}

// The status returned by the callback decides the outcome: success commits, an error rolls back
// and is handed to the caller unchanged. The 'dropped' insert itself succeeds, so its absence
// afterwards is due to the rollback.
TEST_F(SQLiteTest, TransactionsCommitAndRollBack) {
  Status ok = WithTransaction(*pool_, [](Tx& tx) -> Status {
    auto r = tx.ExecContext(Context::background(), "insert into t (x) values ('kept')");
    return r.ok() ? OkStatus() : Fail(r.error());
  });
  ASSERT_TRUE(ok.ok());
  Status failed = WithTransaction(*pool_, [](Tx& tx) -> Status {
    auto r = tx.ExecContext(Context::background(), "insert into t (x) values ('dropped')");
    EXPECT_TRUE(r.ok());
    return Fail("boom");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "boom");
  EXPECT_EQ(queryInt(*pool_, "select count(*) from t"), 1);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from t where x = 'kept'"), 1);
}

// Stands in for a database on which no transaction can be started.
class FailingBeginner : public Beginner {
 public:
  Result<std::unique_ptr<Tx>> Beginx() override { return Fail(Error("database is locked")); }
};

// Two separate kinds, so the test can look for each of them inside the one combined error.
inline constexpr ErrorKind kRollbackBroken{"rollback broken"};
inline constexpr ErrorKind kWorkBroken{"work broken"};

// Holds an empty lease and therefore no connection, so callbacks given this transaction must not
// run statements on it. Rollback fails on purpose.
class BrokenTx : public Tx {
 public:
  BrokenTx() : Tx(Lease()) {}
  Status Commit() override { return OkStatus(); }
  Status Rollback() override { return Fail(Error::of(kRollbackBroken)); }
};

class BrokenRollbackBeginner : public Beginner {
 public:
  Result<std::unique_ptr<Tx>> Beginx() override { return std::unique_ptr<Tx>(new BrokenTx()); }
};

TEST(WithTransactionTest, Messages) {
  FailingBeginner failing;
  // The callback would succeed, so the error can only come from starting the transaction.
  Status begin = WithTransaction(failing, [](Tx&) { return OkStatus(); });
  ASSERT_FALSE(begin.ok());
  EXPECT_EQ(begin.error().message(), "failed to initialize transaction: database is locked");

  BrokenRollbackBeginner broken;
  Status both = WithTransaction(broken, [](Tx&) -> Status { return Fail(Error::of(kWorkBroken)); });
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message(),
            "rollback failed with rollback broken - original error: work broken");
  // Both causes stay findable by kind, not just in the message: the rollback error does not hide
  // the one that led to it.
  EXPECT_TRUE(isKind(both.error(), kRollbackBroken));
  EXPECT_TRUE(isKind(both.error(), kWorkBroken));
}

TEST_F(SQLiteTest, AWriterWaitsForAnotherWritersTransaction) {
  auto tx = pool_->Beginx();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->ExecContext(ctx_, "insert into t (x) values ('first')").ok());
  std::atomic<bool> started = false;
  std::thread writer([&] {
    started = true;
    auto r = pool_->ExecContext(Context::background(), "insert into t (x) values ('second')");
    EXPECT_TRUE(r.ok()) << r.error().message();
  });
  // Shows only that the thread is running. Its insert may come before or after the commit below;
  // in both orders it must succeed and leave two rows.
  EXPECT_TRUE(eventually([&] { return started.load(); }, kLockWait, milliseconds(1)));
  ASSERT_TRUE((*tx)->Commit().ok());
  writer.join();
  EXPECT_EQ(queryInt(*pool_, "select count(*) from t"), 2);
}

// True once n transactions of the pool wait for their writer turn; false when the lock
// wait passes first (they would fail as busy by then).
bool awaitWaitingWriters(const Pool& pool, size_t n) {
  return eventually([&] { return pool.waitingWriters() == n; }, kLockWait, milliseconds(1));
}

TEST_F(SQLiteTest, WriteTransactionsTakeTurnsInTheOrderTheyAsked) {
  // Holds the write turn so that the three writers below have to queue.
  auto first = pool_->Beginx();
  ASSERT_TRUE(first.ok());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> writers;
  for (int i = 1; i <= 3; ++i) {
    writers.emplace_back([&, i] {
      Status st = WithTransaction(*pool_, [&](Tx& tx) -> Status {
        {
          // The callback runs only once the writer has its turn, so the order of these entries is
          // the order in which turns were given.
          std::lock_guard lock(mu);
          order.push_back(i);
        }
        auto r = tx.ExecContext(Context::background(), "insert into t (x) values (?)",
                                {sprintf("w%d", i)});
        return r.ok() ? OkStatus() : Status(Fail(r.error()));
      });
      EXPECT_TRUE(st.ok()) << st.error().message();
    });
    // Writer i is queued behind i-1.
    EXPECT_TRUE(awaitWaitingWriters(*pool_, static_cast<size_t>(i))) << pool_->waitingWriters();
  }
  // Must come before the joins, since the writers cannot go on while this transaction is open.
  ASSERT_TRUE((*first)->Commit().ok());
  for (std::thread& w : writers)
    w.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queryInt(*pool_, "select count(*) from t"), 3);
  EXPECT_EQ(pool_->waitingWriters(), 0u);
}

TEST_F(SQLiteTest, AWriterWhoseTurnDoesNotComeWithinTheLockWaitFailsAsBusyAndLeavesTheQueue) {
  auto first = pool_->Beginx();
  ASSERT_TRUE(first.ok());
  std::thread late([&] {
    // Blocks for the full lock wait, because the first transaction stays open until this thread
    // has ended.
    auto tx = pool_->Beginx();
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error().message(), "database is locked");
    EXPECT_EQ(extendedCode(tx.error()), SQLITE_BUSY);
  });
  // Joining before the rollback matters: an earlier rollback would hand the turn to the waiting
  // writer, and it would succeed.
  late.join();
  EXPECT_EQ(pool_->waitingWriters(), 0u);
  ASSERT_TRUE((*first)->Rollback().ok());
  auto next = pool_->Beginx();  // the abandoned turn does not hold up the next writer
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_TRUE((*next)->Commit().ok());
}

TEST_F(SQLiteTest, ManyWritersOfOnePoolNeverFailAsBusy) {
  // Writers that keep the lock busy between them: each still gets its turn. The engine's
  // own lock wait alone let some of them time out under this load.
  constexpr int kWriters = 8;
  // Eight writers with 25 inserts each give 200 rows. The values, such as "3-17", are distinct, so
  // the unique column causes no failures of its own.
  constexpr int kEach = 25;
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        Status st = WithTransaction(*pool_, [&](Tx& tx) -> Status {
          auto r = tx.ExecContext(Context::background(), "insert into t (x) values (?)",
                                  {sprintf("%d-%d", w, i)});
          return r.ok() ? OkStatus() : Status(Fail(r.error()));
        });
        if (!st.ok()) {
          // Records the failure and carries on, so the remaining inserts still keep up the load.
          ADD_FAILURE() << st.error().message();
          ++failures;
        }
      }
    });
  }
  for (std::thread& w : writers)
    w.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from t"), kWriters * kEach);
}

// Many callers at once share the kept connections: one that finds them all busy waits for
// one to be given back instead of opening (and then closing) a connection of its own, which
// reads the whole schema first. One that waits in vain, because every kept connection is
// held by a cursor, still gets a connection of its own.
TEST_F(SQLiteTest, ConcurrentCallersShareTheKeptConnections) {
  constexpr int kCallers = 32;
  constexpr int kEach = 50;
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i)
          EXPECT_EQ(queryInt(*pool_, sprintf("select %d", c * kEach + i)), c * kEach + i);
      });
    }
  }
  // Before, every connection given back beyond the kept ones was closed: hundreds opened.
  EXPECT_LT(pool_->openedConnections(), 2 * kKeptConnections);
  EXPECT_LE(pool_->idleConnections(), kKeptConnections);

  std::vector<Rows> held;
  for (size_t i = 0; i < kKeptConnections + 2; ++i) {
    auto rows = pool_->QueryContext(ctx_, "select 1");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    held.push_back(std::move(*rows));
  }
  EXPECT_EQ(queryInt(*pool_, "select 2"), 2) << "served while every connection is held";
  held.clear();
  EXPECT_EQ(pool_->idleConnections(), kKeptConnections) << "the extra ones were closed";
}

// After a burst of queries at once, each idle connection keeps the pages it read; when the
// process gives memory back after a burst, the connections the burst opened are closed, the
// caches of those kept freed, and the pool serves on.
TEST_F(SQLiteTest, GivingMemoryBackAfterABurstFreesTheIdleConnectionsCaches) {
  for (int i = 0; i < 200; ++i)
    execOK(*pool_, sprintf("insert into t (x, b) values ('%d', zeroblob(2000))", i));
  {
    std::vector<Rows> held;
    for (int i = 0; i < 4; ++i) {
      auto rows = pool_->QueryContext(ctx_, "select sum(length(b)) from t");
      ASSERT_TRUE(rows.ok());
      auto first = rows->next();
      ASSERT_TRUE(first.ok() && *first);
      held.push_back(std::move(*rows));
    }
  }
  ASSERT_EQ(pool_->idleConnections(), 4u);
  size_t cached = pool_->idleCacheBytes();
  giveBackFreeMemory();
  EXPECT_EQ(pool_->idleCacheBytes(), cached) << "a periodic pass keeps the caches";
  giveBackFreeMemory(/*shrinkCaches=*/true);
  EXPECT_LT(pool_->idleCacheBytes(), cached / 4);
  EXPECT_EQ(pool_->idleConnections(), Pool::kKeptAfterBurst);
  EXPECT_EQ(queryInt(*pool_, "select count(*) from t"), 200);
}

// The connections opened first stay through bursts, whatever order the burst's connections
// come back in: those beyond the idle limit, and after the burst those beyond the ones kept,
// that go are the youngest. The start-up connection, here the one with a temporary table of
// its own, is never closed.
TEST_F(SQLiteTest, TheConnectionsOpenedFirstOutliveBursts) {
  execOK(*pool_, "create temp table mark (x)");
  // Whether each of n connections held at once is the first one (1) or not (0).
  auto holdAtOnce = [&](size_t n, bool firstBackLast) {
    std::vector<Rows> held;
    std::vector<int64_t> first;
    for (size_t i = 0; i < n; ++i) {
      auto rows =
          pool_->QueryContext(ctx_, "select count(*) from temp.sqlite_schema where name = 'mark'");
      EXPECT_TRUE(rows.ok());
      if (!rows.ok()) break;
      auto next = rows->next();
      EXPECT_TRUE(next.ok() && *next);
      first.push_back(*asInt64(rows->row().at(0)));
      held.push_back(std::move(*rows));
    }
    if (!firstBackLast) std::reverse(held.begin(), held.end());
    while (!held.empty())
      held.pop_back();  // the last one held goes back first
    return first;
  };
  for (bool firstBackLast : {false, true}) {
    SCOPED_TRACE(firstBackLast ? "first connection back last" : "first connection back first");
    std::vector<int64_t> burst = holdAtOnce(12, firstBackLast);
    ASSERT_EQ(burst.size(), 12u);
    EXPECT_EQ(std::count(burst.begin(), burst.end(), 1), 1);
    EXPECT_EQ(pool_->idleConnections(), 8u);
    std::vector<int64_t> idle = holdAtOnce(8, false);
    EXPECT_EQ(std::count(idle.begin(), idle.end(), 1), 1) << "the first connection is idle";

    giveBackFreeMemory(/*shrinkCaches=*/true);
    ASSERT_EQ(pool_->idleConnections(), Pool::kKeptAfterBurst);
    std::vector<int64_t> kept = holdAtOnce(Pool::kKeptAfterBurst, false);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 1), 1) << "the first connection is kept";
    EXPECT_EQ(pool_->idleConnections(), Pool::kKeptAfterBurst) << "no connection opened";
  }
}

TEST(SQLiteOpenTest, UnopenableNameFailsAtOpen) {
  auto db = Pool::Open("/nonexistent-dir-for-tarnwick/x.db");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "unable to open database file");
}

}  // namespace
}  // namespace tarnwick::database::sql
