// Retention and deletion. A pass asks the platform first and acts afterwards: it reports the
// recordings already marked deleted and those past the retention period, marks the expired
// ones only once the platform has accepted the report, and deletes the files and rows of
// reported recordings. No database write lock is held while the platform is asked, so a slow
// platform never stalls registrations, and reporting a recording twice is harmless: a pass
// that fails after the report is made good by the next one.
//
// A file is deleted only while it is the one that was indexed (same_file.h): a recorder
// may have put a new recording at the same path since, and that file is then indexed as
// the new recording it is, so that no file is left without a row.
#include "controller/retention.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "controller/same_file.h"
#include "logging/log.h"
#include "metrics/metrics.h"
#include "util/disk_space.h"
#include "util/format.h"
#include "util/memory.h"
#include "util/utils.h"
#include "util/worker_group.h"

namespace tarnwick::controller {
namespace {

using std::chrono::steady_clock;

// Runs one of retention's writes to the index; when the disk is full, gives up the index's
// disk reserve (if it is held) and runs the write once more.
template <class Fn>
auto withReserve(const Context& ctx, database::DiskReserve* reserve, const Fn& fn) {
  auto r = fn();
  if (r.ok() || reserve == nullptr || !database::isDiskFull(r.error())) return r;
  if (!reserve->release(ctx)) return r;
  return fn();
}

// Removes the index rows of deleted files while the deletions go on: a deletion queues its
// row and moves to the next file, and one committer removes everything queued so far in one
// transaction, so that a synced commit serves a whole group of deleted files. The rows of
// files deleted before a crash or a failed commit stay behind; the next pass finds those
// files gone and removes the rows then.
class RowRemover {
 public:
  // Told of every commit: the rows it held and its outcome.
  using Done = std::function<void(const std::vector<std::string>&, const Status&)>;

  RowRemover(const Context& ctx, database::DB& db, database::DiskReserve* reserve, Done done)
      : ctx_(ctx), db_(db), reserve_(reserve), done_(std::move(done)), committer_([this] {
          run();
        }) {}
  ~RowRemover() { finish(); }

  void add(std::string contentID) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(contentID));
    cv_.notify_one();
  }

  // Commits what is still queued and stops the committer.
  void finish() {
    {
      std::lock_guard lock(mu_);
      finishing_ = true;
    }
    cv_.notify_one();
    if (committer_.joinable()) committer_.join();
  }

 private:
  void run() {
    while (true) {
      std::vector<std::string> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !pending_.empty() || finishing_; });
        if (pending_.empty()) return;
        batch.swap(pending_);
      }
      done_(batch, withReserve(ctx_, reserve_, [&] { return db_.DeleteRecordings(ctx_, batch); }));
    }
  }

  const Context& ctx_;
  database::DB& db_;
  database::DiskReserve* const reserve_;
  const Done done_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pending_;  // guarded by mu_
  bool finishing_ = false;            // guarded by mu_
  std::jthread committer_;            // last: starts once everything above is built
};

}  // namespace

std::optional<std::chrono::nanoseconds> retentionPeriod(std::optional<int64_t> retainSeconds) {
  if (!retainSeconds) return std::nullopt;
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (*retainSeconds > kMaxSeconds || *retainSeconds < -kMaxSeconds) return std::nullopt;
  return std::chrono::seconds(*retainSeconds);
}

std::optional<std::optional<std::chrono::nanoseconds>> Retention::fetchRetention(
    const Context& ctx) const {
  std::optional<int64_t> seconds;
  if (s_.retentionProfile == RetentionProfile::kSite) {
    auto site = platform::getSiteInfo(ctx, *s_.client, s_.identityDeadline, s_.identitySleep);
    if (!site.ok()) {
      logging::Warnf(ctx, "Skipping garbage collection; failed to get site info: %s", site.error());
      return std::nullopt;
    }
    seconds = site->RetainRecordingsSeconds;
  } else if (s_.retentionProfile == RetentionProfile::kDevice) {
    auto device = platform::getDeviceInfo(ctx, *s_.client, s_.identityDeadline, s_.identitySleep);
    if (!device.ok()) {
      logging::Warnf(ctx, "Skipping garbage collection; failed to get device info: %s",
                     device.error());
      return std::nullopt;
    }
    seconds = device->RetainRecordingsSeconds;
  }
  auto period = retentionPeriod(seconds);
  if (seconds && !period) {
    logging::Warnf(ctx, "Retention period of %d seconds is out of range; keeping every recording",
                   *seconds);
  }
  std::lock_guard lock(pass_->mu);
  pass_->period = period;
  pass_->fetchedAt = nowUTC();
  return period;
}

