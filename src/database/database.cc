#include "database/database.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "database/migrate.h"
#include "logging/log.h"
#include "metrics/metrics.h"
#include "util/file_descriptor.h"
#include "util/format.h"
#include "util/hash.h"
#include "util/os_error.h"
#include "util/trusted_clock.h"

namespace tarnwick::database {
namespace {

// "(?, ?), (?, ?)": groups of placeholders for multi-row statements.
std::string placeholderGroups(size_t groups, size_t perGroup) {
  std::string group = "(";
  for (size_t i = 0; i < perGroup; ++i)
    group += i == 0 ? "?" : ", ?";
  group += ")";
  std::string out;
  out.reserve(groups * (group.size() + 2));
  for (size_t i = 0; i < groups; ++i) {
    if (i > 0) out += ", ";
    out += group;
  }
  return out;
}

// Statements built from a list bind at most this many parameters: the engine's limit in
// builds that keep its historical default, so no build can refuse a statement for it.
// Longer lists are split into consecutive slices, one statement each.
constexpr size_t kMaxParameters = 999;

// Calls fn(first, count) for consecutive slices of n items of perItem parameters each, in
// order, stopping at the first failure.
template <class F>
Status forEachSlice(size_t n, size_t perItem, F&& fn) {
  const size_t slice = kMaxParameters / perItem;
  for (size_t first = 0; first < n; first += slice) {
    TW_RETURN_IF_ERROR(fn(first, std::min(slice, n - first)));
  }
  return OkStatus();
}

// Runs a query and scans each row, as it is read, into a record of type T.
template <class T>
Result<std::vector<T>> selectRecords(sql::Queryer& q, const Context& ctx, std::string_view query,
                                     const sql::Args& args = {}) {
  std::vector<T> out;
  TW_RETURN_IF_ERROR(q.SelectContext(ctx, query, args, [&](const sql::Row& row) -> Status {
    TW_ASSIGN_OR_RETURN(T rec, T::fromRow(row));
    out.push_back(std::move(rec));
    return OkStatus();
  }));
  return out;
}

// The topic rows of a summary, in its order, each key once (the first occurrence wins).
std::vector<Topic> topicRows(const summary::Summary& s) {
  std::vector<Topic> rows;
  rows.reserve(s.Topics.size());
  std::unordered_map<std::string, bool> seen;
  for (const summary::Topic& t : s.Topics) {
    Topic row;
    row.Name = t.Name;
    row.MessageEncoding = t.MessageEncoding;
    row.SchemaName = t.SchemaName;
    row.SchemaEncoding = t.SchemaEncoding;
    row.Schema = t.SchemaData;
    row.Version = topicVersion(row.Schema);
    row.Key =
        topicKey(row.Name, row.Version, row.SchemaName, row.MessageEncoding, row.SchemaEncoding);
    if (seen.emplace(row.Key, true).second) rows.push_back(std::move(row));
  }
  return rows;
}

// An unsigned 64-bit value as the signed integer of the same bits (SQLite's integers).
sql::Value storedBits(const std::optional<uint64_t>& v) {
  if (!v) return sql::Value();
  return sql::Value(static_cast<long long>(*v));
}

Result<int64_t> insertRecording(const Context& ctx, sql::Tx& tx, const RecordingInfo& info,
                                const summary::Summary& s, bool autoImport) {
  auto row = tx.QueryRowxContext(
      ctx,
      "insert into recordings (content_id, bucket, path, filesize, ctime, data_start, data_end, "
      "device_name, auto_import, indexed_at, file_device, file_inode, mtime) values ($1, $2, $3, "
      "$4, $5, $6, $7, $8, $9, $10, $11, $12, $13) returning id",
      {info.ContentID(), info.Bucket, info.Path, static_cast<long long>(info.Filesize),
       formatTimestamp(info.Ctime),
       formatTimestamp(UTCTimeFromUnixNanos(static_cast<int64_t>(s.MessageStartTime))),
       formatTimestamp(UTCTimeFromUnixNanos(static_cast<int64_t>(s.MessageEndTime))),
       info.DeviceName, autoImport,
       info.IndexedAt ? sql::Value(formatTimestamp(*info.IndexedAt)) : sql::Value(),
       storedBits(info.FileDevice), storedBits(info.FileInode),
       info.Mtime ? sql::Value(formatTimestamp(*info.Mtime)) : sql::Value()});
  if (!row.ok()) {
    if (sql::isUniqueViolation(row.error())) {
      return Fail(Error::of(kRecordingAlreadyIndexed).withCause(row.error()));
    }
    return Fail(errorf("failed to insert recording: %w", row.error()));
  }
  if (!row->has_value()) return Fail(Error("failed to insert recording: no id returned"));
  return sql::asInt64((*row)->at(0));
}

// Adds the ids of the given keys that are stored to found.
Status lookUpKeys(const Context& ctx, sql::Tx& tx, const sql::Args& keys,
                  std::unordered_map<std::string, int64_t>& found) {
  std::string query = "select id, key from topics where key in (";
  for (size_t i = 0; i < keys.size(); ++i)
    query += i == 0 ? "?" : ", ?";
  query += ")";
  auto cursor = tx.QueryContext(ctx, query, keys);
  if (!cursor.ok()) return Fail(errorf("failed to look up topics by key: %w", cursor.error()));
  for (;;) {
    auto has = cursor->next();
    if (!has.ok()) return Fail(errorf("failed to scan row: %w", has.error()));
    if (!*has) return OkStatus();
    int64_t id = 0;
    std::string key;
    Status a = sql::scanColumn(cursor->row(), "id", id);
    Status b = sql::scanColumn(cursor->row(), "key", key);
    if (!a.ok()) return Fail(errorf("failed to scan row: %w", a.error()));
    if (!b.ok()) return Fail(errorf("failed to scan row: %w", b.error()));
    found.emplace(std::move(key), id);
  }
}

// The ids of the keys already stored, by key; the rows' keys are looked up a slice at a
// time.
Result<std::unordered_map<std::string, int64_t>> lookUpTopics(const Context& ctx, sql::Tx& tx,
                                                              const std::vector<Topic>& rows) {
  std::unordered_map<std::string, int64_t> found;
  TW_RETURN_IF_ERROR(forEachSlice(rows.size(), 1, [&](size_t first, size_t count) -> Status {
    sql::Args args;
    args.reserve(count);
    for (size_t i = first; i < first + count; ++i)
      args.emplace_back(rows[i].Key);
    return lookUpKeys(ctx, tx, args, found);
  }));
  return found;
}

// Inserts the rows, a slice per statement, and appends their ids in the order returned.
Status insertTopics(const Context& ctx, sql::Tx& tx, const std::vector<const Topic*>& rows,
                    std::vector<int64_t>& ids) {
  return forEachSlice(rows.size(), 7, [&](size_t first, size_t count) -> Status {
    sql::Args args;
    args.reserve(count * 7);
    for (size_t i = first; i < first + count; ++i) {
      const Topic& t = *rows[i];
      args.insert(args.end(), {t.Name, t.Version, t.MessageEncoding, sql::Blob{t.Schema},
                               t.SchemaName, t.SchemaEncoding, t.Key});
    }
    auto inserted = tx.SelectContext(
        ctx,
        "insert into topics (name, version, message_encoding, schema, schema_name, "
        "schema_encoding, key) values " +
            placeholderGroups(count, 7) + " returning id",
        args);
    if (!inserted.ok()) {
      return Fail(errorf("failed to insert topics: %w",
                         errorf("failed to insert topics: %w", inserted.error())));
    }
    for (const sql::Row& row : *inserted) {
      auto id = sql::asInt64(row.at(0));
      if (!id.ok()) return Fail(errorf("failed to insert topics: %w", id.error()));
      ids.push_back(*id);
    }
    return OkStatus();
  });
}

// Stores the topics not yet known and returns the ids of all of them: the new ones first.
Result<std::vector<int64_t>> storeTopics(const Context& ctx, sql::Tx& tx,
                                         const std::vector<Topic>& rows) {
  auto found = lookUpTopics(ctx, tx, rows);
  if (!found.ok()) return Fail(errorf("failed to look up topics: %w", found.error()));
  std::vector<const Topic*> fresh;
  for (const Topic& t : rows) {
    if (found->count(t.Key) == 0) fresh.push_back(&t);
  }
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  TW_RETURN_IF_ERROR(insertTopics(ctx, tx, fresh, ids));
  for (const auto& [key, id] : *found)
    ids.push_back(id);
  return ids;
}

Status linkTopics(const Context& ctx, sql::Tx& tx, int64_t recordingID,
                  const std::vector<int64_t>& topicIDs) {
  return forEachSlice(topicIDs.size(), 2, [&](size_t first, size_t count) -> Status {
    sql::Args args;
    args.reserve(count * 2);
    for (size_t i = first; i < first + count; ++i) {
      args.emplace_back(static_cast<long long>(recordingID));
      args.emplace_back(static_cast<long long>(topicIDs[i]));
    }
    auto r = tx.ExecContext(ctx,
                            "insert into recording_topics (recording_id, topic_id) values " +
                                placeholderGroups(count, 2),
                            args);
    if (!r.ok()) return Fail(errorf("failed to insert recording topics: %w", r.error()));
    return OkStatus();
  });
}

// Reconciliation's walk: every entry under dir that is not a directory, handed to onFile
// with its path below the root (rel is dir's), depth first; symbolic links are reported, not
// followed. A directory's files come in byte order, in runs of at most kSortedRun names (a
// larger directory gives several runs, each in byte order), and its subdirectories after
// them, in byte order, so that one stream is open at a time and only a run of names and one
// directory's subdirectories wait, never the files of a tree however flat. The order matters
// to what the files become: rows inserted in the order of their paths fill the path indexes
// a few pages at a time, where the order a directory lists them in (a hash order on most
// file systems) spreads every group commit over all of the indexes' pages.
constexpr size_t kSortedRun = 32768;

Status walkTree(const std::string& dir, const std::string& rel,
                const std::function<Status(std::string)>& onFile) {
  std::vector<std::string> subdirs;
  std::vector<std::string> run;
  auto emitRun = [&]() -> Status {
    std::sort(run.begin(), run.end());
    for (std::string& name : run) {
      std::string path = rel.empty() ? std::string() : rel + "/";
      path += name;
      TW_RETURN_IF_ERROR(onFile(std::move(path)));
    }
    run.clear();
    return OkStatus();
  };
  {
    DirStream d = DirStream::open(dir.c_str());
    if (!d.valid()) return Fail(osError("open", dir, errno));
    errno = 0;
    while (dirent* e = readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") {
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          std::string full = dir.back() == '/' ? dir : dir + "/";
          full += name;
          struct stat st {};
          if (lstat(full.c_str(), &st) != 0) {
            int err = errno;
            TW_RETURN_IF_ERROR(emitRun());
            return Fail(osError("lstat", full, err));
          }
          isDir = S_ISDIR(st.st_mode);
        }
        if (isDir) {
          subdirs.emplace_back(name);
        } else {
          run.emplace_back(name);
          if (run.size() >= kSortedRun) TW_RETURN_IF_ERROR(emitRun());
        }
      }
      errno = 0;  // what onFile did says nothing about the stream
    }
    // The files listed before a failed read are handed on all the same, as they were read.
    int err = errno;
    TW_RETURN_IF_ERROR(emitRun());
    if (err != 0) return Fail(osError("readdirent", dir, err));
  }
  std::sort(subdirs.begin(), subdirs.end());
  for (const std::string& name : subdirs) {
    TW_RETURN_IF_ERROR(walkTree(dir.back() == '/' ? dir + name : dir + "/" + name,
                                rel.empty() ? name : rel + "/" + name, onFile));
  }
  return OkStatus();
}

