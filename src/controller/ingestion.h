// Ingestion: reads a recording's summary, stats its file and adds it to the index with its
// topics. The local API, the directory watch and reconciliation call it for new files;
// imports, retention and reconciliation, through ReplacedFiles, for a file that took the
// place of an indexed recording.
//
// Thread safety: an Ingestion keeps no state of its own; its settings are fixed at
// construction and what they point to is safe for concurrent use, so all its methods may
// be called concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/device_info.h"
#include "controller/errors.h"
#include "controller/replaced_files.h"
#include "database/database.h"
#include "pathmatch/pathmatch.h"
#include "storage/object_store.h"
#include "util/context.h"
#include "util/trusted_clock.h"

namespace tarnwick::controller {

// The one clean spelling of a recording path relative to its store: "." segments, empty
// segments and ".." resolved lexically. Refused: an empty or absolute path, one that
// leaves the store, one that ends in "/" (a folder), and names that are not valid UTF-8
// (they could not be reported or listed distinctly).
Result<std::string> canonicalRecordingPath(const std::string& path);

struct IngestionSettings {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<storage::ObjectStore> store;  // the recording store
  std::string recordingBucket;
  std::optional<DeviceInfo> deviceInfo;  // set when running with a device token
  pathmatch::Matcher autoImportFunc;     // may be empty: matches nothing
  // The folder of a local inbox that lies in the recording store, relative to it ("" when
  // the inbox lies elsewhere): its objects are imported copies, never new recordings.
  std::string inboxPrefix;
  // The clock of the indexing times retention relies on (tests give their own).
  std::shared_ptr<TrustedClock> clock = std::make_shared<TrustedClock>();
};

class Ingestion : public ReplacedFiles {
 public:
  explicit Ingestion(IngestionSettings settings) : s_(std::move(settings)) {}

  // Reads the recording's summary, stats it and adds it to the index with its topics. A
  // failure tells what went wrong by its kind: kRecordingAlreadyIndexed (a duplicate,
  // its text naming the recording), kIndexFailure (the index could not store it),
  // kCancelled; anything else lies with the path or the file (kUnacceptablePath,
  // storage::kNotRegularFile, storage::kObjectNotFound, the summary's kinds, ...).
  Status IngestFromPath(const Context& ctx, const std::string& deviceName, const std::string& path,
                        bool autoImport) const;
  // IngestFromPath for each request, a few read at once, with the recordings added to the
  // index together at the end in one group commit (in the requests' order); the outcome of
  // each.
  struct IngestRequest {
    std::string deviceName;
    std::string path;
    bool autoImport = false;
  };
  std::vector<Status> IngestAll(const Context& ctx,
                                const std::vector<IngestRequest>& requests) const;

  // Whether a recording at this path (relative to the store) is imported automatically.
  bool autoImports(const std::string& path) const;
  // Whether a path relative to the store lies in the import inbox.
  bool inInbox(const std::string& path) const;

  void recordingReplaced(const Context& ctx, const database::Recording& rec) const override;
  void indexReplacement(const Context& ctx, const database::Recording& rec) const override;

 private:
  // Ingestion in two steps: reading the recording (an error, or the prepared recording in
  // out), then the log and metrics once the index has answered.
  struct Prepared;
  Status prepareIngest(const Context& ctx, const std::string& deviceName, const std::string& path,
                       bool autoImport, std::unique_ptr<Prepared>& out) const;
  Status finishIngest(const Context& ctx, const Prepared& p, Status indexed) const;

  const IngestionSettings s_;
};

}  // namespace tarnwick::controller
