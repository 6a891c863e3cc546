// Index database figures: IndexRecording throughput against the same statements through the
// plain SQLite C API, and the large-index operations (100,000 recordings) with their peak
// memory. Run: build/bench/database/database_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/migrate.h"
#include "database/sqlite.h"
#include "util/format.h"
#include "util/hash.h"

namespace tarnwick::database {
namespace {

namespace fs = std::filesystem;

// Argument 0: the temporary directory (disk, with its syncs); 1: /dev/shm (memory), where
// the access layer's own cost is not hidden behind the disk.
fs::path scratch(const std::string& name, int64_t where = 0) {
  // Each call makes a new directory, because the UUID differs every time. The benchmark library
  // may call a benchmark function several times while it settles the iteration count, and each
  // call then starts from an empty index. A value of where other than 1 means the temporary
  // directory.
  fs::path base = where == 1 ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path p = base / ("tarnwick-bench-" + name + "-" + newUUIDv4());
  fs::create_directories(p);
  return p;
}

// 20 topics of which 5 are new: 15 shared by every recording, 5 of its own.
summary::Summary summaryFor(int64_t i) {
  // For i = 7 the own topics are /own/7/0 to /own/7/4. Their schemas, schema-0 to schema-4, repeat
  // in every recording, so only the name sets them apart from another recording's topics.
  summary::Summary s;
  s.MessageStartTime = 1709622489500000000ULL;
  s.MessageEndTime = 1709622490000000000ULL;
  for (int t = 0; t < 15; ++t) {
    s.Topics.push_back({sprintf("/shared/%d", t), "cdr", "ros2msg", "pkg/Msg", "schema-shared"});
  }
  for (int t = 0; t < 5; ++t) {
    s.Topics.push_back(
        {sprintf("/own/%d/%d", i, t), "cdr", "ros2msg", "pkg/Own", sprintf("schema-%d", t)});
  }
  return s;
}

// The result keeps the pointer s, so the summary must outlive it. For i = 205 the path is
// d5/f205.mcap, the size 1205 and the ctime 205 seconds after the base time.
RecordingInfo infoFor(int64_t i, const summary::Summary* s) {
  RecordingInfo info;
  info.Bucket = "recordings";
  info.Path = sprintf("d%d/f%d.mcap", i % 100, i);
  info.Ctime = UTCTimeFromUnixNanos(1700000000000000000LL + i * 1000000000LL);
  info.DeviceName = "robot";
  info.Filesize = 1000 + i;
  info.Summary = s;
  return info;
}

// Setup failures abort the process, since there is nothing to measure without a schema.
std::shared_ptr<sql::Pool> migratedPool(const fs::path& file) {
  auto pool = sql::Pool::Open(file.string());
  if (!pool.ok()) std::abort();
  if (!Migrate(Context::background(), **pool).ok()) std::abort();
  return *pool;
}

void BM_IndexRecording(benchmark::State& state) {
  fs::path dir = scratch("index", state.range(0));
  auto pool = migratedPool(dir / "controller.db");
  auto db = NewDB(Context::background(), pool);
  int64_t i = 0;
  for (auto _ : state) {
    auto s = summaryFor(i);
    // The summary was built from i before i++ runs here, so summary and info carry the same
    // number. Each iteration therefore registers a path this database has not seen.
    Status st = (*db)->IndexRecording(Context::background(), infoFor(i++, &s), false);
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  // The pool and db are still in scope here; Linux lets a file be unlinked while it is open.
  fs::remove_all(dir);
}
// The arguments 0 and 1 select the directory in scratch. Real time is used because waiting for a
// disk sync costs hardly any CPU time and would otherwise drop out of the figure.
BENCHMARK(BM_IndexRecording)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2)
    ->UseRealTime();

// The baseline: the same statements and derivations written against the C API directly.
struct Plain {
  sqlite3* db = nullptr;
  // The open flags leave out SQLITE_OPEN_CREATE, so the migrated file must exist already. With
  // NOMUTEX the connection may be used by one thread at a time only. Foreign key checks are a
  // per-connection setting and have to be switched on here again.
  explicit Plain(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "pragma foreign_keys = on", nullptr, nullptr, nullptr);
  }
  ~Plain() { sqlite3_close_v2(db); }
  // The caller owns the returned statement and must finalize it.
  sqlite3_stmt* prepare(const std::string& q) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &s, nullptr) != SQLITE_OK) std::abort();
    return s;
  }
  // Registers one recording in one transaction: insert the recording, look up its topics by key,
  // insert the unknown ones, then link all of them. It returns false when the link insert or the
  // commit fails; a failed prepare or recording insert aborts the process.
  bool index(const RecordingInfo& info) {
    const summary::Summary& s = *info.Summary;
    struct Row {
      // Points into the summary's topic list, so a Row is valid only while info.Summary is.
      const summary::Topic* t;
      std::string version, key;
    };
    std::vector<Row> rows;
    // Keeps the first topic for each key. A repeated key would otherwise appear twice among the
    // new topics and be linked twice. The linear scan is cheap here: 20 distinct topics need 190
    // comparisons.
    for (const auto& t : s.Topics) {
      std::string v = topicVersion(t.SchemaData);
      std::string k = topicKey(t.Name, v, t.SchemaName, t.MessageEncoding, t.SchemaEncoding);
      bool dup = false;
      for (const Row& r : rows)
        dup = dup || r.key == k;
      if (!dup) rows.push_back({&t, v, k});
    }
    // IMMEDIATE takes the write lock at the start, so no other writer can add a topic between the
    // lookup and the insert below.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // SQLite numbers $-parameters in order of first appearance, so $1 to $9 match the bind indexes
    // 1 to 9 only as long as they appear in this order.
    sqlite3_stmt* ins = prepare(
        "insert into recordings (content_id, bucket, path, filesize, ctime, data_start, data_end, "
        "device_name, auto_import) values ($1, $2, $3, $4, $5, $6, $7, $8, $9) returning id");
    std::string cid = info.ContentID(), ctime = formatTimestamp(info.Ctime);
    std::string start = formatTimestamp(UTCTimeFromUnixNanos(s.MessageStartTime));
    std::string end = formatTimestamp(UTCTimeFromUnixNanos(s.MessageEndTime));
    sqlite3_bind_text(ins, 1, cid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, info.Bucket.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, info.Path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 4, info.Filesize);
    sqlite3_bind_text(ins, 5, ctime.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 6, start.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 7, end.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 8, info.DeviceName.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 9, 0);
    // The returning clause makes the first step yield a row holding the new id. The id is read
    // before the second step, which runs the statement to its end and makes the column value
    // invalid.
    if (sqlite3_step(ins) != SQLITE_ROW) std::abort();
    int64_t recID = sqlite3_column_int64(ins, 0);
    sqlite3_step(ins);
    sqlite3_finalize(ins);

    std::string q = "select id, key from topics where key in (";
    for (size_t i = 0; i < rows.size(); ++i)
      q += i == 0 ? "?" : ", ?";
    sqlite3_stmt* look = prepare(q + ")");
    for (size_t i = 0; i < rows.size(); ++i) {
      sqlite3_bind_text(look, static_cast<int>(i + 1), rows[i].key.c_str(), -1, SQLITE_TRANSIENT);
    }
    std::vector<std::pair<std::string, int64_t>> found;
    while (sqlite3_step(look) == SQLITE_ROW) {
      // The text is copied into a string because SQLite's pointer is valid only until the next
      // step.
      found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(look, 1)),
                         sqlite3_column_int64(look, 0));
    }
    sqlite3_finalize(look);

    std::vector<int64_t> ids;
    std::vector<const Row*> fresh;
    // In an empty database the first recording finds nothing and all 20 topics are fresh; each
    // later one finds the 15 shared topics and has 5 fresh. The pointers into rows stay valid
    // because rows no longer grows.
    for (const Row& r : rows) {
      bool known = false;
      for (auto& f : found)
        known = known || f.first == r.key;
      if (!known) fresh.push_back(&r);
    }
    // Skipped when nothing is new, since an insert with no value group is not valid SQL.
    if (!fresh.empty()) {
      std::string tq =
          "insert into topics (name, version, message_encoding, schema, schema_name, "
          "schema_encoding, key) values ";
      for (size_t i = 0; i < fresh.size(); ++i)
        tq += i == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?)";
      sqlite3_stmt* ti = prepare(tq + " returning id");
      // The index runs on across the rows, seven parameters each: 5 fresh topics use 1 to 35, and
      // the second topic starts at 8.
      int n = 1;
      for (const Row* r : fresh) {
        sqlite3_bind_text(ti, n++, r->t->Name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ti, n++, r->version.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ti, n++, r->t->MessageEncoding.c_str(), -1, SQLITE_TRANSIENT);
        // Bound as a blob with its length, so zero bytes inside a schema do not cut it short.
        sqlite3_bind_blob(ti, n++, r->t->SchemaData.data(),
                          static_cast<int>(r->t->SchemaData.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(ti, n++, r->t->SchemaName.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ti, n++, r->t->SchemaEncoding.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ti, n++, r->key.c_str(), -1, SQLITE_TRANSIENT);
      }
      while (sqlite3_step(ti) == SQLITE_ROW)
        ids.push_back(sqlite3_column_int64(ti, 0));
      sqlite3_finalize(ti);
    }
    // The order of ids does not matter, because every one is linked to the same recording.
    for (auto& f : found)
      ids.push_back(f.second);
    // Needs at least one id to form a valid statement; summaryFor always supplies 20 topics, which
    // makes 40 parameters.
    std::string lq = "insert into recording_topics (recording_id, topic_id) values ";
    for (size_t i = 0; i < ids.size(); ++i)
      lq += i == 0 ? "(?, ?)" : ", (?, ?)";
    sqlite3_stmt* li = prepare(lq);
    int n = 1;
    for (int64_t id : ids) {
      sqlite3_bind_int64(li, n++, recID);
      sqlite3_bind_int64(li, n++, id);
    }
    bool ok = sqlite3_step(li) == SQLITE_DONE;
    sqlite3_finalize(li);
    // COMMIT runs only after a successful link insert. On false the caller ends the run through
    // SkipWithError.
    return ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
};

