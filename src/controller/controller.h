// Controller: the one object that does the agent's work on recordings: ingestion here,
// and submission, imports, retention and the directory watch in the files beside it. It
// is built once at start-up and never changes afterwards; it holds no lock of its own, so
// every task shares it and relies on the database, client and stores being safe for
// concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/errors.h"
#include "database/database.h"
#include "pathmatch/pathmatch.h"
#include "platform/client.h"
#include "storage/object_store.h"
#include "util/context.h"

namespace tarnwick::controller {

class RecursiveWatch;

// The watch function of watch mode: handles file-system events one at a time until the
// context ends, then unregisters the watch and returns.
using WatchFunc = std::function<void(const Context&)>;

// This device's name and ID as the platform reports them.
struct DeviceInfo {
  std::string Name;
  std::string ID;
};

// What start-up hands the controller, field by field.
struct ControllerFields {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<const platform::Client> client;
  std::shared_ptr<storage::ObjectStore> store;
  std::string recordingBucket;
  std::shared_ptr<storage::ObjectStore> inboxStore;  // null in hosted mode
  std::string siteID;
  std::string inboxBucket;
  std::string primarySiteMode;
  int64_t gcBatchSize = 1000;
  int64_t gcMaxWorkers = 4;
  int64_t gcPhysicalDeletionBatchSize = 1000;
  int64_t recordingSubmissionBatchSize = 25;
  std::optional<DeviceInfo> deviceInfo;  // set when running with a device token
  std::string storageRoot;               // absolute, or empty
  std::string ignoreSuffix;
  pathmatch::Matcher autoImportFunc;  // may be empty: matches nothing
};

// The outcome of an ingestion: the error, and whether it lies with the agent's own
// storage of the recording (a database failure other than a duplicate).
struct IngestResult {
  std::optional<Error> error;
  bool internalFailure = false;
};

class Controller {
 public:
  explicit Controller(ControllerFields fields) : f_(std::move(fields)) {}

  // Reads the recording's summary, stats it and adds it to the index with its topics.
  IngestResult IngestFromPath(const Context& ctx, const std::string& deviceName,
                              const std::string& path, bool autoImport) const;

  // Watch mode (watch.cc, reconcile.cc). The controller must outlive the watch function.
  // Registers the recursive watch of storageRoot and returns the function that serves it.
  Result<WatchFunc> BuildWatch() const;
  // One pass comparing the tree under storageRoot with the live recordings of the index.
  Status Reconcile(const Context& ctx) const;
  // The two callbacks shared by the watch and reconciliation. Each takes a path absolute
  // or relative to storageRoot and reports its own failures in the log.
  void ingestCallback(const Context& ctx, const std::string& path) const;
  void deletionCallback(const Context& ctx, const std::string& path) const;
  // The recording path of a watched path: nullopt for paths the watch ignores (ending in
  // ignoreSuffix, when set, or in ".json"), otherwise the path without the storage root.
  std::optional<std::string> watchRecordingPath(const std::string& path) const;

  // Reports the recordings indexed since the last reported one, one batch per call; stores
  // the platform's recording IDs, turns accepted auto-import recordings into import
  // requests and moves the last-reported mark past the batch. Called by the submission
  // loop only, never concurrently with itself.
  Status SubmitRecordings(const Context& ctx) const;

  // Stores the recordings the platform wants imported as import requests.
  Status CheckCommands(const Context& ctx) const;
  // Works through every stored import request, one at a time, until none is left or one
  // fails in a way the request's own report cannot absorb.
  Status ImportRecordings(const Context& ctx) const;

  // Marks recordings older than the retention period deleted and reports every marked
  // recording to the platform, in one transaction held across the report. A retention of
  // zero or less schedules nothing new.
  Status CollectGarbage(const Context& ctx, std::chrono::nanoseconds retention) const;
  // Deletes the marked recordings' files (at most gcMaxWorkers at once; a limit below one
  // runs one) and removes their rows; the first failure cancels the rest of the batch.
  Status RunPhysicalDeletes(const Context& ctx) const;

  const ControllerFields& fields() const { return f_; }

 private:
  void runWatch(const Context& ctx, RecursiveWatch& watch) const;

  // Submission.
  Result<platform::PostRecordingsRequest> formRecordingSubmissionRequest(
      const Context& ctx, const std::vector<database::Recording>& batch) const;
  Result<std::vector<database::RecordingForImport>> autoImportRequests(
      const Context& ctx, const std::vector<database::Recording>& batch,
      const std::vector<bool>& autoImport) const;

  // Imports: handles at most one stored request; kNoMoreWork when none is stored.
  Status doImportRecording(const Context& ctx) const;
  // Uploads one recording to the hosted platform or the inbox store.
  Status importRecording(const Context& ctx, const std::string& contentID,
                         const std::string& deviceID) const;
  Status uploadToInbox(const Context& ctx, const database::Recording& rec,
                       const std::string& deviceID, Reader& data) const;

  // Retention: one physical deletion (file, then row).
  Status deleteRecording(const Context& ctx, const database::Recording& rec) const;

  const ControllerFields f_;

  // Imports whose outcome the platform accepted, with when. A poll for wanted recordings
  // that started before such a report can still list the recording; it must not bring the
  // finished request back (that would upload the recording a second time).
  struct FinishedImports {
    std::mutex mu;
    std::map<std::string, std::chrono::steady_clock::time_point> at;  // guarded by mu
  };
  mutable std::shared_ptr<FinishedImports> finished_ = std::make_shared<FinishedImports>();
};

}  // namespace tarnwick::controller
