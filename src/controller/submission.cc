// Recording submission: every indexed recording is reported once to the platform, in
// batches that follow the row IDs. The only state is the last-reported mark, which moves
// when the report row is appended at the very end, so a pass that fails anywhere before
// that is repeated in full by the next one. A batch is bounded in count and in bytes; one
// the platform refuses as too large is halved until it passes, and a recording that cannot
// be sent even alone is logged once and passed over like a rejected one.
#include "controller/submission.h"

#include <algorithm>
#include <set>
#include <string_view>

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

// What a request's body costs beyond its recordings, and each recording, topic and schema
// beyond its texts (member names, quotes, separators), rounded up.
constexpr size_t kRequestOverhead = 64;
constexpr size_t kItemOverhead = 160;
constexpr size_t kTopicOverhead = 112;
constexpr size_t kSchemaOverhead = 48;

// The bytes of a text in a request body, at most: escapes take up to six bytes a character.
size_t textBytes(std::string_view s) {
  size_t n = s.size();
  for (char c : s) {
    if (c == '<' || c == '>' || c == '&' || c == '"' || c == '\\' ||
        static_cast<unsigned char>(c) < 0x20)
      n += 5;
  }
  return n;
}

// About the bytes the recording adds to a request body whose schemas so far are schemas:
// its texts, its topics, and the schemas it brings that are not there yet (in base64).
size_t itemBytes(const std::map<std::string, std::string>& schemas,
                 const std::vector<database::Topic>& topics, const database::Recording& rec) {
  size_t n = kItemOverhead + textBytes(rec.Path) + textBytes(rec.DeviceName) +
             textBytes(rec.DataStart) + textBytes(rec.DataEnd) + textBytes(rec.Ctime) +
             textBytes(rec.ContentID) + 20;
  std::set<std::string_view> added;
  for (const database::Topic& t : topics) {
    n += kTopicOverhead + textBytes(t.Name) + textBytes(t.Version) + textBytes(t.SchemaEncoding) +
         textBytes(t.SchemaName) + textBytes(t.MessageEncoding);
    if (schemas.contains(t.Version) || !added.insert(t.Version).second) continue;
    n += kSchemaOverhead + textBytes(t.Version) + (t.Schema.size() + 2) / 3 * 4;
  }
  return n;
}