RetentionStatus Retention::status(size_t maxWaiting) const {
  RetentionStatus out;
  out.profile = s_.retentionProfile;
  {
    std::lock_guard lock(pass_->mu);
    out.period = pass_->period;
    out.fetchedAt = pass_->fetchedAt;
    out.due = pass_->due;
    out.lastPassAt = pass_->lastPassAt;
  }
  out.waitingCount = deletions_->waitingCount();
  for (WaitingDeletion& w : deletions_->waiting(maxWaiting)) {
    out.waiting.push_back(RetentionStatus::Waiting{std::move(w.contentID), std::move(w.path),
                                                   w.failures, w.nextTryAt,
                                                   std::move(w.lastError)});
  }
  return out;
}

void Retention::RunGarbageCollection(const Context& ctx) const {
  rowsRead_->store(0);
  if (auto retention = fetchRetention(ctx)) {
    Status collected = CollectGarbage(ctx, *retention);
    if (!collected.ok()) logging::Errorf(ctx, "failed to collect garbage: %s", collected.error());
    Status swept = RunPhysicalDeletes(ctx);
    if (!swept.ok()) logging::Errorf(ctx, "failed to run physical deletes: %s", swept.error());
  }
  // Measured on every pass, also when the platform could not be asked.
  measureFreeSpace();
  // Once retention has made room, the reserve is taken again for the next full disk.
  if (s_.diskReserve) s_.diskReserve->replenish(ctx);
  if (rowsRead_->load() > s_.gcPageSize) giveBackFreeMemory(/*shrinkCaches=*/true);
}

