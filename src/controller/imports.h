// Imports: the command check stores the recordings the platform asks for as import
// requests; the import loop uploads them one at a time (through the platform's signed link
// in hosted mode, straight into the inbox store otherwise), reports each outcome and removes
// the request. Also the inbox's upkeep: expired resumable uploads and the partial files of
// interrupted imports.
//
// Thread safety: all methods may be called concurrently. The settings are fixed at
// construction; the database, client and stores they point to are safe for concurrent use.
// Every state of an import request kept between passes (asked, uploading, uploaded,
// reported, failed) is the import ledger's (import_ledger.h), which is safe for concurrent
// use and decides itself how a command poll and an import's report interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/errors.h"
#include "controller/import_ledger.h"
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
// (by the import ledger) so that each is reported once.
inline constexpr size_t kMaxRequestsPerPoll = 1000;
inline constexpr size_t kWantedLookupChunk = 500;
inline constexpr size_t kMaxNotFoundPerPoll = 10000;
inline constexpr size_t kNotFoundPerReport = 200;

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
  // The ledger of import requests, shared with automatic import (null: one of its own,
  // keeping its state in uploadStateDir and its uploads in progress in uploads).
  std::shared_ptr<ImportLedger> ledger;
};

class Imports {
 public:
  explicit Imports(ImportSettings settings)
      : s_(std::move(settings)),
        ledger_(s_.ledger ? s_.ledger
                          : std::make_shared<ImportLedger>(s_.db, s_.uploadStateDir, s_.uploads)) {}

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
  const UploadRegistry& uploads() const { return *ledger_->uploads(); }
  // Every state of the import requests, for the status readers.
  const ImportLedger& ledger() const { return *ledger_; }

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
                     const ImportLedger::Poll& poll) const;
  // Tells the platform that the index does not hold these (not retryable), once each.
  Status reportNotFound(const Context& ctx,
                        const std::vector<database::RecordingForImport>& missing) const;

  // Handles at most one stored request; kNoMoreWork when none is stored.
  Status doImportRecording(const Context& ctx) const;
  // Uploads the recording of one request to the hosted platform or the inbox store.
  Status importRecording(const Context& ctx, const ImportLedger::Request& req) const;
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

  // Every state of an import request.
  const std::shared_ptr<ImportLedger> ledger_;
};

}  // namespace tarnwick::controller