// Whether the walk of root (a directory) finds the entry at rel: a path of plain names
// (none empty, "." or ".."), each directory on it a real directory, not a link, and the
// entry itself no directory. dirSeen is the last directory found so, to spare its checks
// for the next path of the same directory. An error other than a missing entry is a
// failure: nothing is taken for gone that could not be looked at.
Result<bool> foundByWalk(const std::string& root, const std::string& rel, std::string& dirSeen) {
  if (rel.empty() || rel.front() == '/' || rel.back() == '/') return false;
  size_t slash = rel.rfind('/');
  std::string_view dirPart =
      slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
  for (size_t at = 0; at <= rel.size();) {
    size_t next = std::min(rel.find('/', at), rel.size());
    std::string_view name = std::string_view(rel).substr(at, next - at);
    if (name.empty() || name == "." || name == "..") return false;
    at = next + 1;
  }
  std::string base = root.back() == '/' ? root : root + "/";
  auto look = [&](std::string_view part, bool wantDir) -> Result<bool> {
    std::string full = base;
    full += part;
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return Fail(osError("lstat", full, errno));
    }
    return S_ISDIR(st.st_mode) == wantDir;
  };
  if (!dirPart.empty() && dirPart != dirSeen) {
    for (size_t at = 0; at <= dirPart.size();) {
      size_t next = std::min(dirPart.find('/', at), dirPart.size());
      TW_ASSIGN_OR_RETURN(bool isDir, look(dirPart.substr(0, next), true));
      if (!isDir) return false;
      at = next + 1;
    }
    dirSeen = std::string(dirPart);
  }
  return look(rel, false);
}

Result<int64_t> countOf(const Context& ctx, ExtBeginnerxContext& db, const char* query) {
  TW_ASSIGN_OR_RETURN(auto row, db.QueryRowxContext(ctx, query));
  if (!row.has_value()) return int64_t{0};
  return sql::asInt64(row->at(0));
}

}  // namespace

