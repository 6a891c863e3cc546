// DB: the agent's one handle on the index database. Every statement on the index lives here
// (the schema is in migrate.h). Statements run through the SlowQueryLogger unless they run on
// a transaction; IndexRecording stores a recording with its topics and links in one
// transaction of at most four statements, under a savepoint of its own inside a group
// commit: concurrent calls share one transaction and its one synced commit.
//
// Safe for concurrent use from every task: writes are serialised by the engine (one write
// transaction at a time, each connection waiting up to 5000 ms for the lock). The handle's
// one lock, mtx_, is held only by ReconcileInMemory so that two reconciliations never overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/errors.h"
#include "database/slow_query_logger.h"
#include "database/sqlite.h"
#include "summary/summary.h"
#include "util/context.h"
#include "util/result.h"
#include "util/time_text.h"

namespace tarnwick::database {

struct Recording {
  int64_t ID = 0;
  std::optional<std::string> RecordingID;
  std::string ContentID;
  std::string Bucket;
  std::string Path;
  int64_t Filesize = 0;
  std::string Ctime;
  std::string DataStart;
  std::string DataEnd;
  std::string DeviceName;
  bool AutoImport = false;
  bool DeletedByOther = false;
  // Which file was indexed (see RecordingInfo); absent for rows indexed before the agent
  // kept it. The device and inode are stored as the bits of their unsigned values.
  std::optional<int64_t> FileDevice;
  std::optional<int64_t> FileInode;
  std::optional<std::string> Mtime;  // timestamp text
  // When the platform accepted the report of this marked recording's deletion (timestamp
  // text); absent until then.
  std::optional<std::string> DeletionAcceptedAt;

  // Reads the columns the row has, by name; the others keep their empty values.
  static Result<Recording> fromRow(const sql::Row& row);
  bool operator==(const Recording&) const = default;
};

// The database's topic row (not the summary's topic).
struct Topic {
  int64_t ID = 0;
  std::string Name;
  std::string Version;
  std::string MessageEncoding;
  std::string Schema;  // bytes
  std::string SchemaName;
  std::string SchemaEncoding;
  std::string Key;

  static Result<Topic> fromRow(const sql::Row& row);
  bool operator==(const Topic&) const = default;
};

struct ImportRequest {
  int64_t ID = 0;  // the request's number: never used again for another request
  std::string ContentID;
  std::string DeviceID;
  std::string DeviceName;
  std::optional<bool> Uploaded;

  static Result<ImportRequest> fromRow(const sql::Row& row);
  bool operator==(const ImportRequest&) const = default;
};

struct RecordingForImport {
  std::string ContentID;
  std::string DeviceID;
  std::string DeviceName;

  static Result<RecordingForImport> fromRow(const sql::Row& row);
  bool operator==(const RecordingForImport&) const = default;
};

// What IndexRecording stores. Summary is borrowed for the call; null means no topics and
// zero times.
struct RecordingInfo {
  std::string Bucket;
  std::string Path;
  TimePoint Ctime;
  std::string DeviceName;
  int64_t Filesize = 0;
  const summary::Summary* Summary = nullptr;
  // When the agent indexed it by its own trusted clock; none while that clock is not set.
  std::optional<TimePoint> IndexedAt;
  // The local file's device, inode and modification time, when the store reports them:
  // with the size they tell whether the file at the path is still this recording (the
  // creation time of a local file is its change time, which a chmod moves).
  std::optional<uint64_t> FileDevice;
  std::optional<uint64_t> FileInode;
  std::optional<TimePoint> Mtime;

