// Controller: the one object that does the agent's work on recordings: ingestion here,
// and submission, imports, retention and the directory watch in the files beside it. It
// is built once at start-up and never changes afterwards; it holds no lock of its own, so
// every task shares it and relies on the database, client and stores being safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

  const ControllerFields& fields() const { return f_; }

 private:
  void runWatch(const Context& ctx, RecursiveWatch& watch) const;

  const ControllerFields f_;
};

}  // namespace tarnwick::controller