// ---- records ----

Result<Recording> Recording::fromRow(const sql::Row& row) {
  Recording r;
  for (Status st :
       {sql::scanColumn(row, "id", r.ID), sql::scanColumn(row, "recording_id", r.RecordingID),
        sql::scanColumn(row, "content_id", r.ContentID), sql::scanColumn(row, "bucket", r.Bucket),
        sql::scanColumn(row, "path", r.Path), sql::scanColumn(row, "filesize", r.Filesize),
        sql::scanColumn(row, "ctime", r.Ctime), sql::scanColumn(row, "data_start", r.DataStart),
        sql::scanColumn(row, "data_end", r.DataEnd),
        sql::scanColumn(row, "device_name", r.DeviceName),
        sql::scanColumn(row, "auto_import", r.AutoImport),
        sql::scanColumn(row, "deleted_by_other", r.DeletedByOther),
        sql::scanColumn(row, "file_device", r.FileDevice),
        sql::scanColumn(row, "file_inode", r.FileInode), sql::scanColumn(row, "mtime", r.Mtime),
        sql::scanColumn(row, "deletion_accepted_at", r.DeletionAcceptedAt)}) {
    if (!st.ok()) return Fail(st.error());
  }
  return r;
}

Result<Topic> Topic::fromRow(const sql::Row& row) {
  Topic t;
  for (Status st :
       {sql::scanColumn(row, "id", t.ID), sql::scanColumn(row, "name", t.Name),
        sql::scanColumn(row, "version", t.Version),
        sql::scanColumn(row, "message_encoding", t.MessageEncoding),
        sql::scanColumn(row, "schema", t.Schema), sql::scanColumn(row, "schema_name", t.SchemaName),
        sql::scanColumn(row, "schema_encoding", t.SchemaEncoding),
        sql::scanColumn(row, "key", t.Key)}) {
    if (!st.ok()) return Fail(st.error());
  }
  return t;
}

Result<ImportRequest> ImportRequest::fromRow(const sql::Row& row) {
  ImportRequest r;
  for (Status st :
       {sql::scanColumn(row, "id", r.ID), sql::scanColumn(row, "content_id", r.ContentID),
        sql::scanColumn(row, "device_id", r.DeviceID),
        sql::scanColumn(row, "device_name", r.DeviceName),
        sql::scanColumn(row, "uploaded", r.Uploaded)}) {
    if (!st.ok()) return Fail(st.error());
  }
  return r;
}

Result<RecordingForImport> RecordingForImport::fromRow(const sql::Row& row) {
  RecordingForImport r;
  for (Status st : {sql::scanColumn(row, "content_id", r.ContentID),
                    sql::scanColumn(row, "device_id", r.DeviceID),
                    sql::scanColumn(row, "device_name", r.DeviceName)}) {
    if (!st.ok()) return Fail(st.error());
  }
  return r;
}

std::string RecordingInfo::ContentID() const {
  return HexMD5(Bucket + Path + formatTimestamp(Ctime));
}

// ---- construction ----

Option WithSlowQueryLogging(std::chrono::nanoseconds minDuration) {
  return [minDuration](Config& c) { c.SlowQueryLoggingConfig.MinStatementDuration = minDuration; };
}

Option WithSlowQueryParameterLogging(bool logParameters) {
  return [logParameters](Config& c) { c.SlowQueryLoggingConfig.LogParameters = logParameters; };
}

Result<std::shared_ptr<DB>> NewDB(const Context&, std::shared_ptr<sql::Pool> opened,
                                  const std::vector<Option>& options) {
  TW_RETURN_IF_ERROR(opened->AddConnectionHook(
      [](sqlite3* handle) { return sql::execOnHandle(handle, "pragma foreign_keys = on"); }));
  // Write-ahead logging: a commit appends to the log and syncs it once (synchronous = full
  // keeps a committed transaction through a power cut), and readers, a long listing
  // included, never hold writers up. The mode is stored in the file; a file that cannot
  // switch now (another process holds it open) stays in its journal mode, just as durable.
  TW_RETURN_IF_ERROR(opened->AddConnectionHook([](sqlite3* handle) {
    sql::execOnHandle(handle, "pragma journal_mode = wal").ignore();
    // A page cache of 512 KiB per connection holds the upper levels of every index; the
    // engine's default of 2 MiB only keeps the pages of the last full scan (statistics, a
    // listing) resident in each pooled connection.
    return sql::execOnHandle(handle, "pragma synchronous = full; pragma cache_size = -512");
  }));
  Config config;
  for (const Option& option : options)
    option(config);
  std::shared_ptr<ChangeSignal> changes = opened->changes();
  return std::make_shared<DB>(
      std::make_unique<SlowQueryLogger>(std::move(opened), config.SlowQueryLoggingConfig),
      std::move(changes));
}

Status DB::WithTransaction(const std::function<Status(sql::Tx&)>& fn) {
  return sql::WithTransaction(*db_, fn);
}

// ---- recordings ----

// ---- group commit ----

// One caller of inGroupCommit, waiting on a condition and a lock of its own: the leader
// that wakes it holds only this lock, so that a woken caller never waits for the lock of
// the whole queue.
struct DB::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;   // its registrations were committed (or failed); guarded by mu
  bool leads = false;  // it commits the next group; guarded by mu

  // Sets done or leads and wakes the caller. Notified while mu is held: the caller cannot
  // return, and take its condition with it, before it has been notified.
  void wake(bool Waiter::*what) {
    std::lock_guard lock(mu);
    this->*what = true;
    cv.notify_one();
  }
};

struct DB::Pending {
  const std::function<Status(sql::Tx&)>* fn = nullptr;
  Waiter* waiter = nullptr;
  Status result = OkStatus();
};

// The first caller that finds no group being committed leads: it takes every registration
// queued so far, its own included, commits them and hands each its outcome. Callers that
// arrive meanwhile queue for the next group, whose lead the leader hands to the first of
// them before it wakes its own group, so that the next commit starts at once. No thread of
// its own, no added wait: a lone caller commits at once, and a group forms only from
// callers that would have waited for the write lock anyway.
std::vector<Status> DB::inGroupCommit(const std::vector<std::function<Status(sql::Tx&)>>& fns) {
  std::vector<Status> out;
  if (fns.empty()) return out;
  std::vector<Pending> mine(fns.size());
  Waiter me;
  bool leads = false;
  {
    std::lock_guard lock(groupMu_);
    // Queued together, so they are committed in one group and in this order.
    for (size_t i = 0; i < fns.size(); ++i) {
      mine[i].fn = &fns[i];
      mine[i].waiter = &me;
      queued_.push_back(&mine[i]);
    }
    if (!committing_) committing_ = leads = true;
  }
  if (!leads) {
    std::unique_lock lock(me.mu);
    me.cv.wait(lock, [&] { return me.done || me.leads; });
    leads = !me.done;
  }
  if (leads) {
    std::vector<Pending*> group;
    {
      std::lock_guard lock(groupMu_);
      group.swap(queued_);
    }
    commitGroup(group);
    Waiter* next = nullptr;
    {
      std::lock_guard lock(groupMu_);
      if (queued_.empty()) {
        committing_ = false;
      } else {
        next = queued_.front()->waiter;
      }
    }
    if (next != nullptr) next->wake(&Waiter::leads);
    // A woken caller returns at once, and its registrations go with it: the callers are
    // found before the first is woken. A caller's registrations are queued together.
    std::vector<Waiter*> callers;
    for (Pending* r : group) {
      if (r->waiter != &me && (callers.empty() || callers.back() != r->waiter)) {
        callers.push_back(r->waiter);
      }
    }
    for (Waiter* w : callers)
      w->wake(&Waiter::done);
  }
  out.reserve(mine.size());
  for (Pending& r : mine)
    out.push_back(std::move(r.result));
  return out;
}

