// Controller: imports (imports.cc) and retention (retention.cc). Ingestion, the directory
// watch and submission are types of their own (ingestion.h, directory_watch.h,
// submission.h); a file found replaced is handed to ReplacedFiles.
//
// Thread safety: every task shares one Controller, and all its methods may be called
// concurrently. Its fields (ControllerFields) are set at start-up and never change; the
// database, client and stores they point to are safe for concurrent use themselves. The
// little state it keeps between passes (finished imports, reported and failed deletions,
// uploads not yet marked) sits in three small records, each guarded by its own mutex and
// held only for the moment of a lookup or update, never across a call to the database,
// the platform or a store — except the finished-imports lock, which an import and the
// command check each hold over their own database write so that the two never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "controller/errors.h"
#include "controller/replaced_files.h"
#include "controller/upload_progress.h"
#include "database/database.h"
#include "database/disk_reserve.h"
#include "platform/client.h"
#include "platform/identity.h"
#include "storage/object_store.h"
#include "util/context.h"
#include "util/trusted_clock.h"

namespace tarnwick::controller {

// The bounds of one command poll: at most kMaxRequestsPerPoll import requests are taken
// from one answer (the platform lists the rest again), its items are looked up in the
// index kWantedLookupChunk at a time, and at most kMaxNotFoundPerPoll of those the index
// does not hold are reported, kNotFoundPerReport to a report. Reported ones are remembered
// (kMaxRememberedNotFound at most) so that each is reported once.
inline constexpr size_t kMaxRequestsPerPoll = 1000;
inline constexpr size_t kWantedLookupChunk = 500;
inline constexpr size_t kMaxNotFoundPerPoll = 10000;
inline constexpr size_t kNotFoundPerReport = 200;
inline constexpr size_t kMaxRememberedNotFound = 100000;

// Which profile holds the retention period: the site's (site token), the device's (device
// token), or none (no retention applies).
enum class RetentionProfile { kNone, kSite, kDevice };

// Where imports go: the platform's signed links (hosted), or the site's own inbox store
// (self-managed, also spelled on-prem).
enum class SiteMode { kHosted, kSelfManaged };
// The mode named by the primary_site_mode option; any other text is refused with
// "Invalid primary site mode '<text>' (choices are hosted, on-prem)".
Result<SiteMode> parseSiteMode(std::string_view text);

// What start-up hands the controller, field by field.
struct ControllerFields {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<const platform::Client> client;
  std::shared_ptr<storage::ObjectStore> store;
  std::shared_ptr<storage::ObjectStore> inboxStore;  // null in hosted mode
  std::string inboxProvider;                         // the inbox store's provider name
  // Where the inbox uploads keep the state that lets them resume after a restart
  // (<vardir>/uploads); empty: uploads start over every time.
  std::string uploadStateDir;
  std::string siteID;
  std::string inboxBucket;
  SiteMode siteMode = SiteMode::kHosted;
  int64_t gcBatchSize = 1000;
  int64_t gcMaxWorkers = 4;
  int64_t gcPhysicalDeletionBatchSize = 1000;
  std::string storageRoot;  // absolute, or empty
  RetentionProfile retentionProfile = RetentionProfile::kNone;
  // The free-disk floor: below this many free bytes on the storage root's file system, the
  // oldest imported recordings are deleted (0: off). Needs a local storage root.
  int64_t minFreeBytes = 0;
  // The vardir, whose file system's free space is exported (empty: the working folder).
  std::string vardir;
  // The clock of retention and of the indexing times it relies on (tests give their own).
  std::shared_ptr<TrustedClock> clock = std::make_shared<TrustedClock>();
  // The index's disk reserve, given up by retention when the disk is full (may be null).
  std::shared_ptr<database::DiskReserve> diskReserve;
  // The uploads in progress, listed for the status answer.
  std::shared_ptr<UploadRegistry> uploads = std::make_shared<UploadRegistry>();
  // How long one profile fetch may retry, and how it pauses (tests shorten both).
  std::chrono::milliseconds identityDeadline = platform::kIdentityDeadline;
  platform::BackoffSleep identitySleep = platform::realSleep;
  // Where a file found replaced goes to be indexed as the new recording it is.
  std::shared_ptr<const ReplacedFiles> replaced;
};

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

class Controller {
 public:
  explicit Controller(ControllerFields fields) : f_(std::move(fields)) {}

