// Retention: reports deleted and expired recordings to the platform and, once it has
// accepted them, marks and deletes them; keeps the storage root above its free-disk floor by
// deleting the oldest imported recordings; gives up and takes again the index's disk
// reserve. The garbage collection loop runs RunGarbageCollection.
//
// Thread safety: all methods may be called concurrently; passes are run one at a time by
// the loop. The settings are fixed at construction. What the platform accepted and how each
// deletion went is the deletion ledger's (deletion_ledger.h), safe for concurrent use; what
// the last fetch and pass found is guarded by its own mutex, held only for a lookup or
// update, never across a call to the database, the platform or a store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controller/deletion_ledger.h"
#include "controller/errors.h"
#include "controller/replaced_files.h"
#include "database/database.h"
#include "database/disk_reserve.h"
#include "platform/client.h"
#include "platform/identity.h"
#include "storage/object_store.h"
#include "util/context.h"
#include "util/trusted_clock.h"

namespace tarnwick::controller {

// Which profile holds the retention period: the site's (site token), the device's (device
// token), or none (no retention applies).
enum class RetentionProfile { kNone, kSite, kDevice };

// The retention period of a profile's retainRecordingsSeconds: nullopt (keep everything)
// when the profile has none, or when the value is too large to be a period at all (an
// overflowing period must never turn into a short one). Zero and negative values are
// returned as they are: they too schedule nothing.
std::optional<std::chrono::nanoseconds> retentionPeriod(std::optional<int64_t> retainSeconds);

// What retention knows between its passes, for the status answer.
struct RetentionStatus {
  RetentionProfile profile = RetentionProfile::kNone;
  // The period of the last profile fetch that answered; nullopt: none in force (or none
  // fetched yet, see fetchedAt).
  std::optional<std::chrono::nanoseconds> period;
  std::optional<TimePoint> fetchedAt;
  // Recordings the last collection pass found marked or past the period, not yet deleted
  // (at most gcBatchSize, so a larger backlog shows as that bound).
  int64_t due = 0;
  std::optional<TimePoint> lastPassAt;
  // Deletions that failed and wait for their next try, soonest first.
  struct Waiting {
    std::string contentID;
    std::string path;
    int failures = 0;
    TimePoint nextTryAt{};
    std::string lastError;
  };
  std::vector<Waiting> waiting;  // at most the bound asked for
  size_t waitingCount = 0;
};

struct RetentionSettings {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<const platform::Client> client;
  std::shared_ptr<storage::ObjectStore> store;  // the recording store
  int64_t gcBatchSize = 1000;
  int64_t gcMaxWorkers = 4;
  int64_t gcPhysicalDeletionBatchSize = 1000;
  // Rows a pass reads from the index at a time: what it holds of the rows it handles,
  // however large its batch (tests make it small).
  int64_t gcPageSize = 500;
  RetentionProfile retentionProfile = RetentionProfile::kNone;
  std::string storageRoot;  // absolute, or empty
  // The free-disk floor: below this many free bytes on the storage root's file system, the
  // oldest imported recordings are deleted (0: off). Needs a local storage root.
  int64_t minFreeBytes = 0;
  // The vardir, whose file system's free space is exported (empty: the working folder).
  std::string vardir;
  // The clock of expiry, the one ingestion stamps indexing times with (tests give their own).
  std::shared_ptr<TrustedClock> clock = std::make_shared<TrustedClock>();
  // The index's disk reserve, given up when the disk is full (may be null).
  std::shared_ptr<database::DiskReserve> diskReserve;
  // How long one profile fetch may retry, and how it pauses (tests shorten both).
  std::chrono::milliseconds identityDeadline = platform::kIdentityDeadline;
  platform::BackoffSleep identitySleep = platform::realSleep;
  // Where a file found at a deleted recording's path goes to be indexed anew.
  std::shared_ptr<const ReplacedFiles> replaced;
};

class Retention {
 public:
  explicit Retention(RetentionSettings settings)
      : s_(std::move(settings)), deletions_(std::make_shared<DeletionLedger>(s_.db)) {}