// One transaction for the group. It is first tried without a savepoint per registration:
// a savepoint keeps the pages each registration changes to undo it, and in a large group
// those journals outgrow memory and go to a temporary file that every later registration of
// the transaction then writes to (ten times what the log takes). Should any registration
// fail, that transaction is rolled back whole and the group run again with a savepoint per
// registration: a failed one (a duplicate included) is rolled back to its savepoint and
// keeps its own error while the others carry on. Only the commit makes any of them durable,
// so each caller learns its outcome after it.
void DB::failToBegin(const std::vector<Pending*>& group, const Error& err) {
  Status st = Fail(errorf("failed to initialize transaction: %w", err));
  for (Pending* r : group)
    r->result = st;
}

void DB::commitGroup(const std::vector<Pending*>& group) {
  if (commitWhole(group)) return;
  const Context bg = Context::background();
  auto tx = db_->Beginx();
  if (!tx.ok()) return failToBegin(group, tx.error());
  sql::Tx& t = **tx;
  // After a failure of the savepoint statements the transaction cannot be trusted: it is
  // rolled back whole and every registration fails, the ones that had succeeded with the
  // statement's error.
  auto abandon = [&](size_t failedAt, const Error& err) {
    t.Rollback().ignore();
    for (size_t i = 0; i < group.size(); ++i) {
      Pending& r = *group[i];
      if (i == failedAt && !r.result.ok()) {
        r.result =
            Fail(errorf("rollback failed with %w - original error: %w", err, r.result.error()));
      } else if (r.result.ok()) {
        r.result = Fail(err);
      }
    }
  };
  for (size_t i = 0; i < group.size(); ++i) {
    Pending& r = *group[i];
    auto begun = t.ExecContext(bg, "savepoint registration");
    if (!begun.ok()) return abandon(i, begun.error());
    r.result = (*r.fn)(t);
    if (!r.result.ok()) {
      auto undone = t.ExecContext(bg, "rollback to registration");
      if (!undone.ok()) return abandon(i, undone.error());
    }
    auto ended = t.ExecContext(bg, "release registration");
    if (!ended.ok()) return abandon(i, ended.error());
  }
  Status committed = t.Commit();
  if (committed.ok()) return;
  for (Pending* r : group) {
    if (r->result.ok()) r->result = committed;
  }
}

bool DB::commitWhole(const std::vector<Pending*>& group) {
  auto tx = db_->Beginx();
  if (!tx.ok()) {  // a second try would only wait for the lock as long again
    failToBegin(group, tx.error());
    return true;
  }
  sql::Tx& t = **tx;
  for (Pending* r : group) {
    r->result = (*r->fn)(t);
    if (!r->result.ok()) {
      t.Rollback().ignore();
      if (group.size() > 1) return false;
      return true;  // a lone registration's failure is its own, and nothing was stored
    }
  }
  Status committed = t.Commit();
  if (!committed.ok()) {
    for (Pending* r : group)
      r->result = committed;
  }
  return true;
}

Status DB::IndexRecording(const Context& ctx, const RecordingInfo& info, bool autoImport) {
  std::vector<Status> out = IndexRecordings(ctx, {{info, autoImport}});
  return std::move(out.front());
}

std::vector<Status> DB::IndexRecordings(const Context& ctx,
                                        const std::vector<Registration>& registrations) {
  static const summary::Summary kEmpty;
  std::vector<std::vector<Topic>> topics;
  std::vector<std::function<Status(sql::Tx&)>> fns;
  topics.reserve(registrations.size());
  fns.reserve(registrations.size());
  for (const auto& [info, autoImport] : registrations) {
    const summary::Summary& s = info.Summary != nullptr ? *info.Summary : kEmpty;
    const std::vector<Topic>& rows = topics.emplace_back(topicRows(s));
    fns.emplace_back(
        [&ctx, &info = info, autoImport = autoImport, &s, &rows](sql::Tx& tx) -> Status {
          auto recordingID = insertRecording(ctx, tx, info, s, autoImport);
          if (!recordingID.ok()) {
            if (isKind(recordingID.error(), kRecordingAlreadyIndexed))
              return Fail(recordingID.error());
            return Fail(errorf("failed to insert recording: %w", recordingID.error()));
          }
          auto topicIDs = storeTopics(ctx, tx, rows);
          if (!topicIDs.ok()) return Fail(errorf("failed to insert topics: %w", topicIDs.error()));
          Status linked = linkTopics(ctx, tx, *recordingID, *topicIDs);
          if (!linked.ok()) {
            return Fail(errorf("failed to insert recording topics: %w", linked.error()));
          }
          return OkStatus();
        });
  }
  return inGroupCommit(fns);
}

Result<Recording> DB::GetRecording(const Context& ctx, const std::string& contentID) {
  TW_ASSIGN_OR_RETURN(
      auto row, db_->QueryRowxContext(ctx,
                                      "select content_id, recording_id, bucket, deleted_by_other, "
                                      "path, filesize, ctime, data_start, data_end, "
                                      "device_name, auto_import, file_device, file_inode, "
                                      "mtime from recordings where "
                                      "content_id = $1 and deleted_at is null",
                                      {contentID}));
  if (!row.has_value()) return Fail(Error::of(kRecordingNotInIndex));
  return Recording::fromRow(*row);
}

namespace {
constexpr const char* kRecordingsAtQuery =
    "select id, content_id, bucket, path, filesize, ctime, device_name, file_device, file_inode, "
    "mtime from recordings where path = $1 and bucket = $2 and ";
}  // namespace

Result<std::vector<Recording>> DB::GetLiveRecordingsAt(const Context& ctx,
                                                       const std::string& bucket,
                                                       const std::string& path) {
  return selectRecords<Recording>(
      *db_, ctx, std::string(kRecordingsAtQuery) + "deleted_at is null order by id",
      {path, bucket});
}

