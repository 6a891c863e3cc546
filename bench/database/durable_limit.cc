// The durable-write limit of registration: inserts the rows the agent stores for COUNT
// registrations of one recording (its summary read once from SEED) into a fresh index with
// the agent's schema and connection settings (write-ahead log, synchronous = full), the
// agent's statements, each prepared once, and one synced commit per group of GROUP
// registrations, run as the agent's group commit runs a group in which none fails (in one
// transaction, without a savepoint per registration). Prints one line:
// "durable: COUNT rows, S s, R per second".
// Usage: durable_limit DBFILE SEED COUNT GROUP [PREFIX]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/database.h"
#include "database/migrate.h"
#include "database/sqlite.h"
#include "summary/file_stream.h"
#include "summary/summarizer.h"
#include "util/format.h"
#include "util/time_text.h"

namespace tarnwick {
namespace {

// exit does not unwind the stack, so destructors of local objects such as Stmt do not run.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "durable_limit: %s\n", what.c_str());
  std::exit(1);
}

// Owns one prepared statement for the whole run. It must not be copied, since both copies would
// finalize the same handle.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const std::string& text) {
    // The persistent flag tells SQLite that the statement will be kept and reused many times.
    if (sqlite3_prepare_v3(db, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK)
      die(sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(s); }
  // Parameter indexes start at 1. SQLite copies the bytes during the call, so temporaries such as
  // info.ContentID() may be passed.
  void text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void blob(int i, const std::string& v) {
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // Steps to the end, discarding rows, then resets so the statement can be bound again. It can
  // also finish a statement whose first row was already read, as the recording insert does.
  void run(sqlite3* db) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
};

void exec(sqlite3* db, const char* text) {
  if (sqlite3_exec(db, text, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
}

// groups(3, "?") gives "?, ?, ?"; n = 0 gives an empty string.
std::string groups(size_t n, const char* group) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += group;
  }
  return out;
}

int run(int argc, char** argv) {
  if (argc < 5) die("usage: durable_limit DBFILE SEED COUNT GROUP [PREFIX]");
  std::string file = argv[1];
  long count = std::atol(argv[3]);
  // atol gives 0 for text that is not a number. The lower bound of 1 keeps the group loop
  // advancing.
  long group = std::max(1L, std::atol(argv[4]));
  std::string prefix = argc > 5 ? argv[5] : "a/";

  auto stream = summary::FileStream::open(argv[2]);
  if (!stream.ok()) die(stream.error().message());
  auto s = summary::SummarizeInput(**stream);
  if (!s.ok()) die(s.error().message());
  struct TopicRow {
    // Points into the summary s, which therefore has to live as long as topics.
    const summary::Topic* t;
    std::string version, key;
  };
  std::vector<TopicRow> topics;
  for (const summary::Topic& t : s->Topics) {
    std::string v = database::topicVersion(t.SchemaData);
    std::string k =
        database::topicKey(t.Name, v, t.SchemaName, t.MessageEncoding, t.SchemaEncoding);
    // Keys must be unique here. The lookup map holds each key once, so with a duplicate its size
    // would stay below topics.size() and every registration would try to insert the topics again.
    bool dup = false;
    for (const TopicRow& r : topics)
      dup = dup || r.key == k;
    if (!dup) topics.push_back({&t, v, k});
  }
  {
    // The block closes the migration pool before the measured connection is opened.
    auto pool = database::sql::Pool::Open(file);
    if (!pool.ok()) die(pool.error().message());
    Status st = database::Migrate(Context::background(), **pool);
    if (!st.ok()) die(st.error().message());
  }

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    die("open");
  sqlite3_busy_timeout(db, 5000);
  // These settings come before the first transaction because SQLite ignores a foreign_keys change
  // inside one. Apart from the journal mode, which the file keeps, they hold for this connection
  // only. A negative cache_size counts KiB, so the cache is limited to 512 KiB.
  exec(db, "pragma foreign_keys = on");
  exec(db, "pragma journal_mode = wal");
  exec(db, "pragma synchronous = full; pragma cache_size = -512");

  Stmt insert(db,
              "insert into recordings (content_id, bucket, path, filesize, ctime, data_start, "
              "data_end, device_name, auto_import, indexed_at, file_device, file_inode, mtime) "
              "values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) returning id");
  // Every registration has the same topics, so the placeholder count is fixed and the text can be
  // prepared once.
  Stmt look(db, "select id, key from topics where key in (" + groups(topics.size(), "?") + ")");
  // Inserts the complete topic set in one go, so it suits only an index that has none of them yet.
  Stmt addTopics(db,
                 "insert into topics (name, version, message_encoding, schema, schema_name, "
                 "schema_encoding, key) values " +
                     groups(topics.size(), "(?, ?, ?, ?, ?, ?, ?)") + " returning id");
  Stmt link(db, "insert into recording_topics (recording_id, topic_id) values " +
                    groups(topics.size(), "(?, ?)"));

  std::string start =
      formatTimestamp(UTCTimeFromUnixNanos(static_cast<int64_t>(s->MessageStartTime)));
  std::string end = formatTimestamp(UTCTimeFromUnixNanos(static_cast<int64_t>(s->MessageEndTime)));
  // Filled by the first registration and reused by the rest, which still run the lookup but need
  // no ids from it.
  std::vector<int64_t> topicIDs;
  // The clock starts after migration, connection setup and preparing, so only the registrations
  // and their commits are timed.
  auto t0 = std::chrono::steady_clock::now();
  for (long first = 0; first < count; first += group) {
    exec(db, "BEGIN IMMEDIATE");
    // The last group may be short: COUNT 10 with GROUP 4 commits 0 to 3, 4 to 7, then 8 and 9.
    for (long i = first; i < std::min(count, first + group); ++i) {
      database::RecordingInfo info;
      info.Bucket = "recordings";
      info.Path = prefix + std::to_string(i) + ".mcap";
      info.Ctime = UTCTimeFromUnixNanos(1700000000000000000LL + i);
      std::string now = formatTimestamp(nowUTC());
      insert.text(1, info.ContentID());
      insert.text(2, info.Bucket);
      insert.text(3, info.Path);
      sqlite3_bind_int64(insert.s, 4, 4096);
      insert.text(5, formatTimestamp(info.Ctime));
      insert.text(6, start);
      insert.text(7, end);
      insert.text(8, "robot-1");
      sqlite3_bind_int(insert.s, 9, 0);
      insert.text(10, now);
      sqlite3_bind_int64(insert.s, 11, 2049);
      sqlite3_bind_int64(insert.s, 12, 1000000 + i);
      insert.text(13, now);
      if (sqlite3_step(insert.s) != SQLITE_ROW) die(sqlite3_errmsg(db));
      int64_t recording = sqlite3_column_int64(insert.s, 0);
      // The id has been read from the first row; this runs the insert to its end and resets it for
      // the next registration.
      insert.run(db);
      std::unordered_map<std::string, int64_t> found;
      for (size_t k = 0; k < topics.size(); ++k)
        look.text(static_cast<int>(k + 1), topics[k].key);
      while (sqlite3_step(look.s) == SQLITE_ROW) {
        found.emplace(reinterpret_cast<const char*>(sqlite3_column_text(look.s, 1)),
                      sqlite3_column_int64(look.s, 0));
      }
      // Without the reset, binding the keys for the next registration would fail.
      sqlite3_reset(look.s);
      if (found.size() < topics.size()) {  // the first registration only: every topic is new
        int n = 1;
        for (const TopicRow& r : topics) {
          addTopics.text(n++, r.t->Name);
          addTopics.text(n++, r.version);
          addTopics.text(n++, r.t->MessageEncoding);
          addTopics.blob(n++, r.t->SchemaData);
          addTopics.text(n++, r.t->SchemaName);
          addTopics.text(n++, r.t->SchemaEncoding);
          addTopics.text(n++, r.key);
        }
        topicIDs.clear();
        while (sqlite3_step(addTopics.s) == SQLITE_ROW)
          topicIDs.push_back(sqlite3_column_int64(addTopics.s, 0));
        sqlite3_reset(addTopics.s);
      } else if (topicIDs.empty()) {
        // Reached when the file already held all the topics before the first registration.
        for (auto& [key, id] : found)
          topicIDs.push_back(id);
      }
      // Two parameters per topic. topicIDs must be as long as topics, because a parameter left
      // unbound would be inserted as NULL.
      int n = 1;
      for (int64_t id : topicIDs) {
        sqlite3_bind_int64(link.s, n++, recording);
        sqlite3_bind_int64(link.s, n++, id);
      }
      link.run(db);
    }
    // With synchronous = full each commit syncs the log, so COUNT 1000 with GROUP 10 waits for 100
    // synced commits.
    exec(db, "COMMIT");
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The Stmt objects are still alive here. close_v2 allows that and frees the connection once
  // their destructors have finalized the last statement.
  sqlite3_close_v2(db);
  std::printf("durable: %ld rows, %.3f s, %.1f per second\n", count, secs, count / secs);
  return 0;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  return tarnwick::run(argc, argv);
}
