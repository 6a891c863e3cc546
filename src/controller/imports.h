// Imports: the command check stores the recordings the platform asks for as import
// requests; the import loop uploads them one at a time (through the platform's signed link
// in hosted mode, straight into the inbox store otherwise), reports each outcome and removes
// the request. Also the inbox's upkeep: expired resumable uploads and the partial files of
// interrupted imports.
//
// Thread safety: all methods may be called concurrently. The settings are fixed at
// construction; the database, client and stores they point to are safe for concurrent use.
// The little state kept between passes (finished imports, uploads not yet marked, pauses
// for a full inbox, recordings reported not found) sits in small records, each guarded by
// its own mutex and held only for a lookup or update, never across a call to the
// database, the platform or a store — except the finished-imports lock, which an import and
// the command check each hold over their own database write so that the two never
// interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "controller/errors.h"
#include "controller/replaced_files.h"
#include "controller/upload_progress.h"
#include "database/database.h"
#include "platform/client.h"
#include "storage/object_store.h"
#include "util/context.h"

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

// Where imports go: the platform's signed links (hosted), or the site's own inbox store
// (self-managed, also spelled on-prem).
enum class SiteMode { kHosted, kSelfManaged };
// The mode named by the primary_site_mode option; any other text is refused with
// "Invalid primary site mode '<text>' (choices are hosted, on-prem)".
Result<SiteMode> parseSiteMode(std::string_view text);

struct ImportSettings {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<const platform::Client> client;
  std::shared_ptr<storage::ObjectStore> store;       // the recording store
  std::shared_ptr<storage::ObjectStore> inboxStore;  // null in hosted mode
  std::string inboxProvider;                         // the inbox store's provider name
  std::string inboxBucket;
  // Where the inbox uploads keep the state that lets them resume after a restart
  // (<vardir>/uploads); empty: uploads start over every time.
  std::string uploadStateDir;
  std::string siteID;
  SiteMode siteMode = SiteMode::kHosted;
  // Where a recording whose file was found replaced goes to be indexed anew.
  std::shared_ptr<const ReplacedFiles> replaced;
  // The uploads in progress, listed for the status answer.
  std::shared_ptr<UploadRegistry> uploads = std::make_shared<UploadRegistry>();
};

class Imports {
 public:
  explicit Imports(ImportSettings settings) : s_(std::move(settings)) {}

  // Stores the recordings the platform wants imported as import requests.
  Status CheckCommands(const Context& ctx) const;
  // Works through every stored import request, one at a time, until none is left or one
  // fails in a way the request's own report cannot absorb.
  Status ImportRecordings(const Context& ctx) const;

  // Aborts and forgets the unfinished inbox uploads kept longer than
  // storage::kUploadStateRetention. Run at start-up and by the garbage collection loop.
  void ExpireUploadStates(const Context& ctx) const;
  // Removes the partial files that imports into the inbox left when the agent died in the
  // middle of them (a local inbox's only leftovers); those of running imports stay. Run at
  // start-up and by the garbage collection loop.
  void RemoveAbandonedImports(const Context& ctx) const;

  // The uploads in progress.
  const UploadRegistry& uploads() const { return *s_.uploads; }
  // Imports that failed for lack of space in the inbox and wait for their pause to end
  // before the platform's next request for them is taken.
  size_t waitingForSpaceCount() const;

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

  // Handles at most one stored request; kNoMoreWork when none is stored.
  Status doImportRecording(const Context& ctx) const;
  Status finishImport(const Context& ctx, const database::ImportRequest& req, bool succeeded) const;
  // Uploads one recording to the hosted platform or the inbox store.
  Status importRecording(const Context& ctx, const std::string& contentID,
                         const std::string& deviceID) const;
  // The Stats of a recording's file just opened as stream, once it is known to be the file
  // indexed; otherwise kRecordingChanged (the file is then made a new recording, once the
  // failed import is reported: ReplacedFiles::recordingReplaced).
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

  const ImportSettings s_;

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