Result<std::vector<Recording>> DB::GetRecordingsHoldingFileAt(const Context& ctx,
                                                              const std::string& bucket,
                                                              const std::string& path) {
  // A row marked by retention keeps its file until the file is deleted and the row removed;
  // one deleted by someone else no longer names a file of ours.
  return selectRecords<Recording>(
      *db_, ctx,
      std::string(kRecordingsAtQuery) +
          "(deleted_at is null or coalesce(deleted_by_other, 0) not in (1, 'true')) order by id",
      {path, bucket});
}

Status DB::MarkRecordingReplaced(const Context& ctx, const std::string& contentID) {
  TW_RETURN_IF_ERROR(db_->ExecContext(ctx,
                                      "update recordings set deleted_at = $1, deleted_by_other = "
                                      "TRUE where content_id = $2 and deleted_at is null",
                                      {formatTimestamp(nowUTC()), contentID}));
  return OkStatus();
}

Result<std::vector<Recording>> DB::GetRecordings(const Context& ctx, std::optional<int64_t> afterID,
                                                 std::optional<TimePoint> createdBefore,
                                                 std::optional<int64_t> limit, bool deleted) {
  std::string query =
      "select id, content_id, bucket, path, filesize, ctime, data_start, data_end, device_name, "
      "deleted_by_other, auto_import from recordings";
  query += deleted ? " where deleted_at is not null" : " where deleted_at is null";
  sql::Args args;
  if (afterID) {
    args.emplace_back(static_cast<long long>(*afterID));
    query += sprintf(" and recordings.id > $%d", args.size());
  }
  if (createdBefore) {
    args.emplace_back(formatTimestamp(*createdBefore));
    query += sprintf(" and ctime < $%d", args.size());
  }
  query += " order by recordings.id";
  if (limit) {
    args.emplace_back(static_cast<long long>(*limit));
    query += sprintf(" limit $%d", args.size());
  }
  return selectRecords<Recording>(*db_, ctx, query, args);
}

Result<RecordingCursor> DB::ListRecordings(const Context& ctx) {
  TW_ASSIGN_OR_RETURN(
      sql::Rows rows,
      db_->QueryContext(ctx,
                        "select id, content_id, bucket, path, filesize, ctime, data_start, "
                        "data_end, device_name, deleted_by_other, auto_import from recordings "
                        "where deleted_at is null order by recordings.id"));
  return RecordingCursor(std::move(rows));
}

Result<std::vector<Recording>> DB::LatestRecordings(const Context& ctx, int64_t limit) {
  return selectRecords<Recording>(
      *db_, ctx,
      "select id, content_id, bucket, path, filesize, ctime, data_start, data_end, device_name, "
      "deleted_by_other, auto_import from recordings where deleted_at is null order by "
      "recordings.id desc limit $1",
      {static_cast<long long>(limit)});
}

Result<std::optional<Recording>> RecordingCursor::next() {
  TW_ASSIGN_OR_RETURN(bool has, rows_.next());
  if (!has) return std::optional<Recording>();
  TW_ASSIGN_OR_RETURN(Recording rec, Recording::fromRow(rows_.row()));
  return std::optional<Recording>(std::move(rec));
}

Result<std::vector<Topic>> DB::GetTopicsForRecording(const Context& ctx,
                                                     const std::string& contentID) {
  return selectRecords<Topic>(
      *db_, ctx,
      "select t.name, t.version, t.message_encoding, t.schema, t.schema_name, t.schema_encoding "
      "from topics t join recording_topics rt on rt.topic_id = t.id join recordings r on r.id = "
      "rt.recording_id where r.content_id = $1",
      {contentID});
}

// A slice at a time: each statement is atomic, and a failure part way leaves the earlier
// slices' ids set, which is harmless as the next report sets them again.
Status DB::SetRecordingIDs(const Context& ctx, const std::vector<RecordingIDPair>& pairs) {
  return forEachSlice(pairs.size(), 2, [&](size_t first, size_t count) -> Status {
    sql::Args args;
    args.reserve(count * 2);
    for (size_t i = first; i < first + count; ++i) {
      args.emplace_back(pairs[i].ContentID);
      args.emplace_back(pairs[i].RecordingID);
    }
    TW_RETURN_IF_ERROR(db_->ExecContext(
        ctx,
        "with cte(content_id, recording_id) as (values " + placeholderGroups(count, 2) +
            ") update recordings set recording_id = cte.recording_id from cte "
            "where recordings.content_id = cte.content_id",
        args));
    return OkStatus();
  });
}

Status DB::MarkRecordingWatchDeleted(const Context& ctx, sql::Tx& tx, const std::string& path) {
  TW_RETURN_IF_ERROR(
      tx.ExecContext(ctx,
                     "update recordings set deleted_at = $1, deleted_by_other = TRUE where "
                     "path = $2 and deleted_at is null",
                     {formatTimestamp(nowUTC()), path}));
  return OkStatus();
}