Status Retention::CollectGarbage(const Context& ctx,
                                 std::optional<std::chrono::nanoseconds> retention) const {
  auto& m = metrics::agent();
  auto markTimer = metrics::NewTimerMillis(m.deletion_mark_ms);
  auto collect = [&]() -> Status {
    // Expiry goes by the trusted clock; while the wall clock is not set, nothing expires.
    std::optional<TimePoint> trusted = s_.clock->now();
    TimePoint now = trusted.value_or(s_.clock->wall());
    // The rows are read a page at a time and kept only as their deletions in the report.
    const int64_t pageSize = std::max<int64_t>(s_.gcPageSize, 1);
    const std::string deletedAt = formatTimestampSeconds(now);
    platform::PatchRecordingsRequest patch;
    auto& deletions = patch.Deletions;
    auto count = [&] { return static_cast<int64_t>(deletions.size()); };
    int64_t takenBytes = 0;
    auto take = [&](const database::Recording& rec) {
      deletions.push_back({rec.ContentID, rec.DeviceName, deletedAt, std::nullopt});
      takenBytes += rec.Filesize;
    };
    // Reads pages of list while the batch has room, each row taken; the first failure.
    auto readPages = [&](const auto& list) -> Status {
      std::optional<database::PageKey> after;
      while (count() < s_.gcBatchSize) {
        int64_t ask = std::min(pageSize, s_.gcBatchSize - count());
        TW_ASSIGN_OR_RETURN(database::RecordingPage page, list(after, ask));
        *rowsRead_ += static_cast<int64_t>(page.rows.size());
        for (const database::Recording& rec : page.rows)
          take(rec);
        if (static_cast<int64_t>(page.rows.size()) < ask) break;
        after = std::move(page.last);
      }
      return OkStatus();
    };

    // The marked recordings first, earliest deletion first, noting those the platform has
    // not accepted yet.
    std::vector<bool> unaccepted;
    TW_RETURN_IF_ERROR(
        readPages([&](const auto& after, int64_t ask) -> Result<database::RecordingPage> {
          auto page = s_.db->GetRecordingsForGCPage(ctx, after, ask);
          if (!page.ok()) return Fail(errorf("failed to get recordings for GC: %w", page.error()));
          for (const database::Recording& rec : page->rows)
            unaccepted.push_back(!rec.DeletionAcceptedAt);
          return page;
        }));
    const size_t marked = deletions.size();
    if (retention && *retention > std::chrono::nanoseconds::zero() && count() < s_.gcBatchSize &&
        expiryRuns(ctx, trusted, *retention)) {
      TW_RETURN_IF_ERROR(
          readPages([&](const auto& after, int64_t ask) -> Result<database::RecordingPage> {
            auto page =
                s_.db->GetRecordingsToExpirePage(ctx, *trusted - *retention, *trusted, after, ask);
            if (!page.ok())
              return Fail(errorf("failed to schedule recordings for GC: %w", page.error()));
            return page;
          }));
    }
    int64_t room = s_.gcBatchSize - count();
    {
      std::lock_guard lock(pass_->mu);
      pass_->due = count();
      pass_->lastPassAt = nowUTC();
    }
    if (s_.minFreeBytes > 0 && room > 0) {
      TW_RETURN_IF_ERROR(belowFloor(ctx, patch, takenBytes, deletedAt, room));
    }
    if (deletions.empty()) {
      logging::Debugf(ctx, "nothing to collect");
      return OkStatus();
    }

    auto patchTimer = metrics::NewTimerMillis(m.control_plane_patch_recordings_deleted_ms);
    auto patched = s_.client->PatchRecordings(ctx, patch);
    if (!patched.ok()) return Fail(errorf("failed to patch recordings: %w", patched.error()));
    patchTimer.Finish();
    logging::Infof(ctx, "Reported %d deleted recordings to API", deletions.size());

    // What the platform accepted is marked and told to the ledger a page at a time, the
    // content IDs taken from the report: the expired recordings (a recording asked for
    // meanwhile keeps its request and is not marked; it is reported again once its import
    // is done), then, once they are marked, the marked ones not accepted before.
    std::vector<std::string> ids;
    ids.reserve(static_cast<size_t>(std::min<int64_t>(pageSize, count())));
    for (size_t i = marked; i < deletions.size(); ++i)
      ids.push_back(std::move(deletions[i].ContentID));
    deletions.resize(marked);
    std::optional<Error> notNoted;
    TW_ASSIGN_OR_RETURN(size_t newlyMarked, markExpired(ctx, ids, now, notNoted));
    (void)newlyMarked;
    ids.clear();
    auto accept = [&] {
      Status st = deletions_->accept(ctx, ids);
      if (!st.ok() && !notNoted) notNoted = st.error();
      ids.clear();
    };
    for (size_t i = 0; i < marked; ++i) {
      if (!unaccepted[i]) continue;
      ids.push_back(std::move(deletions[i].ContentID));
      if (static_cast<int64_t>(ids.size()) >= pageSize) accept();
    }
    accept();
    if (notNoted) logging::Warnf(ctx, "%s (this agent deletes them all the same)", *notNoted);
    return OkStatus();
  };
  Status st = collect();
  if (!st.ok()) return Fail(errorf("garbage collection failure: %w", st.error()));
  markTimer.Finish();
  return OkStatus();
}

bool Retention::expiryRuns(const Context& ctx, std::optional<TimePoint> now,
                           std::chrono::nanoseconds retention) const {
  if (!now) {
    if (!clockWarned_->exchange(true)) {
      logging::Warnf(ctx,
                     "The system clock reads %s, before %s: it is not set yet, so no recording "
                     "expires until it is",
                     formatTimestampSeconds(s_.clock->wall()),
                     formatTimestampSeconds(kSaneClockFloor));
    }
    return false;
  }
  // A cutoff before the epoch (a period of centuries) cannot expire anything.
  if (*now - TimePoint{} <= retention) return false;
  // Recordings whose times say nothing (a clock that was not set when they were made or
  // indexed) start their period now.
  auto stamped = s_.db->StampUnknownIndexTimes(ctx, *now);
  if (!stamped.ok()) {
    logging::Warnf(ctx, "%s", stamped.error());
  } else if (*stamped > 0) {
    logging::Infof(ctx,
                   "%d recordings have no plausible creation or indexing time: their retention "
                   "period starts now",
                   *stamped);
  }
  return true;
}