  // The content ID: hex MD5 of bucket, path and the creation time's timestamp text.
  std::string ContentID() const;
};

struct RecordingReport {
  std::string Time;
  int64_t LastReportedRecordingID = 0;
  int64_t SubmissionCount = 0;
};

// A platform recording ID accepted for a content ID.
struct RecordingIDPair {
  std::string ContentID;
  std::string RecordingID;
};

// What the status answer and the backlog gauges read from the index, by indexed counts
// only (none grows with the index beyond what it counts). The import requests are the
// import ledger's to count.
struct BacklogCounts {
  int64_t unreported = 0;     // live recordings past the last-reported mark
  int64_t marked = 0;         // recordings marked deleted whose rows remain
  int64_t databaseBytes = 0;  // page count times page size
};

// A place in a listing read in pages: the sort value (timestamp text) and row ID of the
// last row read.
struct PageKey {
  std::string value;
  int64_t id = 0;
  bool operator==(const PageKey&) const = default;
};

// One page of such a listing and the place of its last row (absent when it is empty).
struct RecordingPage {
  std::vector<Recording> rows;
  std::optional<PageKey> last;
};

// Options of NewDB, applied in order to a Config that starts with the defaults.
using Option = std::function<void(Config&)>;
Option WithSlowQueryLogging(std::chrono::nanoseconds minDuration);
Option WithSlowQueryParameterLogging(bool logParameters);

// The recordings of a listing, read from the query one at a time (see ListRecordings).
// Holds a connection of the pool, and the read snapshot of its query, until it reaches the
// end or is destroyed.
class RecordingCursor {
 public:
  explicit RecordingCursor(sql::Rows rows) : rows_(std::move(rows)) {}
  // The next recording, or nullopt after the last.
  Result<std::optional<Recording>> next();

 private:
  sql::Rows rows_;
};

class DB {
 public:
  // changes: signalled after every write of this process to the index (the pool's signal);
  // a handle without one gets a signal of its own that nothing raises.
  explicit DB(std::unique_ptr<ExtBeginnerxContext> db,
              std::shared_ptr<ChangeSignal> changes = nullptr)
      : db_(std::move(db)),
        changes_(changes ? std::move(changes) : std::make_shared<ChangeSignal>()) {}

  // Runs fn in a transaction of the handle (see sql::WithTransaction); its statements are
  // not timed.
  Status WithTransaction(const std::function<Status(sql::Tx&)>& fn);

  // Stores a recording with its topics and links; "recording already indexed" when its
  // content ID is indexed already. Calls made at the same time share one transaction, each
  // under a savepoint of its own, and one synced commit: a success is durable when it is
  // returned, and a failure (a duplicate included) is the call's own.
  Status IndexRecording(const Context& ctx, const RecordingInfo& info, bool autoImport);
  // IndexRecording for each registration (a recording and its auto-import flag), committed
  // together in this order; the outcome of each, in the same order.
  using Registration = std::pair<RecordingInfo, bool>;
  std::vector<Status> IndexRecordings(const Context& ctx,
                                      const std::vector<Registration>& registrations);
  Result<Recording> GetRecording(const Context& ctx, const std::string& contentID);
  // Those of ids that name a live recording (not marked deleted), in no particular order.
  Result<std::set<std::string>> IndexedContentIDs(const Context& ctx,
                                                  const std::vector<std::string>& ids);
  // The live recordings of bucket and path (more than one only when the path was
  // registered again for another file), with what tells their files apart.
  Result<std::vector<Recording>> GetLiveRecordingsAt(const Context& ctx, const std::string& bucket,
                                                     const std::string& path);
  // The recordings of bucket and path that still hold their file: the live ones (more than
  // one only when the path was registered again for another file) and those marked for
  // deletion whose file retention has yet to delete; with what tells their files apart.
  Result<std::vector<Recording>> GetRecordingsHoldingFileAt(const Context& ctx,
                                                            const std::string& bucket,
                                                            const std::string& path);
  // Marks the live recording of the content ID deleted by someone else (its file is no
  // longer the one indexed, so no file deletion is tried); marking nothing is no error.
  Status MarkRecordingReplaced(const Context& ctx, const std::string& contentID);
  Result<std::vector<Recording>> GetRecordings(const Context& ctx, std::optional<int64_t> afterID,
                                               std::optional<TimePoint> createdBefore,
                                               std::optional<int64_t> limit, bool deleted);
  // The same rows as GetRecordings without bounds (not deleted, by row ID), as a cursor: a
  // listing of any length in constant memory.
  Result<RecordingCursor> ListRecordings(const Context& ctx);
  // The limit most recently indexed recordings not marked deleted, newest first: the table
  // is read backwards by row ID until limit live rows are found, so the cost grows with the
  // limit (and rows marked deleted but not yet removed), not with the index.
  Result<std::vector<Recording>> LatestRecordings(const Context& ctx, int64_t limit);
  Result<std::vector<Topic>> GetTopicsForRecording(const Context& ctx,
                                                   const std::string& contentID);
  Status SetRecordingIDs(const Context& ctx, const std::vector<RecordingIDPair>& pairs);
  Status MarkRecordingWatchDeleted(const Context& ctx, sql::Tx& tx, const std::string& path);
  // Compares the tree under root (every entry that is not a directory, by its path below
  // root; links are not followed) with the paths of the live recordings: onUnindexed for
  // each file no live recording has, onMissing for each live recording whose file is not
  // in the tree (a path with several live recordings and one file: for all but the first).
  // onIndexed, when given, is called for every live recording whose path is on disk, with
  // what tells its file apart (bucket, path, content ID, size, creation time, device name
  // and the file identity columns). The tree's files are compared a page of pageSize at a
  // time (each page's unindexed files in byte order), then the live recordings a page at a
  // time by path, so that memory stays within a page however large the tree and the index;
  // nothing is taken for missing unless the whole tree could be walked. A directory's files
  // are walked in byte order (in runs, for a very large one). onWalked, when given, is
  // called once every file of the tree has been compared and before the live recordings
  // are checked on disk (a caller holding unindexed files back can hand them on there).
  static constexpr size_t kReconcilePage = 512;
  Status ReconcileInMemory(const Context& ctx, const std::string& root,
                           const std::function<void(const std::string&)>& onUnindexed,
                           const std::function<void(const std::string&)>& onMissing,
                           const std::function<void(const Recording&)>& onIndexed = nullptr,
                           size_t pageSize = kReconcilePage,
                           const std::function<void()>& onWalked = nullptr);