Status DB::ReconcileInMemory(const Context& ctx, const std::string& root,
                             const std::function<void(const std::string&)>& onUnindexed,
                             const std::function<void(const std::string&)>& onMissing,
                             const std::function<void(const Recording&)>& onIndexed,
                             size_t pageSize, const std::function<void()>& onWalked) {
  std::lock_guard lock(mtx_);
  pageSize = std::max<size_t>(pageSize, 1);
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) {
    return Fail(errorf("failed to walk directory: %w", osError("lstat", root, errno)));
  }
  // The root itself may be a link to the directory (say /data to a mounted disk); taken
  // as a file it would make every indexed recording look missing.
  if (S_ISLNK(st.st_mode) && stat(root.c_str(), &st) != 0) {
    return Fail(errorf("failed to walk directory: %w", osError("stat", root, errno)));
  }
  const bool rootIsDir = S_ISDIR(st.st_mode);
  const std::string columns = onIndexed ? "id, content_id, bucket, path, filesize, ctime, "
                                          "device_name, file_device, file_inode, mtime"
                                        : "id, path";
  auto readFailed = [](const Error& err) {
    return Fail(errorf("failed to read paths from database: %w", err));
  };

  // First the files of the tree, a page at a time, each looked up by its path: one that no
  // live recording has is unindexed; of the live recordings at a path on disk, the first is
  // the file's and any other is missing (a path indexed twice holds one file).
  std::vector<std::string> page;
  auto comparePage = [&]() -> Status {
    std::sort(page.begin(), page.end());
    std::vector<Recording> rows;
    Status read = forEachSlice(page.size(), 1, [&](size_t first, size_t count) -> Status {
      sql::Args args(page.begin() + static_cast<std::ptrdiff_t>(first),
                     page.begin() + static_cast<std::ptrdiff_t>(first + count));
      TW_ASSIGN_OR_RETURN(auto found, selectRecords<Recording>(
                                          *db_, ctx,
                                          "select " + columns +
                                              " from recordings where deleted_at is null "
                                              "and path in " +
                                              placeholderGroups(1, count) + " order by path, id",
                                          args));
      rows.insert(rows.end(), std::make_move_iterator(found.begin()),
                  std::make_move_iterator(found.end()));
      return OkStatus();
    });
    if (!read.ok()) return readFailed(read.error());
    size_t r = 0;
    for (const std::string& path : page) {
      while (r < rows.size() && rows[r].Path < path)
        ++r;
      if (r == rows.size() || rows[r].Path != path) {
        onUnindexed(path);
        continue;
      }
      if (onIndexed) onIndexed(rows[r]);
      for (++r; r < rows.size() && rows[r].Path == path; ++r)
        onMissing(path);
    }
    page.clear();
    return OkStatus();
  };
  std::optional<Error> readError;  // a failed page, which ends the walk
  auto onFile = [&](std::string path) -> Status {
    page.push_back(std::move(path));
    if (page.size() < pageSize) return OkStatus();
    Status compared = comparePage();
    if (!compared.ok()) readError = compared.error();
    return compared;
  };
  Status walked = rootIsDir ? walkTree(root, "", onFile) : onFile("");
  if (readError) return Fail(*readError);
  if (!walked.ok()) return Fail(errorf("failed to walk directory: %w", walked.error()));
  TW_RETURN_IF_ERROR(comparePage());
  if (onWalked) onWalked();

  // Then the live recordings, a page at a time in the order of their paths, each looked
  // for in the tree: one whose file the walk would not find is missing.
  std::optional<std::pair<std::string, int64_t>> after;
  std::string dirSeen;
  while (true) {
    sql::Args args;
    std::string query = "select id, path from recordings where deleted_at is null";
    if (after) {
      query += " and path >= $1 and (path > $1 or id > $2)";
      args = {after->first, static_cast<long long>(after->second)};
    }
    query += sprintf(" order by path, id limit %d", static_cast<long long>(pageSize));
    auto rows = selectRecords<Recording>(*db_, ctx, query, args);
    if (!rows.ok()) return readFailed(rows.error());
    for (const Recording& rec : *rows) {
      bool found = !rootIsDir && rec.Path.empty();
      if (rootIsDir) {
        auto there = foundByWalk(root, rec.Path, dirSeen);
        if (!there.ok()) return Fail(errorf("failed to walk directory: %w", there.error()));
        found = *there;
      }
      if (!found) onMissing(rec.Path);
    }
    if (rows->size() < pageSize) break;
    after.emplace(rows->back().Path, rows->back().ID);
  }
  return OkStatus();
}

// ---- submission reports ----

Result<int64_t> DB::GetLastReportedRecordingID(const Context& ctx) {
  auto id = countOf(ctx, *db_,
                    "select coalesce(max(last_reported_recording_id), 0) from recording_reports");
  if (!id.ok()) return Fail(errorf("failed to get minimum selected ID: %w", id.error()));
  return *id;
}

Status DB::ReportRecordingSubmission(const Context& ctx, const RecordingReport& report) {
  TW_RETURN_IF_ERROR(
      db_->ExecContext(ctx,
                       "insert into recording_reports (time, last_reported_recording_id, "
                       "submission_count) values ($1, $2, $3)",
                       {report.Time, static_cast<long long>(report.LastReportedRecordingID),
                        static_cast<long long>(report.SubmissionCount)}));
  return OkStatus();
}

// ---- import requests ----

namespace {

// Inserts one slice of the requests on q and appends the rows actually inserted to out.
Status insertImportSlice(sql::Queryer& q, const Context& ctx,
                         const std::vector<RecordingForImport>& requests, size_t first,
                         size_t count, std::vector<RecordingForImport>& out) {
  sql::Args args;
  args.reserve(count * 3);
  for (size_t i = first; i < first + count; ++i) {
    const RecordingForImport& r = requests[i];
    args.insert(args.end(), {r.ContentID, r.DeviceID, r.DeviceName});
  }
  TW_ASSIGN_OR_RETURN(
      auto inserted,
      selectRecords<RecordingForImport>(
          q, ctx,
          "insert into import_requests (content_id, device_id, device_name) values " +
              placeholderGroups(count, 3) +
              " on conflict (content_id) do nothing returning content_id, device_id, device_name",
          args));
  out.insert(out.end(), std::make_move_iterator(inserted.begin()),
             std::make_move_iterator(inserted.end()));
  return OkStatus();
}

}  // namespace

// A list longer than one statement takes is inserted in one transaction, so that the rows
// reported as inserted are exactly those that stay.
Result<std::vector<RecordingForImport>> DB::InsertImportRequests(
    const Context& ctx, const std::vector<RecordingForImport>& requests) {
  std::vector<RecordingForImport> out;
  if (requests.empty()) return out;
  auto slices = [&](sql::Queryer& q) {
    return forEachSlice(requests.size(), 3, [&](size_t first, size_t count) {
      return insertImportSlice(q, ctx, requests, first, count, out);
    });
  };
  Status st = requests.size() * 3 <= kMaxParameters ? slices(*db_)
                                                    : WithTransaction([&](sql::Tx& tx) -> Status {
                                                        out.clear();
                                                        return slices(tx);
                                                      });
  if (!st.ok()) return Fail(errorf("failed to mark recordings for import: %w", st.error()));
  return out;
}

Result<std::vector<ImportRequest>> DB::GetImportRequests(const Context& ctx, int64_t limit) {
  auto rows = selectRecords<ImportRequest>(
      *db_, ctx,
      "select id, device_id, content_id, device_name, uploaded from import_requests limit $1",
      {static_cast<long long>(limit)});
  if (!rows.ok()) return Fail(errorf("failed to look up import requests: %w", rows.error()));
  return rows;
}

Status DB::MarkImportRequestUploaded(const Context& ctx, const std::string& contentID,
                                     const std::string& deviceID) {
  TW_RETURN_IF_ERROR(db_->ExecContext(
      ctx, "update import_requests set uploaded = 't' where device_id = $1 and content_id = $2",
      {deviceID, contentID}));
  return OkStatus();
}

Status DB::DeleteImportRequest(const Context& ctx, const std::string& contentID,
                               const std::string& deviceID) {
  auto r =
      db_->ExecContext(ctx, "delete from import_requests where device_id = $1 and content_id = $2",
                       {deviceID, contentID});
  if (!r.ok()) return Fail(errorf("failed to delete import request: %w", r.error()));
  return OkStatus();
}

Result<DB::ImportRequestCounts> DB::CountImportRequests(const Context& ctx) {
  auto row = db_->QueryRowxContext(ctx,
                                   "select count(*) filter (where uploaded is null), count(*) "
                                   "filter (where uploaded is not null) from import_requests");
  if (!row.ok()) return Fail(errorf("failed to count import requests: %w", row.error()));
  ImportRequestCounts counts;
  if (!row->has_value()) return counts;
  TW_ASSIGN_OR_RETURN(counts.waiting, sql::asInt64((*row)->at(0)));
  TW_ASSIGN_OR_RETURN(counts.uploaded, sql::asInt64((*row)->at(1)));
  return counts;
}