void BM_IndexRecordingPlainC(benchmark::State& state) {
  fs::path dir = scratch("plain", state.range(0));
  // The pool is dropped at once; only the schema it leaves in the file is needed.
  migratedPool(dir / "controller.db").reset();
  Plain plain((dir / "controller.db").string());
  int64_t i = 0;
  for (auto _ : state) {
    auto s = summaryFor(i);
    if (!plain.index(infoFor(i++, &s))) state.SkipWithError("plain index failed");
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
// The settings must stay equal to those of BM_IndexRecording, or the two figures cannot be
// compared.
BENCHMARK(BM_IndexRecordingPlainC)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2)
    ->UseRealTime();

// ---- 100,000 recordings ----

constexpr int64_t kRecordings = 100000;

// Peak resident memory since the last reset, in kB (VmHWM); reset with clear_refs.
int64_t readStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix. stoll skips the blanks and stops at the unit, so
    // "VmRSS:  5120 kB" gives 5120; a missing key gives 0.
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
  }
  return 0;
}
void resetPeak() {
  // Writing 5 sets the peak back to the current resident size. The temporary stream is flushed and
  // closed at the end of the statement, so the reset has happened when this returns.
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Large {
  fs::path dir = scratch("large");
  std::shared_ptr<sql::Pool> pool;
  std::shared_ptr<DB> db;

  Large() {
    pool = migratedPool(dir / "controller.db");
    // Bulk load on one raw connection, without per-commit syncs: only the content matters.
    sqlite3* raw = nullptr;
    sqlite3_open((dir / "controller.db").string().c_str(), &raw);
    // All rows go into one transaction, opened here and committed by the last exec on this
    // connection.
    sqlite3_exec(raw, "pragma synchronous = off; begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(raw,
                       "insert into recordings (content_id, bucket, path, filesize, ctime, "
                       "data_start, data_end, device_name) values (?, 'recordings', ?, 1, ?, ?, ?, "
                       "'robot')",
                       -1, &ins, nullptr);
    for (int64_t i = 0; i < kRecordings; ++i) {
      std::string cid = HexMD5(std::to_string(i));
      std::string path = sprintf("d%d/f%d.mcap", i % 100, i);
      std::string ctime =
          formatTimestamp(UTCTimeFromUnixNanos(1700000000000000000LL + i * 1000000000LL));
      sqlite3_bind_text(ins, 1, cid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, ctime.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 4, ctime.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 5, ctime.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      // A stepped statement has to be reset before new values can be bound to it.
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    // With ids 1 to 100,000 this adds 1,000 reports, the highest naming recording 100,000, which
    // is what BM_GetLastReportedRecordingID checks for.
    sqlite3_exec(raw,
                 "insert into recording_reports (time, last_reported_recording_id, "
                 "submission_count) select '2024-01-01T00:00:00Z', id, 100 from recordings where "
                 "id % 100 = 0; commit",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    db = *NewDB(Context::background(), pool);
    // The matching tree: one empty file per recording.
    for (int d = 0; d < 100; ++d)
      fs::create_directories(dir / "store" / sprintf("d%d", d));
    // The paths repeat those stored in the index, 1,000 files in each of the 100 directories. A
    // difference would make the reconcile benchmark report calls and fail.
    for (int64_t i = 0; i < kRecordings; ++i) {
      std::ofstream(dir / "store" / sprintf("d%d/f%d.mcap", i % 100, i));
    }
  }
  ~Large() { fs::remove_all(dir); }
};

// The benchmarks below share this data set, so an operation that changed it would change what the
// later ones measure.
Large& large() {
  static Large l;  // built on first use; its folder is removed at exit
  return l;
}

// Runs op once per iteration and reports the largest memory growth seen in any of them, in kB.
template <class F>
void measured(benchmark::State& state, F&& op) {
  // Fetched before the loop, so building the data set is not timed.
  Large& l = large();
  int64_t peak = 0;
  for (auto _ : state) {
    malloc_trim(0);  // so that freed memory from earlier runs does not hide this one's peak
    // Read just before the reset, so the difference is the growth during op: 40,000 kB before and
    // a peak of 52,000 kB give 12,000.
    int64_t before = readStatus("VmRSS:");
    resetPeak();
    op(l, state);
    peak = std::max(peak, readStatus("VmHWM:") - before);
  }
  state.counters["peak_extra_kB"] = static_cast<double>(peak);
}

void BM_GetRecordingsAllLive(benchmark::State& state) {
  measured(state, [](Large& l, benchmark::State& st) {
    auto r =
        l.db->GetRecordings(Context::background(), std::nullopt, std::nullopt, std::nullopt, false);
    if (!r.ok() || r->size() != kRecordings) st.SkipWithError("GetRecordings");
  });
}
BENCHMARK(BM_GetRecordingsAllLive)->Unit(benchmark::kMillisecond);

void BM_GetRecordingsToExpire1000(benchmark::State& state) {
  // The cutoff lies after every loaded ctime, the latest being 1,700,099,999 seconds, so the check
  // can expect a full 1,000 results.
  auto cutoff = UTCTimeFromUnixNanos(1800000000000000000LL);
  measured(state, [&](Large& l, benchmark::State& st) {
    auto r = l.db->GetRecordingsToExpire(Context::background(), cutoff, cutoff, 1000);
    if (!r.ok() || r->size() != 1000) st.SkipWithError("GetRecordingsToExpire");
  });
}
BENCHMARK(BM_GetRecordingsToExpire1000)->Unit(benchmark::kMillisecond);

void BM_GetLastReportedRecordingID(benchmark::State& state) {
  measured(state, [](Large& l, benchmark::State& st) {
    auto r = l.db->GetLastReportedRecordingID(Context::background());
    if (!r.ok() || *r != kRecordings) st.SkipWithError("GetLastReportedRecordingID");
  });
}
BENCHMARK(BM_GetLastReportedRecordingID)->Unit(benchmark::kMicrosecond);

void BM_ReconcileInMemoryMatchingTree(benchmark::State& state) {
  measured(state, [](Large& l, benchmark::State& st) {
    // Both callbacks count into calls, which must stay 0 because tree and index agree.
    int64_t calls = 0;
    Status s = l.db->ReconcileInMemory(
        Context::background(), (l.dir / "store").string(), [&](const std::string&) { ++calls; },
        [&](const std::string&) { ++calls; });
    if (!s.ok() || calls != 0) st.SkipWithError("ReconcileInMemory");
  });
}
BENCHMARK(BM_ReconcileInMemoryMatchingTree)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick::database

BENCHMARK_MAIN();