  Result<int64_t> GetLastReportedRecordingID(const Context& ctx);
  Status ReportRecordingSubmission(const Context& ctx, const RecordingReport& report);

  Result<std::vector<RecordingForImport>> InsertImportRequests(
      const Context& ctx, const std::vector<RecordingForImport>& requests);
  Result<std::vector<ImportRequest>> GetImportRequests(const Context& ctx, int64_t limit);
  Status MarkImportRequestUploaded(const Context& ctx, const std::string& contentID,
                                   const std::string& deviceID);
  Status DeleteImportRequest(const Context& ctx, const std::string& contentID,
                             const std::string& deviceID);
  // The number of stored requests not uploaded yet, and of those uploaded but not yet
  // reported.
  struct ImportRequestCounts {
    int64_t waiting = 0;
    int64_t uploaded = 0;
  };
  Result<ImportRequestCounts> CountImportRequests(const Context& ctx);

  // Retention, in the order a collection pass uses them. None of them holds the write lock
  // beyond its own statement, so the pass can ask the platform between them.
  // At most `limit` live recordings without an import request that are past cutoff by
  // every time the index knows of them, oldest creation time first. A time counts only when
  // it is plausible at now (not before kSaneClockFloor, not after now): the creation time
  // must be before cutoff unless it is implausible, and the time the agent indexed the
  // recording must be before cutoff too (the creation time stands in for it on rows indexed
  // before it was stored). A recording with neither time plausible never expires here.
  Result<std::vector<Recording>> GetRecordingsToExpire(const Context& ctx, TimePoint cutoff,
                                                       TimePoint now, int64_t limit);
  // Gives the live recordings that have no plausible time at now (indexed while the clock
  // was not set, or created at a time before the floor or in the future, by an agent that
  // stored no indexing time) now as their indexing time: their retention period starts
  // now. Returns how many it stamped.
  Result<int64_t> StampUnknownIndexTimes(const Context& ctx, TimePoint now);
  // Sets the deletion time of those of ids that are still live and still have no import
  // request, in one transaction; returns the content IDs it marked.
  Result<std::vector<std::string>> MarkRecordingsDeleted(const Context& ctx,
                                                         const std::vector<std::string>& ids,
                                                         TimePoint at);
  // Notes that the platform accepted the live recording's import at `at`.
  Status MarkRecordingImported(const Context& ctx, const std::string& contentID, TimePoint at);
  // At most `limit` live recordings whose import the platform accepted and that have no
  // import request, oldest creation time first: those the free-disk floor may delete.
  Result<std::vector<Recording>> GetImportedRecordings(const Context& ctx, int64_t limit);
  // At most `limit` marked recordings, earliest deletion time first.
  Result<std::vector<Recording>> GetRecordingsForGC(const Context& ctx, int64_t limit);
  // The same listings a page at a time, for passes that must not hold a whole batch: the
  // rows after `after` (none: from the first), at most limit, and the place of the page's
  // last row to ask for the next one. The order is the one above with the row ID to break
  // ties (of the deletion time for the marked recordings, of the creation time for the
  // expired and the imported ones), so that a listing read in pages holds every row once
  // even while rows before the place are removed or marked.
  Result<RecordingPage> GetRecordingsForGCPage(const Context& ctx,
                                               const std::optional<PageKey>& after, int64_t limit);
  Result<RecordingPage> GetRecordingsToExpirePage(const Context& ctx, TimePoint cutoff,
                                                  TimePoint now,
                                                  const std::optional<PageKey>& after,
                                                  int64_t limit);
  Result<RecordingPage> GetImportedRecordingsPage(const Context& ctx,
                                                  const std::optional<PageKey>& after,
                                                  int64_t limit);
  // Notes that the platform accepted, at `at`, the deletion of those of ids that are marked
  // and not noted already.
  Status MarkDeletionsAccepted(const Context& ctx, const std::vector<std::string>& ids,
                               TimePoint at);
  // Removes the rows of ids (their topic links go with them) in one transaction.
  Status DeleteRecordings(const Context& ctx, const std::vector<std::string>& ids);