  // Stores the recordings the platform wants imported as import requests.
  Status CheckCommands(const Context& ctx) const;
  // Works through every stored import request, one at a time, until none is left or one
  // fails in a way the request's own report cannot absorb.
  Status ImportRecordings(const Context& ctx) const;

  // One garbage-collection cycle: fetches the retention period from the profile (a failed
  // fetch skips the deletions with a WARN line), then CollectGarbage and RunPhysicalDeletes,
  // logging their failures; then measures the free space of the disks and takes the
  // index's disk reserve again when there is room.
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

  // Aborts and forgets the unfinished inbox uploads kept longer than
  // storage::kUploadStateRetention. Run at start-up and by the garbage collection loop.
  void ExpireUploadStates(const Context& ctx) const;
  // Removes the partial files that imports into the inbox left when the agent died in the
  // middle of them (a local inbox's only leftovers); those of running imports stay. Run at
  // start-up and by the garbage collection loop.
  void RemoveAbandonedImports(const Context& ctx) const;

  const ControllerFields& fields() const { return f_; }

  // Retention's state, with at most maxWaiting of the deletions waiting listed.
  RetentionStatus retentionStatus(size_t maxWaiting) const;
  // Imports that failed for lack of space in the inbox and wait for their pause to end
  // before the platform's next request for them is taken.
  size_t importsWaitingForSpace() const;

 private:
  // Command polls: the wanted recordings of one answer, sorted as they are read.
  struct WantedRecordings {
    std::vector<database::RecordingForImport> pending;   // read, not looked up yet
    std::vector<database::RecordingForImport> known;     // held by the index
    std::vector<database::RecordingForImport> notFound;  // not held, not reported before
    size_t beyond = 0;                                   // held, but past kMaxRequestsPerPoll
  };
  Status sortWanted(const Context& ctx, WantedRecordings& wanted) const;
  Status storeWanted(const Context& ctx, const std::vector<database::RecordingForImport>& known,
                     std::chrono::steady_clock::time_point pollStart) const;
  bool reportedNotFound(const database::RecordingForImport& r) const;
  // Tells the platform that the index does not hold these (not retryable), once each.
  Status reportNotFound(const Context& ctx,
                        const std::vector<database::RecordingForImport>& missing) const;

  // Imports: handles at most one stored request; kNoMoreWork when none is stored.
  Status doImportRecording(const Context& ctx) const;
  std::vector<database::Recording> dueForDeletion(std::vector<database::Recording> marked,
                                                  std::chrono::steady_clock::time_point now) const;
  Status finishImport(const Context& ctx, const database::ImportRequest& req, bool succeeded) const;
  // Uploads one recording to the hosted platform or the inbox store.
  Status importRecording(const Context& ctx, const std::string& contentID,
                         const std::string& deviceID) const;
  // The Stats of a recording's file just opened as stream, once it is known to be the file
  // indexed; otherwise kRecordingChanged (the file is then made a new recording, once the
  // failed import is reported: recordingReplaced).
  Result<storage::Stats> checkIndexedFile(const Context& ctx, const database::Recording& rec,
                                          ReadSeekCloser& stream) const;
  // opened: the file's Stats when it was opened for this upload.
  Status uploadToInbox(const Context& ctx, const database::Recording& rec,
                       const std::string& deviceID, const storage::Stats& opened,
                       ReadSeekCloser& data) const;
  // Gives up the unfinished resumable upload of a recording (its parts can only mix
  // versions now) and forgets its state.
  void discardUploadState(const Context& ctx, const database::Recording& rec,
                          const std::string& deviceID) const;

