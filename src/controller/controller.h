// Controller: the one object that does the agent's work on recordings: ingestion here,
// and submission, imports, retention and the directory watch in the files beside it. It
// is built once at start-up and never changes afterwards; it holds no lock of its own, so
// every task shares it and relies on the database, client and stores being safe for
// concurrent use.
#pragma once

#include <cstdint>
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

  const ControllerFields& fields() const { return f_; }

 private:
  const ControllerFields f_;
};

}  // namespace tarnwick::controller
