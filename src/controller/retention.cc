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
}

Status Retention::CollectGarbage(const Context& ctx,
                                 std::optional<std::chrono::nanoseconds> retention) const {
  auto& m = metrics::agent();
  auto markTimer = metrics::NewTimerMillis(m.deletion_mark_ms);
  auto collect = [&]() -> Status {
    // Expiry goes by the trusted clock; while the wall clock is not set, nothing expires.
    std::optional<TimePoint> trusted = s_.clock->now();
    TimePoint now = trusted.value_or(s_.clock->wall());
    auto marked = s_.db->GetRecordingsForGC(ctx, s_.gcBatchSize);
    if (!marked.ok()) return Fail(errorf("failed to get recordings for GC: %w", marked.error()));
    std::vector<database::Recording> expired;
    int64_t room = s_.gcBatchSize - static_cast<int64_t>(marked->size());
    if (retention && *retention > std::chrono::nanoseconds::zero() && room > 0) {
      TW_ASSIGN_OR_RETURN(expired, findExpired(ctx, trusted, *retention, room));
    }
    room -= static_cast<int64_t>(expired.size());
    {
      std::lock_guard lock(pass_->mu);
      pass_->due = static_cast<int64_t>(marked->size() + expired.size());
      pass_->lastPassAt = nowUTC();
    }
    if (s_.minFreeBytes > 0 && room > 0) {
      TW_ASSIGN_OR_RETURN(auto floor, belowFloor(ctx, *marked, expired, room));
      expired.insert(expired.end(), floor.begin(), floor.end());
    }
    if (marked->empty() && expired.empty()) {
      logging::Debugf(ctx, "nothing to collect");
      return OkStatus();
    }

    platform::PatchRecordingsRequest patch;
    std::string deletedAt = formatTimestampSeconds(now);
    patch.Deletions.reserve(marked->size() + expired.size());
    for (const auto* list : {&*marked, &expired}) {
      for (const database::Recording& rec : *list)
        patch.Deletions.push_back({rec.ContentID, rec.DeviceName, deletedAt, std::nullopt});
    }
    auto patchTimer = metrics::NewTimerMillis(m.control_plane_patch_recordings_deleted_ms);
    auto patched = s_.client->PatchRecordings(ctx, patch);
    if (!patched.ok()) return Fail(errorf("failed to patch recordings: %w", patched.error()));
    patchTimer.Finish();
    logging::Infof(ctx, "Reported %d deleted recordings to API", patch.Deletions.size());

    std::vector<std::string> accepted;
    for (const database::Recording& rec : *marked) {
      if (!rec.DeletionAcceptedAt) accepted.push_back(rec.ContentID);
    }
    if (!expired.empty()) {
      // A recording asked for meanwhile keeps its request and is not marked; it is
      // reported again once its import is done.
      TW_ASSIGN_OR_RETURN(auto newlyMarked, markExpired(ctx, expired, now));
      accepted.insert(accepted.end(), newlyMarked.begin(), newlyMarked.end());
    }
    deletions_->accepted(ctx, accepted);
    return OkStatus();
  };
  Status st = collect();
  if (!st.ok()) return Fail(errorf("garbage collection failure: %w", st.error()));
  markTimer.Finish();
  return OkStatus();
}