  // Retention.
  std::optional<std::optional<std::chrono::nanoseconds>> fetchRetention(const Context& ctx) const;
  // The file of one marked recording: OK when it is gone (deleted here, already gone, or
  // replaced by another file that is left alone); true in that last case.
  Result<bool> deleteRecordingFile(const Context& ctx, const database::Recording& rec) const;
  // The live recordings past the retention period at now (by the trusted clock; none while
  // it is not set), at most limit.
  Result<std::vector<database::Recording>> findExpired(const Context& ctx,
                                                       std::optional<TimePoint> now,
                                                       std::chrono::nanoseconds retention,
                                                       int64_t limit) const;
  // The oldest imported recordings to delete this pass for the free-disk floor, besides
  // those the pass deletes anyway (marked and expired), at most limit; one WARN line says
  // what is deleted and what cannot be freed. Empty when the floor is off or met.
  Result<std::vector<database::Recording>> belowFloor(
      const Context& ctx, const std::vector<database::Recording>& marked,
      const std::vector<database::Recording>& expired, int64_t limit) const;
  // Sets the free-space gauges of the storage root's and the vardir's file systems.
  void measureFreeSpace() const;
  // Marks the expired recordings whose deletion the platform accepted. On a full disk it
  // gives up the index's reserve and tries again; still full, it deletes their files first
  // (freeing the space the mark needs) and tries once more.
  Result<std::vector<std::string>> markExpired(const Context& ctx,
                                               const std::vector<database::Recording>& expired,
                                               TimePoint now) const;
  const ControllerFields f_;

  // Imports whose outcome the platform accepted, with when. A poll for wanted recordings
  // that started before such a report can still list the recording; it must not bring the
  // finished request back (that would upload the recording a second time).
  struct FinishedImports {
    // Also held by CheckCommands through its insert of requests, and by an import through
    // the deletion of its request, so that the two never interleave.
    std::mutex mu;
    std::map<std::string, std::chrono::steady_clock::time_point> at;  // guarded by mu
    // Imports that failed because the file was replaced, with when the failure was
    // reported: the recording leaves the index right after, and a poll that began before
    // the report must not report it as not found (that would overwrite the real failure).
    std::map<std::string, std::chrono::steady_clock::time_point> replaced;  // guarded by mu
  };
  mutable std::shared_ptr<FinishedImports> finished_ = std::make_shared<FinishedImports>();

  // Deletion state kept between garbage-collection passes.
  struct Deletions {
    struct Retry {
      int failures = 0;
      std::chrono::steady_clock::time_point next;
      std::string path;
      std::string lastError;
    };
    std::mutex mu;
    // Marked recordings whose deletion the platform accepted since the agent started: only
    // these are deleted (after a restart, a marked row waits for the next accepted report).
    std::set<std::string> reported;      // guarded by mu
    std::map<std::string, Retry> retry;  // failed deletions, by content ID; guarded by mu
    // What the last profile fetch and collection pass found; guarded by mu.
    std::optional<std::chrono::nanoseconds> period;
    std::optional<TimePoint> fetchedAt;
    int64_t due = 0;
    std::optional<TimePoint> lastPassAt;
  };
  mutable std::shared_ptr<Deletions> deletions_ = std::make_shared<Deletions>();
  // Set once the clock-not-set warning was logged.
  mutable std::shared_ptr<std::atomic<bool>> clockWarned_ = std::make_shared<std::atomic<bool>>();

  // Uploads that succeeded but whose request could not be marked uploaded: the next pass
  // must not send the same bytes again.
  struct UploadedImports {
    std::mutex mu;
    std::set<std::string> keys;  // content ID + "/" + device ID; guarded by mu
  };
  mutable std::shared_ptr<UploadedImports> uploaded_ = std::make_shared<UploadedImports>();

  // Imports that failed for lack of space in the inbox, by content ID + "/" + device ID:
  // the platform's next requests for one wait until its pause is over (30 s, doubling with
  // each failure up to 30 min), so that a full inbox is not filled and emptied again and
  // again. A success forgets the pause.
  struct SpaceBackoffs {
    struct Pause {
      int failures = 0;
      std::chrono::steady_clock::time_point until;
    };
    std::mutex mu;
    std::map<std::string, Pause> pauses;  // guarded by mu
  };
  mutable std::shared_ptr<SpaceBackoffs> spaceBackoffs_ = std::make_shared<SpaceBackoffs>();
  // Starts or lengthens the pause of key after a failure for lack of space; its length.
  std::chrono::seconds pauseForSpace(const std::string& key) const;
  // Whether requests for key wait for space now.
  bool waitingForSpace(const std::string& key) const;

  // Wanted recordings reported as not in the index, by the hash of content ID and device
  // ID: the platform is told once, however often it lists them.
  struct NotFoundReports {
    std::mutex mu;
    std::unordered_set<size_t> reported;  // guarded by mu
  };
  mutable std::shared_ptr<NotFoundReports> notFound_ = std::make_shared<NotFoundReports>();
};

}  // namespace tarnwick::controller
