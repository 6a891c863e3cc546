// Recording submission: every indexed recording is reported once to the platform, in
// batches that follow the row IDs. The only state is the last-reported mark, which moves
// when the report row is appended at the very end, so a pass that fails anywhere before
// that is repeated in full by the next one.
#include <algorithm>

#include "controller/controller.h"
#include "logging/log.h"
#include "metrics/metrics.h"
#include "platform/recording_id.h"
#include "util/format.h"

namespace tarnwick::controller {
namespace {

// One PostRecording for the stored recording; adds its topics' schemas to schemas, keyed
// by topic version, so that a schema shared by many topics travels once.
platform::PostRecording buildPostRecordingItem(std::map<std::string, std::string>& schemas,
                                               const std::vector<database::Topic>& topics,
                                               const database::Recording& rec) {
  platform::PostRecording item;
  item.Path = rec.Path;
  item.DeviceName = rec.DeviceName;
  item.DataStart = rec.DataStart;
  item.DataEnd = rec.DataEnd;
  item.Ctime = rec.Ctime;
  item.SizeInBytes = rec.Filesize;
  item.ContentID = rec.ContentID;
  item.Topics.reserve(topics.size());
  for (const database::Topic& t : topics) {
    item.Topics.push_back({t.Name, t.Version, t.SchemaEncoding, t.SchemaName, t.MessageEncoding});
    schemas[t.Version] = t.Schema;
  }
  return item;
}

// Whether each recording of the batch may be imported automatically: as it was indexed,
// unless the platform rejected it. A rejected recording counts as reported but is never
// imported automatically; each rejection is logged.
std::vector<bool> autoImportFlags(
    const Context& ctx, const std::vector<database::Recording>& batch,
    const std::vector<platform::PostRecordingResponseError>& rejections) {
  std::vector<bool> autoImport;
  autoImport.reserve(batch.size());
  for (const database::Recording& rec : batch)
    autoImport.push_back(rec.AutoImport);
  for (const platform::PostRecordingResponseError& rejected : rejections) {
    auto it = std::find_if(batch.begin(), batch.end(), [&](const database::Recording& r) {
      return r.ContentID == rejected.ContentID;
    });
    if (it == batch.end()) continue;
    autoImport[static_cast<size_t>(it - batch.begin())] = false;
    logging::Errorw(ctx, "Recording rejected",
                    {{"bucket", it->Bucket},
                     {"path", it->Path},
                     {"ctime", it->Ctime},
                     {"error", rejected.Error}});
  }
  return autoImport;
}

// The platform's recording IDs that may be stored. An ID that breaks the rule of
// platform::checkRecordingID is logged once, here, and dropped: the recording then has no
// recording ID, and its inbox object is named by its path alone.
std::vector<database::RecordingIDPair> acceptedRecordingIDs(
    const Context& ctx, const std::vector<platform::PostRecordingResponseItem>& items) {
  std::vector<database::RecordingIDPair> ids;
  ids.reserve(items.size());
  for (const platform::PostRecordingResponseItem& item : items) {
    if (Status valid = platform::checkRecordingID(item.RecordingID); !valid.ok()) {
      logging::Errorf(ctx, "Not storing the recording ID of recording %s: %s", item.ContentID,
                      valid.error());
      continue;
    }
    ids.push_back({item.ContentID, item.RecordingID});
  }
  return ids;
}

}  // namespace

Result<platform::PostRecordingsRequest> Controller::formRecordingSubmissionRequest(
    const Context& ctx, const std::vector<database::Recording>& batch) const {
  platform::PostRecordingsRequest req;
  req.Recordings.reserve(batch.size());
  for (const database::Recording& rec : batch) {
    auto topics = f_.db->GetTopicsForRecording(ctx, rec.ContentID);
    if (!topics.ok()) {
      return Fail(errorf("failed to find topics for recording %s", rec.ContentID));
    }
    req.Recordings.push_back(buildPostRecordingItem(req.SchemasByTopicVersion, *topics, rec));
  }
  return req;
}

Result<std::vector<database::RecordingForImport>> Controller::autoImportRequests(
    const Context& ctx, const std::vector<database::Recording>& batch,
    const std::vector<bool>& autoImport) const {
  std::vector<database::RecordingForImport> out;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!autoImport[i]) continue;
    const database::Recording& rec = batch[i];
    if (f_.deviceInfo) {
      out.push_back({rec.ContentID, f_.deviceInfo->ID, f_.deviceInfo->Name});
      continue;
    }
    auto device = f_.client->GetDevice(ctx, rec.DeviceName);
    if (!device.ok()) {
      return Fail(errorf("failed to look up device %s: %w", rec.DeviceName, device.error()));
    }
    out.push_back({rec.ContentID, device->ID, device->Name});
  }
  return out;
}

Status Controller::SubmitRecordings(const Context& ctx) const {
  auto& m = metrics::agent();
  auto mark = f_.db->GetLastReportedRecordingID(ctx);
  if (!mark.ok()) return Fail(errorf("failed to get last reported recording ID: %w", mark.error()));

  auto batch = f_.db->GetRecordings(ctx, *mark, std::nullopt, f_.recordingSubmissionBatchSize,
                                    /*deleted=*/false);
  if (!batch.ok())
    return Fail(errorf("failed to get recordings for submission: %w", batch.error()));
  if (batch->empty()) return OkStatus();

  auto req = formRecordingSubmissionRequest(ctx, *batch);
  if (!req.ok()) return Fail(errorf("failed to form recording submission: %w", req.error()));

  auto postTimer = metrics::NewTimerMillis(m.control_plane_post_recordings_ms);
  auto answer = f_.client->PostRecordings(ctx, *req);
  if (!answer.ok()) return Fail(errorf("failed to post recordings: %w", answer.error()));
  postTimer.Finish();
  logging::Infof(ctx, "Submitted %d recordings", batch->size());

  std::vector<bool> autoImport = autoImportFlags(ctx, *batch, answer->Errors);
  TW_ASSIGN_OR_RETURN(auto requests, autoImportRequests(ctx, *batch, autoImport));
  auto inserted = f_.db->InsertImportRequests(ctx, requests);
  if (!inserted.ok()) {
    return Fail(errorf("failed to mark recordings for import: %w", inserted.error()));
  }

  std::vector<database::RecordingIDPair> ids = acceptedRecordingIDs(ctx, answer->Data);
  Status stored = f_.db->SetRecordingIDs(ctx, ids);
  if (!stored.ok()) return Fail(errorf("failed to set recording IDs: %w", stored.error()));

  int64_t highest = 0;
  for (const database::Recording& rec : *batch)
    highest = std::max(highest, rec.ID);
  database::RecordingReport report{formatTimestamp(nowUTC()), highest,
                                   static_cast<int64_t>(batch->size())};
  Status reported = f_.db->ReportRecordingSubmission(ctx, report);
  if (!reported.ok()) {
    return Fail(errorf("failed to report recording submission: %w", reported.error()));
  }
  return OkStatus();
}

}  // namespace tarnwick::controller