  // One garbage-collection cycle: fetches the retention period from the profile (a failed
  // fetch skips the deletions with a WARN line), then CollectGarbage and RunPhysicalDeletes,
  // logging their failures; then measures the free space of the disks and takes the
  // index's disk reserve again when there is room. A cycle that read more than a page of
  // rows gives the memory back, the index's caches included, which its reads filled.
  void RunGarbageCollection(const Context& ctx) const;
  // Reports to the platform the recordings already marked deleted and those older than the
  // retention period (no import request), at most gcBatchSize in all; once the platform
  // has accepted the report, marks the expired ones deleted. No write lock is held while
  // the platform is asked; a failed report marks nothing. No period, or one of zero or
  // less, expires nothing new.
  Status CollectGarbage(const Context& ctx,
                        std::optional<std::chrono::nanoseconds> retention) const;
  // Deletes the files of marked recordings whose deletion the platform has accepted, at
  // most gcMaxWorkers at once (a limit below one runs one), and removes their rows. A file
  // is deleted only while it is still the one that was indexed; one that was replaced is
  // left alone and its row removed. A failed deletion stops no other; it is retried in
  // later passes with a growing pause. Returns the first failure.
  Status RunPhysicalDeletes(const Context& ctx) const;

  // What retention found, with at most maxWaiting of the deletions waiting listed.
  RetentionStatus status(size_t maxWaiting) const;

 private:
  // The retention period of the profile: nullopt when it could not be fetched (said in a
  // WARN line), otherwise the period, nullopt in it when none applies.
  std::optional<std::optional<std::chrono::nanoseconds>> fetchRetention(const Context& ctx) const;
  // The file of one marked recording: OK when it is gone (deleted here, already gone, or
  // replaced by another file that is left alone); true in that last case.
  Result<bool> deleteRecordingFile(const Context& ctx, const database::Recording& rec) const;
  // Whether expiry runs this pass at now (by the trusted clock; not while it is not set, which
  // one WARN line says), after giving the recordings whose times say nothing now as theirs.
  bool expiryRuns(const Context& ctx, std::optional<TimePoint> now,
                  std::chrono::nanoseconds retention) const;
  // Adds to patch the oldest imported recordings to delete this pass for the free-disk
  // floor, besides those the pass deletes anyway (those in patch already, of takenBytes),
  // at most limit; one WARN line says what is deleted and what cannot be freed. Adds
  // nothing when the floor is off or met.
  Status belowFloor(const Context& ctx, platform::PatchRecordingsRequest& patch, int64_t takenBytes,
                    const std::string& deletedAt, int64_t limit) const;
  // Sets the free-space gauges of the storage root's and the vardir's file systems.
  void measureFreeSpace() const;
  // Marks the expired recordings whose deletion the platform accepted (ids), a page at a
  // time, and tells the ledger of each page marked (notNoted: the first failure to note
  // it); returns how many it marked. On a full disk it gives up the index's reserve and
  // tries again; still full, it deletes their files first (freeing the space the mark
  // needs) and tries once more.
  Result<size_t> markExpired(const Context& ctx, const std::vector<std::string>& ids, TimePoint now,
                             std::optional<Error>& notNoted) const;
  const RetentionSettings s_;

  // Every state of a marked recording's deletion.
  const std::shared_ptr<DeletionLedger> deletions_;
  // What the last profile fetch and collection pass found, for the status answer.
  struct LastPass {
    std::mutex mu;
    std::optional<std::chrono::nanoseconds> period;  // guarded by mu
    std::optional<TimePoint> fetchedAt;              // guarded by mu
    int64_t due = 0;                                 // guarded by mu
    std::optional<TimePoint> lastPassAt;             // guarded by mu
  };
  mutable std::shared_ptr<LastPass> pass_ = std::make_shared<LastPass>();
  // Rows the current garbage-collection cycle read from the index.
  mutable std::shared_ptr<std::atomic<int64_t>> rowsRead_ =
      std::make_shared<std::atomic<int64_t>>();
  // Set once the clock-not-set warning was logged.
  mutable std::shared_ptr<std::atomic<bool>> clockWarned_ = std::make_shared<std::atomic<bool>>();
};

}  // namespace tarnwick::controller