void Retention::measureFreeSpace() const {
  auto& m = metrics::agent();
  if (!s_.storageRoot.empty()) {
    if (auto space = diskSpace(s_.storageRoot); space.ok()) {
      m.storage_root_free_bytes.set(static_cast<double>(space->freeBytes));
      m.storage_root_size_bytes.set(static_cast<double>(space->totalBytes));
    }
  }
  if (auto space = diskSpace(s_.vardir.empty() ? "." : s_.vardir); space.ok()) {
    m.vardir_free_bytes.set(static_cast<double>(space->freeBytes));
    m.vardir_size_bytes.set(static_cast<double>(space->totalBytes));
  }
}

Status Retention::belowFloor(const Context& ctx, platform::PatchRecordingsRequest& patch,
                             int64_t takenBytes, const std::string& deletedAt,
                             int64_t limit) const {
  if (s_.storageRoot.empty()) return OkStatus();
  auto free = freeBytes(s_.storageRoot);
  if (!free.ok()) {
    logging::Warnf(ctx, "failed to measure the free space of the storage root: %s", free.error());
    return OkStatus();
  }
  if (*free >= s_.minFreeBytes) return OkStatus();
  // What this pass deletes anyway counts towards the floor.
  int64_t needed = s_.minFreeBytes - *free - takenBytes;
  int64_t freeing = 0;
  size_t chosen = 0;
  if (needed > 0) {
    std::set<std::string> taken;
    for (const platform::PatchRecordingsDeletion& d : patch.Deletions)
      taken.insert(d.ContentID);
    const int64_t pageSize = std::max<int64_t>(s_.gcPageSize, 1);
    std::optional<database::PageKey> after;
    while (freeing < needed && static_cast<int64_t>(chosen) < limit) {
      auto page = s_.db->GetImportedRecordingsPage(ctx, after, pageSize);
      if (!page.ok()) return Fail(errorf("failed to schedule recordings for GC: %w", page.error()));
      *rowsRead_ += static_cast<int64_t>(page->rows.size());
      for (const database::Recording& rec : page->rows) {
        if (freeing >= needed || static_cast<int64_t>(chosen) >= limit) break;
        if (taken.contains(rec.ContentID)) continue;
        freeing += rec.Filesize;
        ++chosen;
        patch.Deletions.push_back({rec.ContentID, rec.DeviceName, deletedAt, std::nullopt});
      }
      if (static_cast<int64_t>(page->rows.size()) < pageSize) break;
      after = std::move(page->last);
    }
  }
  std::string shortfall;
  if (needed > freeing) {
    shortfall = sprintf("; %d bytes cannot be freed: no other recording has been imported yet",
                        static_cast<long long>(needed - freeing));
  }
  logging::Warnf(ctx,
                 "The storage root has %d bytes free, below the floor of %d: deleting the %d "
                 "oldest imported recordings (%d bytes)%s",
                 static_cast<long long>(*free), static_cast<long long>(s_.minFreeBytes), chosen,
                 static_cast<long long>(freeing), shortfall);
  return OkStatus();
}