// ---- retention ----

namespace {

// Lists of content IDs go into "in (...)" filters a chunk at a time, far below the engine's
// parameter limit.
constexpr size_t kIDsPerStatement = 500;

// Calls fn(list, args) for each chunk of ids: list is "(?, ?, ...)" for the chunk and args
// holds `leading` followed by the chunk's IDs.
template <class Fn>
Status forChunks(const std::vector<std::string>& ids, const sql::Args& leading, Fn&& fn) {
  for (size_t at = 0; at < ids.size(); at += kIDsPerStatement) {
    size_t n = std::min(kIDsPerStatement, ids.size() - at);
    sql::Args args = leading;
    args.reserve(leading.size() + n);
    for (size_t i = at; i < at + n; ++i)
      args.emplace_back(ids[i]);
    TW_RETURN_IF_ERROR(fn(placeholderGroups(1, n), std::move(args)));
  }
  return OkStatus();
}

constexpr std::string_view kGCColumns =
    "id, content_id, bucket, path, filesize, ctime, device_name, deleted_by_other, file_device, "
    "file_inode, mtime, deletion_accepted_at";

}  // namespace

Result<std::vector<Recording>> DB::GetRecordingsToExpire(const Context& ctx, TimePoint cutoff,
                                                         TimePoint now, int64_t limit) {
  // $1 cutoff, $2 the floor, $3 now: a time is plausible between the floor and now.
  auto rows = selectRecords<Recording>(
      *db_, ctx,
      sprintf("select %s from recordings r where r.deleted_at is null and "
              "(r.ctime < $1 or not (r.ctime >= $2 and r.ctime <= $3)) and "
              "coalesce(case when r.indexed_at >= $2 and r.indexed_at <= $3 then r.indexed_at end, "
              "case when r.indexed_at is null and r.ctime >= $2 and r.ctime <= $3 then r.ctime "
              "end) < $1 and not exists (select 1 from import_requests ir where "
              "ir.content_id = r.content_id) order by r.ctime asc limit $4",
              kGCColumns),
      {formatTimestamp(cutoff), formatTimestamp(kSaneClockFloor), formatTimestamp(now),
       static_cast<long long>(limit)});
  if (!rows.ok()) {
    return Fail(errorf("failed to look up expired recordings: %w", rows.error()));
  }
  return rows;
}

Status DB::MarkRecordingImported(const Context& ctx, const std::string& contentID, TimePoint at) {
  auto r = db_->ExecContext(
      ctx, "update recordings set imported_at = $1 where content_id = $2 and deleted_at is null",
      {formatTimestamp(at), contentID});
  if (!r.ok()) return Fail(errorf("failed to mark recording imported: %w", r.error()));
  return OkStatus();
}

Result<std::vector<Recording>> DB::GetImportedRecordings(const Context& ctx, int64_t limit) {
  auto rows = selectRecords<Recording>(
      *db_, ctx,
      sprintf("select %s from recordings r where r.deleted_at is null and r.imported_at is not "
              "null and not exists (select 1 from import_requests ir where ir.content_id = "
              "r.content_id) order by r.ctime asc, r.id asc limit $1",
              kGCColumns),
      {static_cast<long long>(limit)});
  if (!rows.ok()) return Fail(errorf("failed to look up imported recordings: %w", rows.error()));
  return rows;
}

Result<int64_t> DB::StampUnknownIndexTimes(const Context& ctx, TimePoint now) {
  auto r = db_->ExecContext(ctx,
                            "update recordings set indexed_at = $1 where deleted_at is null and "
                            "not coalesce(indexed_at >= $2 and indexed_at <= $1, false) and "
                            "not (indexed_at is null and ctime >= $2 and ctime <= $1)",
                            {formatTimestamp(now), formatTimestamp(kSaneClockFloor)});
  if (!r.ok()) return Fail(errorf("failed to stamp recordings of unknown age: %w", r.error()));
  return r->rowsAffected;
}

Result<std::vector<std::string>> DB::MarkRecordingsDeleted(const Context& ctx,
                                                           const std::vector<std::string>& ids,
                                                           TimePoint at) {
  std::vector<std::string> marked;
  Status st = WithTransaction([&](sql::Tx& tx) -> Status {
    marked.clear();
    sql::Args stamp{formatTimestamp(at)};
    return forChunks(ids, stamp, [&](const std::string& list, sql::Args args) -> Status {
      TW_ASSIGN_OR_RETURN(
          auto rows,
          tx.QueryContext(
              ctx,
              "update recordings set deleted_at = ? where deleted_at is null and content_id in " +
                  list +
                  " and not exists (select 1 from import_requests ir where ir.content_id = "
                  "recordings.content_id) returning content_id",
              args));
      while (true) {
        TW_ASSIGN_OR_RETURN(bool more, rows.next());
        if (!more) break;
        std::string id;
        TW_RETURN_IF_ERROR(sql::scanColumn(rows.row(), "content_id", id));
        marked.push_back(std::move(id));
      }
      return OkStatus();
    });
  });
  if (!st.ok()) return Fail(errorf("failed to mark recordings deleted: %w", st.error()));
  return marked;
}

Result<std::set<std::string>> DB::IndexedContentIDs(const Context& ctx,
                                                    const std::vector<std::string>& ids) {
  std::set<std::string> found;
  Status st = forChunks(ids, {}, [&](const std::string& list, sql::Args args) -> Status {
    return db_->SelectContext(ctx,
                              "select content_id from recordings where deleted_at is null and "
                              "content_id in " +
                                  list,
                              args, [&](const sql::Row& row) -> Status {
                                std::string id;
                                TW_RETURN_IF_ERROR(sql::scanColumn(row, "content_id", id));
                                found.insert(std::move(id));
                                return OkStatus();
                              });
  });
  if (!st.ok()) return Fail(errorf("failed to look up content IDs: %w", st.error()));
  return found;
}

Result<std::vector<Recording>> DB::GetRecordingsForGC(const Context& ctx, int64_t limit) {
  auto rows = selectRecords<Recording>(
      *db_, ctx,
      sprintf("select %s from recordings where deleted_at is not null order by deleted_at asc, "
              "id asc limit $1",
              kGCColumns),
      {static_cast<long long>(limit)});
  if (!rows.ok()) {
    return Fail(errorf("failed to look up recordings for garbage collection: %w", rows.error()));
  }
  return rows;
}