Result<std::vector<database::Recording>> Retention::findExpired(const Context& ctx,
                                                                std::optional<TimePoint> now,
                                                                std::chrono::nanoseconds retention,
                                                                int64_t limit) const {
  if (!now) {
    if (!clockWarned_->exchange(true)) {
      logging::Warnf(ctx,
                     "The system clock reads %s, before %s: it is not set yet, so no recording "
                     "expires until it is",
                     formatTimestampSeconds(s_.clock->wall()),
                     formatTimestampSeconds(kSaneClockFloor));
    }
    return std::vector<database::Recording>();
  }
  // A cutoff before the epoch (a period of centuries) cannot expire anything.
  if (*now - TimePoint{} <= retention) return std::vector<database::Recording>();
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
  auto found = s_.db->GetRecordingsToExpire(ctx, *now - retention, *now, limit);
  if (!found.ok()) return Fail(errorf("failed to schedule recordings for GC: %w", found.error()));
  return found;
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

Result<std::vector<database::Recording>> Retention::belowFloor(
    const Context& ctx, const std::vector<database::Recording>& marked,
    const std::vector<database::Recording>& expired, int64_t limit) const {
  std::vector<database::Recording> chosen;
  if (s_.storageRoot.empty()) return chosen;
  auto free = freeBytes(s_.storageRoot);
  if (!free.ok()) {
    logging::Warnf(ctx, "failed to measure the free space of the storage root: %s", free.error());
    return chosen;
  }
  if (*free >= s_.minFreeBytes) return chosen;
  // What this pass deletes anyway counts towards the floor.
  int64_t needed = s_.minFreeBytes - *free;
  std::set<std::string> taken;
  for (const auto* list : {&marked, &expired}) {
    for (const database::Recording& rec : *list) {
      needed -= rec.Filesize;
      taken.insert(rec.ContentID);
    }
  }
  int64_t freeing = 0;
  if (needed > 0) {
    auto imported = s_.db->GetImportedRecordings(ctx, limit + static_cast<int64_t>(taken.size()));
    if (!imported.ok())
      return Fail(errorf("failed to schedule recordings for GC: %w", imported.error()));
    for (database::Recording& rec : *imported) {
      if (freeing >= needed || static_cast<int64_t>(chosen.size()) >= limit) break;
      if (taken.contains(rec.ContentID)) continue;
      freeing += rec.Filesize;
      chosen.push_back(std::move(rec));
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
                 static_cast<long long>(*free), static_cast<long long>(s_.minFreeBytes),
                 chosen.size(), static_cast<long long>(freeing), shortfall);
  return chosen;
}

Result<std::vector<std::string>> Retention::markExpired(
    const Context& ctx, const std::vector<database::Recording>& expired, TimePoint now) const {
  std::vector<std::string> ids =
      Map(expired, [](const database::Recording& r) { return r.ContentID; });
  auto mark = [&] { return s_.db->MarkRecordingsDeleted(ctx, ids, now); };
  auto marked = withReserve(ctx, s_.diskReserve.get(), mark);
  if (marked.ok() || !database::isDiskFull(marked.error())) return marked;

  // No room for the mark even so. The platform was told that these recordings are deleted:
  // their files go first (those still without an import request, and still the files that
  // were indexed), which frees the space the mark needs. Should it fail again, the next
  // pass reports them once more and removes their rows, the files being gone.
  auto requests = s_.db->GetImportRequests(ctx, std::numeric_limits<int64_t>::max());
  if (!requests.ok()) return marked;
  std::set<std::string> requested;
  for (const database::ImportRequest& req : *requests)
    requested.insert(req.ContentID);
  size_t deleted = 0;
  for (const database::Recording& rec : expired) {
    if (requested.contains(rec.ContentID)) continue;
    Result<bool> file = deleteRecordingFile(ctx, rec);
    if (!file.ok()) {
      logging::Warnf(ctx, "%s", file.error());
      continue;
    }
    // A file that replaced the recording stays; the row's removal later indexes it.
    if (!*file) ++deleted;
  }
  logging::Warnf(ctx,
                 "The index database's disk is full: deleted the files of %d expired recordings "
                 "before marking them (%s)",
                 deleted, marked.error());
  return mark();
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
  // The same order as the report's, so that what was reported is what comes up here.
  auto marked = s_.db->GetRecordingsForGC(ctx, s_.gcPhysicalDeletionBatchSize);
  if (!marked.ok()) return Fail(errorf("failed to get recordings for GC: %w", marked.error()));

  // Only those the platform accepted, and not waiting for a retry.
  std::vector<database::Recording> due = deletions_->due(std::move(*marked), start);
  if (due.empty()) return OkStatus();

  struct SweepTimer {
    metrics::Timer t = metrics::NewTimerMillis(metrics::agent().deletion_sweep_ms);
    ~SweepTimer() { t.Finish(); }
  } sweepTimer;

  std::map<std::string, const database::Recording*> byID;
  for (const database::Recording& rec : due)
    byID[rec.ContentID] = &rec;
  std::mutex mu;
  std::optional<Error> first;  // guarded by mu
  std::atomic<size_t> removed{0};
  std::vector<const database::Recording*> replaced;  // guarded by mu
  std::set<std::string> rowsRemoved;                 // guarded by mu
  auto fail = [&](const database::Recording& rec, const Error& err) {
    std::lock_guard lock(mu);
    if (!first) first = err;
    DeletionLedger::Retry retry = deletions_->failed(rec, err);
    if (retry.failures > 1) {
      logging::Warnf(ctx, "Deletion of recording %s (%s) failed %d times; next attempt in %s",
                     rec.Path, rec.ContentID, retry.failures, formatDuration(retry.pause));
    }
  };
  auto committed = [&](const std::vector<std::string>& ids, const Status& st) {
    if (!st.ok()) {
      for (const std::string& id : ids) {
        fail(*byID[id], errorf("failed to delete recording %s from database: %w", id, st.error()));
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
    // A row goes with its file even when the pass is cancelled meanwhile: its removal does
    // not share the pass's cancellation.
    const Context rowCtx = Context::background().withTags(ctx.tags());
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
  if (!first && ctx.done()) first = ctx.err();
  if (removed > 0 || !first) {
    logging::Infof(ctx, "Deleted %d recordings in %s", removed.load(),
                   formatDuration(steady_clock::now() - start));
  }
  if (first) return Fail(*first);
  return OkStatus();
}

}  // namespace tarnwick::controller