Result<size_t> Retention::markExpired(const Context& ctx, const std::vector<std::string>& ids,
                                      TimePoint now, std::optional<Error>& notNoted) const {
  const size_t pageSize = static_cast<size_t>(std::max<int64_t>(s_.gcPageSize, 1));
  size_t newlyMarked = 0;
  // Set once the disk was found full even without the reserve: from then on each page's
  // files go first. The platform was told that these recordings are deleted: their files
  // go (those still without an import request, and still the files that were indexed),
  // which frees the space the mark needs. Should it fail again, the next pass reports them
  // once more and removes their rows, the files being gone.
  std::optional<Error> full;
  std::set<std::string> requested;
  size_t filesDeleted = 0;
  auto sayFull = [&] {
    if (!full) return;
    logging::Warnf(ctx,
                   "The index database's disk is full: deleted the files of %d expired "
                   "recordings before marking them (%s)",
                   filesDeleted, *full);
  };
  for (size_t at = 0; at < ids.size(); at += pageSize) {
    std::vector<std::string> page(
        ids.begin() + static_cast<std::ptrdiff_t>(at),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + pageSize)));
    auto mark = [&] { return s_.db->MarkRecordingsDeleted(ctx, page, now); };
    Result<std::vector<std::string>> marked =
        full ? mark() : withReserve(ctx, s_.diskReserve.get(), mark);
    if (!marked.ok() && database::isDiskFull(marked.error())) {
      if (!full) {
        auto requests = s_.db->GetImportRequests(ctx, std::numeric_limits<int64_t>::max());
        if (!requests.ok()) return Fail(marked.error());
        for (const database::ImportRequest& req : *requests)
          requested.insert(req.ContentID);
        full = marked.error();
      }
      for (const std::string& id : page) {
        if (requested.contains(id)) continue;
        auto rec = s_.db->GetRecording(ctx, id);
        if (!rec.ok()) continue;  // no longer live: nothing of it to free here
        Result<bool> file = deleteRecordingFile(ctx, *rec);
        if (!file.ok()) {
          logging::Warnf(ctx, "%s", file.error());
          continue;
        }
        // A file that replaced the recording stays; the row's removal later indexes it.
        if (!*file) ++filesDeleted;
      }
      marked = mark();
    }
    if (!marked.ok()) {
      sayFull();
      return Fail(marked.error());
    }
    newlyMarked += marked->size();
    Status noted = deletions_->accept(ctx, *marked);
    if (!noted.ok() && !notNoted) notNoted = noted.error();
  }
  sayFull();
  return newlyMarked;
}

Result<bool> Retention::deleteRecordingFile(const Context& ctx,
                                            const database::Recording& rec) const {
  if (rec.DeletedByOther) return false;
  auto indexed = indexedStats(rec);
  if (!indexed.ok()) {
    return Fail(errorf("failed to delete recording from storage: bad creation time %q: %w",
                       rec.Ctime, indexed.error()));
  }
  Status deleted = s_.store->DeleteIfUnchanged(ctx, rec.Bucket, rec.Path, *indexed);
  if (deleted.ok()) {
    logging::Infof(ctx, "Deleted recording %s (%s) from storage", rec.Path, rec.ContentID);
    return false;
  }
  if (isKind(deleted.error(), storage::kObjectNotFound)) {
    logging::Infof(ctx, "Failed to delete object %s. Object already gone.",
                   joinPath({rec.Bucket, rec.Path}));
    return false;
  }
  if (isKind(deleted.error(), storage::kObjectChanged)) {
    logging::Warnf(ctx,
                   "Recording %s (%s) was replaced by another file, which is left in place: %s",
                   rec.Path, rec.ContentID, deleted.error());
    return true;
  }
  return Fail(errorf("failed to delete recording from storage: %w", deleted.error()));
}