// Whether the platform (or a gateway before it) refused a submission for its size: only
// then does a smaller one stand a chance.
bool bodyRefused(const Error& err) {
  const auto* answer = findDetail<platform::UnexpectedStatus>(err);
  return answer != nullptr && answer->status == 413;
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

Result<platform::PostRecordingsRequest> Submission::formRecordingSubmissionRequest(
    const Context& ctx, const std::vector<database::Recording>& batch) const {
  platform::PostRecordingsRequest req;
  req.Recordings.reserve(batch.size());
  size_t bytes = kRequestOverhead;
  for (const database::Recording& rec : batch) {
    auto topics = s_.db->GetTopicsForRecording(ctx, rec.ContentID);
    if (!topics.ok()) {
      return Fail(errorf("failed to find topics for recording %s", rec.ContentID));
    }
    size_t more = itemBytes(req.SchemasByTopicVersion, *topics, rec);
    // The first recording decides alone whether it can be sent; a later one that does not
    // fit waits for the next batch, and its schemas are let go at once.
    if (bytes + more > s_.submissionMaxBytes) {
      if (!req.Recordings.empty()) break;
      return Fail(Error(sprintf("its report takes about %d bytes, more than the %d bytes a "
                                "submission may take",
                                more, s_.submissionMaxBytes),
                        kSubmissionTooLarge));
    }
    bytes += more;
    req.Recordings.push_back(buildPostRecordingItem(req.SchemasByTopicVersion, *topics, rec));
  }
  return req;
}

Result<platform::PostRecordingsResponse> Submission::postBatch(
    const Context& ctx, std::vector<database::Recording>& batch) const {
  auto& m = metrics::agent();
  for (;;) {
    auto req = formRecordingSubmissionRequest(ctx, batch);
    if (!req.ok()) {
      if (isKind(req.error(), kSubmissionTooLarge)) return Fail(req.error());
      return Fail(errorf("failed to form recording submission: %w", req.error()));
    }
    batch.resize(req->Recordings.size());
    auto postTimer = metrics::NewTimerMillis(m.control_plane_post_recordings_ms);
    auto answer = s_.client->PostRecordings(ctx, *req);
    if (answer.ok()) {
      postTimer.Finish();
      return answer;
    }
    if (!bodyRefused(answer.error())) {
      return Fail(errorf("failed to post recordings: %w", answer.error()));
    }
    if (batch.size() == 1) return Fail(answer.error().withKind(kSubmissionTooLarge));
    logging::Infof(ctx,
                   "The platform refused a submission of %d recordings as too large; "
                   "trying %d",
                   batch.size(), batch.size() / 2);
    batch.resize(batch.size() / 2);
  }
}

Status Submission::skipUnsendable(const Context& ctx, const database::Recording& rec,
                                  const Error& why) const {
  logging::Errorw(
      ctx, "Recording could not be submitted",
      {{"bucket", rec.Bucket}, {"path", rec.Path}, {"ctime", rec.Ctime}, {"error", why.message()}});
  database::RecordingReport report{formatTimestamp(nowUTC()), rec.ID, 1};
  Status reported = s_.db->ReportRecordingSubmission(ctx, report);
  if (!reported.ok()) {
    return Fail(errorf("failed to report recording submission: %w", reported.error()));
  }
  return OkStatus();
}

Result<std::vector<database::RecordingForImport>> Submission::autoImportRequests(
    const Context& ctx, const std::vector<database::Recording>& batch,
    const std::vector<bool>& autoImport) const {
  std::vector<database::RecordingForImport> out;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!autoImport[i]) continue;
    const database::Recording& rec = batch[i];
    if (s_.deviceInfo) {
      out.push_back({rec.ContentID, s_.deviceInfo->ID, s_.deviceInfo->Name});
      continue;
    }
    auto device = s_.client->GetDevice(ctx, rec.DeviceName);
    if (!device.ok()) {
      return Fail(errorf("failed to look up device %s: %w", rec.DeviceName, device.error()));
    }
    out.push_back({rec.ContentID, device->ID, device->Name});
  }
  return out;
}

Status Submission::SubmitRecordings(const Context& ctx) const {
  auto mark = s_.db->GetLastReportedRecordingID(ctx);
  if (!mark.ok()) return Fail(errorf("failed to get last reported recording ID: %w", mark.error()));

  auto batch = s_.db->GetRecordings(ctx, *mark, std::nullopt, s_.recordingSubmissionBatchSize,
                                    /*deleted=*/false);
  if (!batch.ok())
    return Fail(errorf("failed to get recordings for submission: %w", batch.error()));
  if (batch->empty()) return OkStatus();

  auto answer = postBatch(ctx, *batch);
  if (!answer.ok()) {
    if (isKind(answer.error(), kSubmissionTooLarge))
      return skipUnsendable(ctx, batch->front(), answer.error());
    return Fail(answer.error());
  }
  logging::Infof(ctx, "Submitted %d recordings", batch->size());

  std::vector<bool> autoImport = autoImportFlags(ctx, *batch, answer->Errors);
  TW_ASSIGN_OR_RETURN(auto requests, autoImportRequests(ctx, *batch, autoImport));
  auto inserted = imports_->ask(ctx, requests);
  if (!inserted.ok()) {
    return Fail(errorf("failed to mark recordings for import: %w", inserted.error()));
  }

  std::vector<database::RecordingIDPair> ids = acceptedRecordingIDs(ctx, answer->Data);
  Status stored = s_.db->SetRecordingIDs(ctx, ids);
  if (!stored.ok()) return Fail(errorf("failed to set recording IDs: %w", stored.error()));

  int64_t highest = 0;
  for (const database::Recording& rec : *batch)
    highest = std::max(highest, rec.ID);
  database::RecordingReport report{formatTimestamp(nowUTC()), highest,
                                   static_cast<int64_t>(batch->size())};
  Status reported = s_.db->ReportRecordingSubmission(ctx, report);
  if (!reported.ok()) {
    return Fail(errorf("failed to report recording submission: %w", reported.error()));
  }
  return OkStatus();
}

}  // namespace tarnwick::controller