namespace {

// A page of recordings matching where, in the order of sortColumn then id (the rows carry
// the sort column as page_value), starting after the place after (from the first when
// there is none); the place's and the limit's parameters follow where's own args.
Result<RecordingPage> selectPage(ExtBeginnerxContext& db, const Context& ctx,
                                 std::string_view select, std::string_view where,
                                 std::string_view sortColumn, sql::Args args,
                                 const std::optional<PageKey>& after, int64_t limit) {
  std::string query =
      sprintf("select %s, %s as page_value from recordings r where %s", select, sortColumn, where);
  if (after) {
    size_t k = args.size() + 1;
    query +=
        sprintf(" and %s >= $%d and (%s > $%d or r.id > $%d)", sortColumn, k, sortColumn, k, k + 1);
    args.emplace_back(after->value);
    args.emplace_back(static_cast<long long>(after->id));
  }
  args.emplace_back(static_cast<long long>(limit));
  query += sprintf(" order by %s asc, r.id asc limit $%d", sortColumn, args.size());
  RecordingPage page;
  TW_RETURN_IF_ERROR(db.SelectContext(ctx, query, args, [&](const sql::Row& row) -> Status {
    TW_ASSIGN_OR_RETURN(Recording rec, Recording::fromRow(row));
    PageKey key{"", rec.ID};
    TW_RETURN_IF_ERROR(sql::scanColumn(row, "page_value", key.value));
    page.last = std::move(key);
    page.rows.push_back(std::move(rec));
    return OkStatus();
  }));
  return page;
}

}  // namespace

Result<RecordingPage> DB::GetRecordingsForGCPage(const Context& ctx,
                                                 const std::optional<PageKey>& after,
                                                 int64_t limit) {
  auto page = selectPage(*db_, ctx, kGCColumns, "r.deleted_at is not null", "r.deleted_at", {},
                         after, limit);
  if (!page.ok()) {
    return Fail(errorf("failed to look up recordings for garbage collection: %w", page.error()));
  }
  return page;
}

Result<RecordingPage> DB::GetRecordingsToExpirePage(const Context& ctx, TimePoint cutoff,
                                                    TimePoint now,
                                                    const std::optional<PageKey>& after,
                                                    int64_t limit) {
  auto page = selectPage(
      *db_, ctx, kGCColumns,
      "r.deleted_at is null and (r.ctime < $1 or not (r.ctime >= $2 and r.ctime <= $3)) and "
      "coalesce(case when r.indexed_at >= $2 and r.indexed_at <= $3 then r.indexed_at end, "
      "case when r.indexed_at is null and r.ctime >= $2 and r.ctime <= $3 then r.ctime "
      "end) < $1 and not exists (select 1 from import_requests ir where "
      "ir.content_id = r.content_id)",
      "r.ctime", {formatTimestamp(cutoff), formatTimestamp(kSaneClockFloor), formatTimestamp(now)},
      after, limit);
  if (!page.ok()) return Fail(errorf("failed to look up expired recordings: %w", page.error()));
  return page;
}

Result<RecordingPage> DB::GetImportedRecordingsPage(const Context& ctx,
                                                    const std::optional<PageKey>& after,
                                                    int64_t limit) {
  auto page = selectPage(*db_, ctx, kGCColumns,
                         "r.deleted_at is null and r.imported_at is not null and not exists "
                         "(select 1 from import_requests ir where ir.content_id = r.content_id)",
                         "r.ctime", {}, after, limit);
  if (!page.ok()) return Fail(errorf("failed to look up imported recordings: %w", page.error()));
  return page;
}

Status DB::MarkDeletionsAccepted(const Context& ctx, const std::vector<std::string>& ids,
                                 TimePoint at) {
  if (ids.empty()) return OkStatus();
  Status st = WithTransaction([&](sql::Tx& tx) -> Status {
    sql::Args stamp{formatTimestamp(at)};
    return forChunks(ids, stamp, [&](const std::string& list, sql::Args args) -> Status {
      TW_RETURN_IF_ERROR(tx.ExecContext(ctx,
                                        "update recordings set deletion_accepted_at = ? where "
                                        "deleted_at is not null and deletion_accepted_at is null "
                                        "and content_id in " +
                                            list,
                                        args));
      return OkStatus();
    });
  });
  if (!st.ok()) return Fail(errorf("failed to note accepted deletions: %w", st.error()));
  return OkStatus();
}

Status DB::DeleteRecordings(const Context& ctx, const std::vector<std::string>& ids) {
  // The recordings' topic links go with the rows (the link table cascades); topics stay.
  return WithTransaction([&](sql::Tx& tx) -> Status {
    return forChunks(ids, {}, [&](const std::string& list, sql::Args args) -> Status {
      TW_RETURN_IF_ERROR(
          tx.ExecContext(ctx, "delete from recordings where content_id in " + list, args));
      return OkStatus();
    });
  });
}

// ---- statistics ----

Result<BacklogCounts> DB::CountBacklog(const Context& ctx, std::optional<int64_t> unreportedLimit) {
  // The mark is the largest ID of an indexed column; the live rows past it are a range of
  // the primary key; the marked rows have a partial index.
  auto row = db_->QueryRowxContext(
      ctx,
      "select (select count(*) from (select 1 from recordings where id > (select "
      "coalesce(max(last_reported_recording_id), 0) from recording_reports) and deleted_at is "
      "null limit $1)), (select count(*) from recordings where deleted_at is not null), (select "
      "page_count * page_size from pragma_page_count(), pragma_page_size())",
      {static_cast<long long>(unreportedLimit.value_or(-1))});
  if (!row.ok()) return Fail(errorf("failed to count the backlog: %w", row.error()));
  BacklogCounts c;
  if (!row->has_value()) return c;
  int64_t* fields[] = {&c.unreported, &c.marked, &c.databaseBytes};
  for (size_t i = 0; i < std::size(fields); ++i) {
    auto v = sql::asInt64((*row)->at(i));
    if (!v.ok()) return Fail(errorf("failed to count the backlog: %w", v.error()));
    *fields[i] = *v;
  }
  return c;
}

Status DB::LogStats(const Context& ctx) {
  auto& m = metrics::agent();
  TW_ASSIGN_OR_RETURN(int64_t recordings, countOf(ctx, *db_, "select count(*) from recordings"));
  m.database_recordings_count.set(static_cast<double>(recordings));
  TW_ASSIGN_OR_RETURN(int64_t reports,
                      countOf(ctx, *db_, "select count(*) from recording_reports"));
  m.database_recording_reports_count.set(static_cast<double>(reports));
  TW_ASSIGN_OR_RETURN(int64_t topics, countOf(ctx, *db_, "select count(*) from topics"));
  m.database_topics_count.set(static_cast<double>(topics));
  TW_ASSIGN_OR_RETURN(
      int64_t size,
      countOf(
          ctx, *db_,
          "select page_count * page_size as size FROM pragma_page_count(), pragma_page_size()"));
  m.database_size_bytes.set(static_cast<double>(size));
  logging::Infow(ctx, "database statistics",
                 {{"recordings_records", static_cast<long long>(recordings)},
                  {"topics_records", static_cast<long long>(topics)},
                  {"recording_reports_records", static_cast<long long>(reports)},
                  {"database_size_bytes", static_cast<long long>(size)}});
  return OkStatus();
}

}  // namespace tarnwick::database