Status Retention::RunPhysicalDeletes(const Context& ctx) const {
  auto start = steady_clock::now();
  const int64_t pageSize = std::max<int64_t>(s_.gcPageSize, 1);
  struct SweepTimer {
    metrics::Timer t = metrics::NewTimerMillis(metrics::agent().deletion_sweep_ms);
    ~SweepTimer() { t.Finish(); }
  };
  std::optional<SweepTimer> sweepTimer;  // from the first recording due

  std::mutex mu;
  std::optional<Error> first;  // guarded by mu
  std::atomic<size_t> removed{0};
  // The recordings of the pass with a retry, which the ledger keeps (see duePage).
  std::set<std::string> withRetries;  // guarded by mu
  auto fail = [&](const database::Recording& rec, const Error& err) {
    std::lock_guard lock(mu);
    if (!first) first = err;
    withRetries.insert(rec.ContentID);
    DeletionLedger::Retry retry = deletions_->failed(rec, err);
    if (retry.failures > 1) {
      logging::Warnf(ctx, "Deletion of recording %s (%s) failed %d times; next attempt in %s",
                     rec.Path, rec.ContentID, retry.failures, formatDuration(retry.pause));
    }
  };
  // A row goes with its file even when the pass is cancelled meanwhile: its removal does
  // not share the pass's cancellation.
  const Context rowCtx = Context::background().withTags(ctx.tags());

  // One page of the recordings due: their files deleted, at most gcMaxWorkers at once, and
  // their rows removed.
  auto deletePage = [&](const std::vector<database::Recording>& due) {
    std::map<std::string, const database::Recording*> byID;
    for (const database::Recording& rec : due)
      byID[rec.ContentID] = &rec;
    std::vector<const database::Recording*> replaced;  // guarded by mu
    std::set<std::string> rowsRemoved;                 // guarded by mu
    auto committed = [&](const std::vector<std::string>& ids, const Status& st) {
      if (!st.ok()) {
        for (const std::string& id : ids) {
          fail(*byID[id],
               errorf("failed to delete recording %s from database: %w", id, st.error()));
        }
        return;
      }
      metrics::agent().recordings_deleted.add(static_cast<double>(ids.size()));
      removed += ids.size();
      {
        std::lock_guard lock(mu);
        rowsRemoved.insert(ids.begin(), ids.end());
      }
      deletions_->removed(ids);
    };
    {
      RowRemover rows(rowCtx, *s_.db, s_.diskReserve.get(), committed);
      runBounded(s_.gcMaxWorkers, due.size(), [&](size_t i) {
        const database::Recording& rec = due[i];
        if (ctx.done()) return;  // cancelled: no further file is touched
        Result<bool> file = deleteRecordingFile(ctx, rec);
        if (!file.ok()) return fail(rec, file.error());
        // A file may stand at the path of a recording deleted by another: it too is indexed
        // once the row is gone (it could not be while the row held its creation time).
        if (*file || rec.DeletedByOther) {
          std::lock_guard lock(mu);
          replaced.push_back(&rec);
        }
        rows.add(rec.ContentID);
      });
      rows.finish();
    }
    // The files that took the place of deleted recordings are recordings of their own, once
    // the old rows are gone (they may share the old ones' creation time and path: a file
    // replaced within one tick of the file system's clock).
    for (const database::Recording* rec : replaced) {
      if (rowsRemoved.contains(rec->ContentID)) s_.replaced->indexReplacement(ctx, *rec);
    }
  };

  // The same order as the report's, so that what was reported is what comes up here, read
  // a page at a time up to the batch: a row removed behind the place read leaves the next
  // page as it was.
  int64_t read = 0;
  std::optional<database::PageKey> after;
  while (read < s_.gcPhysicalDeletionBatchSize) {
    int64_t ask = std::min(pageSize, s_.gcPhysicalDeletionBatchSize - read);
    auto page = s_.db->GetRecordingsForGCPage(ctx, after, ask);
    if (!page.ok()) {
      Error err = errorf("failed to get recordings for GC: %w", page.error());
      if (read == 0) return Fail(err);
      std::lock_guard lock(mu);
      if (!first) first = err;
      break;
    }
    read += static_cast<int64_t>(page->rows.size());
    *rowsRead_ += static_cast<int64_t>(page->rows.size());
    bool last = static_cast<int64_t>(page->rows.size()) < ask;
    after = std::move(page->last);
    // Only those the platform accepted, and not waiting for a retry.
    std::vector<database::Recording> due =
        deletions_->duePage(std::move(page->rows), start, withRetries);
    if (!due.empty()) {
      if (!sweepTimer) sweepTimer.emplace();
      deletePage(due);
    }
    if (last || ctx.done()) break;
  }
  // Rows removed by anyone take their retries with them, and so do rows beyond the batch
  // (tried again when their turn comes).
  deletions_->keepRetriesOf(withRetries);
  if (!sweepTimer) {
    if (first) return Fail(*first);
    return OkStatus();
  }
  if (!first && ctx.done()) first = ctx.err();
  if (removed > 0 || !first) {
    logging::Infof(ctx, "Deleted %d recordings in %s", removed.load(),
                   formatDuration(steady_clock::now() - start));
  }
  if (first) return Fail(*first);
  return OkStatus();
}

}  // namespace tarnwick::controller
