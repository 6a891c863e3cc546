// Recording submission: reports every indexed recording once to the platform, stores the
// platform's recording IDs and turns accepted auto-import recordings into import requests.
//
// Thread safety: a Submission keeps no state of its own (the last-reported mark lives in the
// index); SubmitRecordings is called by the submission loop only, never concurrently with
// itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "controller/device_info.h"
#include "controller/errors.h"
#include "controller/import_ledger.h"
#include "database/database.h"
#include "platform/client.h"
#include "util/context.h"

namespace tarnwick::controller {

// The bound on one submission's body: a batch takes recordings up to this many bytes, and
// a recording whose report alone is larger is never sent.
inline constexpr size_t kSubmissionMaxBytes = 8 * 1024 * 1024;

struct SubmissionSettings {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<const platform::Client> client;
  std::optional<DeviceInfo> deviceInfo;  // set when running with a device token
  int64_t recordingSubmissionBatchSize = 25;
  // The most bytes one submission's body may have, about (tests lower it).
  size_t submissionMaxBytes = kSubmissionMaxBytes;
  // Where accepted auto-import recordings are asked for: the import ledger the imports
  // use (null: one of its own on db, keeping no state beside it).
  std::shared_ptr<ImportLedger> imports;
};

class Submission {
 public:
  explicit Submission(SubmissionSettings settings)
      : s_(std::move(settings)),
        imports_(s_.imports ? s_.imports : std::make_shared<ImportLedger>(s_.db, "")) {}

  // Reports the recordings indexed since the last reported one, one batch per call; stores
  // the platform's recording IDs, turns accepted auto-import recordings into import
  // requests and moves the last-reported mark past the batch.
  Status SubmitRecordings(const Context& ctx) const;

 private:
  // The request for the longest prefix of batch whose body stays within
  // submissionMaxBytes (at least its first recording, or kSubmissionTooLarge).
  Result<platform::PostRecordingsRequest> formRecordingSubmissionRequest(
      const Context& ctx, const std::vector<database::Recording>& batch) const;
  // Posts the longest prefix of batch the platform takes, halving it while the platform
  // refuses the body as too large; batch is cut to what was posted. kSubmissionTooLarge
  // when not even its first recording can be sent.
  Result<platform::PostRecordingsResponse> postBatch(const Context& ctx,
                                                     std::vector<database::Recording>& batch) const;
  // A recording that cannot be sent: said once, and the mark moves past it.
  Status skipUnsendable(const Context& ctx, const database::Recording& rec, const Error& why) const;
  Result<std::vector<database::RecordingForImport>> autoImportRequests(
      const Context& ctx, const std::vector<database::Recording>& batch,
      const std::vector<bool>& autoImport) const;

  const SubmissionSettings s_;
  const std::shared_ptr<ImportLedger> imports_;
};

}  // namespace tarnwick::controller