  // The backlog, read in one statement (one read snapshot). The unreported recordings are
  // counted up to unreportedLimit when one is given (the count walks the rows past the
  // mark, so a large backlog costs in proportion), all of them otherwise.
  Result<BacklogCounts> CountBacklog(const Context& ctx,
                                     std::optional<int64_t> unreportedLimit = std::nullopt);

  // Counts the rows of the three tables and measures the file; sets the four database
  // gauges and logs "database statistics".
  Status LogStats(const Context& ctx);

  ExtBeginnerxContext& access() { return *db_; }
  const std::shared_ptr<ChangeSignal>& changes() const { return changes_; }

 private:
  struct Waiter;
  struct Pending;
  // Runs fns, in order, in the next group commit (see IndexRecording) and returns their
  // outcomes.
  std::vector<Status> inGroupCommit(const std::vector<std::function<Status(sql::Tx&)>>& fns);
  void commitGroup(const std::vector<Pending*>& group);
  // The group in one transaction without savepoints; false, with nothing stored, when a
  // registration of a larger group failed.
  bool commitWhole(const std::vector<Pending*>& group);
  // Every registration of the group fails with the error of a transaction that did not begin.
  static void failToBegin(const std::vector<Pending*>& group, const Error& err);

  std::unique_ptr<ExtBeginnerxContext> db_;
  std::shared_ptr<ChangeSignal> changes_;
  std::mutex mtx_;  // held for the whole of ReconcileInMemory only

  // Group commit of IndexRecording: registrations queue here while one of their callers,
  // the leader, commits the group before them. Each waiting caller is woken alone, under a
  // lock of its own: when its group is committed, or when it is handed the lead of the next
  // one.
  std::mutex groupMu_;
  std::vector<Pending*> queued_;  // guarded by groupMu_
  bool committing_ = false;       // guarded by groupMu_
};

// Builds the handle on an opened (and migrated) database: switches foreign-key enforcement
// on for every connection of its pool, applies the options and wraps the database in a
// SlowQueryLogger.
Result<std::shared_ptr<DB>> NewDB(const Context& ctx, std::shared_ptr<sql::Pool> opened,
                                  const std::vector<Option>& options = {});

}  // namespace tarnwick::database
