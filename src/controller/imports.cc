// Import requests and uploads. The command loop stores the recordings the platform asks
// for as import requests; the import loop uploads them one at a time (through the
// platform's signed link in hosted mode, straight into the inbox store otherwise), reports
// each outcome and removes the request. Every state of a request, and what keeps a pass that
// fails after the upload from uploading the file again, is the import ledger's.
#include "controller/imports.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "controller/same_file.h"
#include "controller/upload_progress.h"
#include "logging/close.h"
#include "logging/log.h"
#include "metrics/metrics.h"
#include "platform/recording_id.h"
#include "summary/summarizer.h"
#include "util/format.h"
#include "util/memory.h"
#include "util/safe_text.h"

namespace tarnwick::controller {
namespace {

// The outcome reported for a failed upload: a missing file, a recording the index no
// longer holds, one whose file is another now or an object name the inbox refuses will not
// come right, anything else may succeed when asked again. The text goes to the platform
// without the agent's secrets or the signed links that it may quote.
platform::ErrorInfo uploadErrorInfo(const Error& err) {
  bool missingFile = isKind(err, storage::kObjectNotFound);
  bool notIndexed = isKind(err, database::kRecordingNotInIndex);
  bool badName = isKind(err, storage::kInvalidObjectName);
  bool changed = isKind(err, kRecordingChanged);
  return {missingFile ? std::string(kRecordingNotFoundInStorage) : redactSecrets(err.message()),
          !(missingFile || notIndexed || badName || changed)};
}

// The inbox object's name: "recordingId=<id>/<path>" once the platform's recording ID is
// known, the path alone otherwise. An ID the platform's rule refuses (one stored before IDs
// were checked on arrival) never goes into a name: it counts as unknown.
std::string inboxObjectName(const Context& ctx, const database::Recording& rec) {
  if (!rec.RecordingID || rec.RecordingID->empty()) return rec.Path;
  if (Status valid = platform::checkRecordingID(*rec.RecordingID); !valid.ok()) {
    logging::Warnf(ctx, "Naming the inbox object of recording %s by its path alone: %s",
                   rec.ContentID, valid.error());
    return rec.Path;
  }
  return sprintf("recordingId=%s/%s", *rec.RecordingID, rec.Path);
}

std::string modifiedText(const storage::Stats& s) {
  return formatTimestamp(s.File ? s.File->Modified : s.CreationTime);
}

// A write into the inbox as reported: one that found no room says so first.
Status inboxOutcome(Status put) {
  if (put.ok() || !isKind(put.error(), storage::kInsufficientSpace)) return put;
  return Fail(errorf("not enough space in the inbox: %w", put.error()));
}

void recordUploadMetrics(int64_t filesize, std::chrono::steady_clock::duration elapsed) {
  auto& m = metrics::agent();
  double gigabytes = static_cast<double>(filesize) / 1e9;
  double seconds = std::chrono::duration<double>(elapsed).count();
  m.recordings_gigabytes.add(gigabytes);
  m.import_time_seconds.Observe(seconds);
  // An upload too quick for the clock has no meaningful speed.
  if (seconds > 0) m.import_throughput_mbps.Observe(1000 * gigabytes / seconds);
}

}  // namespace

Status Imports::CheckCommands(const Context& ctx) const {
  auto& m = metrics::agent();
  const ImportLedger::Poll poll = ledger_->beginPoll();
  auto pollTimer = metrics::NewTimerMillis(m.pending_import_request_poll_ms);
  // The answer is read as it arrives and looked up in the index in chunks: only recordings
  // the index holds become requests, at most kMaxRequestsPerPoll of them (the platform
  // lists the others again); those it does not hold are reported as not found.
  WantedRecordings wanted;
  std::optional<Error> lookupFailed;
  Status read =
      s_.client->StreamRecordings(ctx, [&](platform::GetRecordingsResponseItem&& item) -> Status {
        wanted.pending.push_back(
            {std::move(item.ContentID), std::move(item.Device.ID), std::move(item.Device.Name)});
        if (wanted.pending.size() < kWantedLookupChunk) return OkStatus();
        Status st = sortWanted(ctx, wanted);
        if (!st.ok()) lookupFailed = st.error();
        return st;
      });
  if (lookupFailed) {
    return Fail(errorf("failed to look up wanted recordings: %w", *lookupFailed));
  }
  if (Status st = sortWanted(ctx, wanted); !st.ok()) {
    return Fail(errorf("failed to look up wanted recordings: %w", st.error()));
  }
  if (!read.ok()) {
    // An answer that broke off (or never ended) still names real recordings in the part
    // that arrived: those are served; nothing is reported from a list seen in part.
    TW_RETURN_IF_ERROR(storeWanted(ctx, wanted.known, poll));
    return Fail(errorf("failed to fetch recordings: %w", read.error()));
  }
  pollTimer.Finish();
  if (wanted.beyond > 0) {
    logging::Infof(ctx, "%d more wanted recordings wait for a later poll", wanted.beyond);
  }
  TW_RETURN_IF_ERROR(storeWanted(ctx, wanted.known, poll));
  // A recording whose import failed on its replaced file since the poll began has left the
  // index: the platform holds that failure, not a missing recording.
  ledger_->dropReplacedSince(poll, wanted.notFound);
  return reportNotFound(ctx, wanted.notFound);
}

Status Imports::sortWanted(const Context& ctx, WantedRecordings& wanted) const {
  if (wanted.pending.empty()) return OkStatus();
  std::vector<std::string> ids;
  ids.reserve(wanted.pending.size());
  for (const database::RecordingForImport& r : wanted.pending)
    ids.push_back(r.ContentID);
  TW_ASSIGN_OR_RETURN(std::set<std::string> indexed, s_.db->IndexedContentIDs(ctx, ids));
  for (database::RecordingForImport& r : wanted.pending) {
    if (indexed.contains(r.ContentID)) {
      if (wanted.known.size() < kMaxRequestsPerPoll) {
        wanted.known.push_back(std::move(r));
      } else {
        ++wanted.beyond;
      }
    } else if (wanted.notFound.size() < kMaxNotFoundPerPoll && !ledger_->reportedNotFound(r)) {
      wanted.notFound.push_back(std::move(r));
    }
  }
  wanted.pending.clear();
  return OkStatus();
}

Status Imports::storeWanted(const Context& ctx,
                            const std::vector<database::RecordingForImport>& known,
                            const ImportLedger::Poll& poll) const {
  // The list may predate the report of an import that finished since the poll began: the
  // ledger skips such a recording.
  auto inserted = ledger_->storeWanted(ctx, poll, known);
  if (!inserted.ok()) return Fail(errorf("failed to insert import requests: %w", inserted.error()));
  if (!inserted->empty()) logging::Infof(ctx, "marked %d recordings for import", inserted->size());
  return OkStatus();
}

Status Imports::reportNotFound(const Context& ctx,
                               const std::vector<database::RecordingForImport>& missing) const {
  if (missing.empty()) return OkStatus();
  auto& m = metrics::agent();
  logging::Warnf(ctx,
                 "Reporting %d wanted recordings as not found: the index does not hold them "
                 "(the first is %s)",
                 missing.size(), missing.front().ContentID);
  for (size_t at = 0; at < missing.size(); at += kNotFoundPerReport) {
    size_t end = std::min(missing.size(), at + kNotFoundPerReport);
    platform::PatchRecordingsRequest patch;
    for (size_t i = at; i < end; ++i) {
      const database::RecordingForImport& r = missing[i];
      // The outcome an import of it would report: the index does not hold it.
      Error why = errorf("failed to look up recording %s: %w", r.ContentID,
                         Error::of(database::kRecordingNotInIndex));
      patch.PendingUploads.push_back({r.ContentID, r.DeviceName, uploadErrorInfo(why)});
    }
    auto patched = s_.client->PatchRecordings(ctx, patch);
    if (!patched.ok()) {
      return Fail(errorf("failed to report recordings not in the index: %w", patched.error()));
    }
    m.recordings_imported.add(static_cast<double>(end - at));
    m.recordings_import_failures.add(static_cast<double>(end - at));
    ledger_->notFoundReported({missing.begin() + static_cast<std::ptrdiff_t>(at),
                               missing.begin() + static_cast<std::ptrdiff_t>(end)});
  }
  return OkStatus();
}

Status Imports::ImportRecordings(const Context& ctx) const {
  bool imported = false;
  while (true) {
    Status st = doImportRecording(ctx);
    if (st.ok()) {
      imported = true;
      continue;
    }
    // Uploads done: what they freed (part buffers, the transfers' state) goes back.
    if (imported) giveBackFreeMemory(/*shrinkCaches=*/true);
    if (isKind(st.error(), kNoMoreWork)) return OkStatus();
    return st;
  }
}

Status Imports::doImportRecording(const Context& ctx) const {
  auto& m = metrics::agent();
  TW_ASSIGN_OR_RETURN(auto next, ledger_->next(ctx));
  if (!next) return Fail(Error::of(kNoMoreWork));
  const ImportLedger::Request& req = *next;
  const std::string& contentID = req.row.ContentID;

  logging::Infof(ctx, "Importing recording %s for device %s", contentID, req.row.DeviceID);
  platform::PatchRecordingsPendingUpload outcome{contentID, req.row.DeviceName, std::nullopt};
  bool changedFile = false;
  // Only an upload known to have succeeded skips the upload; anything else uploads again.
  if (req.uploaded) {
    logging::Infof(ctx, "Skipping reupload of recording %s", contentID);
  } else if (Status up = importRecording(ctx, req); !up.ok()) {
    logging::Errorf(ctx, "Failed to import recording %s: %s", contentID, up.error());
    outcome.Error = uploadErrorInfo(up.error());
    changedFile = isKind(up.error(), kRecordingChanged);
    if (isKind(up.error(), storage::kInsufficientSpace)) {
      logging::Infof(ctx, "Recording %s is not imported again for %ds, until the inbox has room",
                     contentID, static_cast<int64_t>(ledger_->failedForSpace(req).count()));
    }
  } else {
    Status marked = ledger_->uploaded(ctx, req);
    if (!marked.ok()) {
      return Fail(errorf("failed to mark import request uploaded: %w", marked.error()));
    }
    logging::Infof(ctx, "Imported recording %s", contentID);
  }

  platform::PatchRecordingsRequest patch;
  patch.PendingUploads.push_back(outcome);
  auto patchTimer = metrics::NewTimerMillis(m.control_plane_patch_recordings_imported_ms);
  auto patched = s_.client->PatchRecordings(ctx, patch);
  if (!patched.ok()) return Fail(errorf("failed to patch recordings: %w", patched.error()));
  patchTimer.Finish();
  // Every reported outcome counts as an import report, a failure included; failures are
  // also counted on their own so that both figures can be seen.
  m.recordings_imported.inc();
  if (outcome.Error) m.recordings_import_failures.inc();

  using Outcome = ImportLedger::Outcome;
  Outcome told = !outcome.Error ? Outcome::kImported
                 : changedFile  ? Outcome::kFileReplaced
                                : Outcome::kFailed;
  if (Status removed = ledger_->reported(ctx, req, told); !removed.ok()) {
    return Fail(errorf("failed to delete import request for %s: %w", contentID, removed.error()));
  }
  // Once the platform knows the import failed: the file is another recording now.
  if (changedFile) {
    auto rec = s_.db->GetRecording(ctx, contentID);
    if (rec.ok()) s_.replaced->recordingReplaced(ctx, *rec);
  }
  return OkStatus();
}

Result<SiteMode> parseSiteMode(std::string_view text) {
  if (text == "hosted") return SiteMode::kHosted;
  if (text == "self-managed" || text == "on-prem") return SiteMode::kSelfManaged;
  return Fail(
      errorf("Invalid primary site mode '%s' (choices are %s, %s)", text, "hosted", "on-prem"));
}

Status Imports::importRecording(const Context& ctx, const ImportLedger::Request& req) const {
  const std::string& contentID = req.row.ContentID;
  const std::string& deviceID = req.row.DeviceID;
  auto start = std::chrono::steady_clock::now();
  auto rec = s_.db->GetRecording(ctx, contentID);
  if (!rec.ok()) return Fail(errorf("failed to look up recording %s: %w", contentID, rec.error()));

  auto stream = s_.store->Get(ctx, rec->Bucket, rec->Path);
  if (!stream.ok())
    return Fail(errorf("failed to read recording from storage: %w", stream.error()));
  ScopedClose<ReadSeekCloser> closer(ctx, **stream, "recording for import reader");
  TW_ASSIGN_OR_RETURN(storage::Stats opened, checkIndexedFile(ctx, *rec, **stream));
  // Checked again after the last byte: the file read must still be the one opened, not
  // even touched (a rewrite in place moves the change time, whatever else it puts back).
  const std::string shown = joinPath({rec->Bucket, rec->Path});
  CheckedSource checked(**stream, opened.SizeBytes, [&]() -> Status {
    auto now = s_.store->StatOpened(ctx, rec->Bucket, rec->Path, **stream);
    if (!now.ok()) {
      return Fail(errorf("failed to check recording %s after reading it: %w", shown, now.error()));
    }
    if (!storage::sameObject(opened, *now)) {
      return Fail(Error(sprintf("%s was replaced or rewritten while it was uploaded", shown),
                        kRecordingChanged));
    }
    if (now->CreationTime != opened.CreationTime) {
      return Fail(Error(
          sprintf("%s was changed while it was uploaded (its change time moved "
                  "from %s to %s)",
                  shown, formatTimestamp(opened.CreationTime), formatTimestamp(now->CreationTime)),
          kRecordingChangedDuringUpload));
    }
    return OkStatus();
  });
  UploadProgress progress(ctx, rec->ContentID, rec->Filesize, ledger_->uploads(), rec->Path,
                          s_.siteMode == SiteMode::kHosted ? "platform" : "inbox");
  const Context sending = progress.context(ctx);
  ReadSeekCloser& source = checked;

  Status sent = OkStatus();
  switch (s_.siteMode) {
    case SiteMode::kHosted: {
      Status st =
          s_.client->Import(sending, rec->Path, deviceID, rec->ContentID, source, rec->Filesize);
      if (!st.ok()) {
        sent = Fail(errorf("failed to import recording to hosted platform: %w", st.error()));
      }
      break;
    }
    case SiteMode::kSelfManaged: {
      Status st = uploadToInbox(sending, *rec, deviceID, opened, source);
      if (!st.ok()) sent = Fail(errorf("failed to upload recording: %w", st.error()));
      break;
    }
  }
  if (!sent.ok()) {
    bool changed = isKind(sent.error(), kRecordingChanged);
    if (changed || isKind(sent.error(), kRecordingChangedDuringUpload)) {
      discardUploadState(ctx, *rec, deviceID);
    }
    return sent;
  }
  progress.succeeded();
  recordUploadMetrics(rec->Filesize, std::chrono::steady_clock::now() - start);
  return OkStatus();
}

Result<storage::Stats> Imports::checkIndexedFile(const Context& ctx, const database::Recording& rec,
                                                 ReadSeekCloser& stream) const {
  const std::string shown = joinPath({rec.Bucket, rec.Path});
  auto indexed = indexedStats(rec);
  if (!indexed.ok()) {
    return Fail(errorf("failed to read recording from storage: bad creation time %q: %w", rec.Ctime,
                       indexed.error()));
  }
  auto opened = s_.store->StatOpened(ctx, rec.Bucket, rec.Path, stream);
  if (!opened.ok()) {
    return Fail(errorf("failed to read recording from storage: %w", opened.error()));
  }
  auto replaced = [&](const std::string& how) -> Error {
    return Error(
        sprintf("%s is not the file indexed as recording %s: %s", shown, rec.ContentID, how),
        kRecordingChanged);
  };
  if (!storage::sameObject(*indexed, *opened)) {
    return Fail(replaced(sprintf("size %d, modified %s when indexed; size %d, modified %s now",
                                 indexed->SizeBytes, modifiedText(*indexed), opened->SizeBytes,
                                 modifiedText(*opened))));
  }
  if (opened->CreationTime == indexed->CreationTime) return *opened;
  // Touched since it was indexed: a chmod, or bytes rewritten with the length and the
  // modification time put back. The summary tells, as the bytes it is read from are
  // those the recording was indexed for.
  auto topics = s_.db->GetTopicsForRecording(ctx, rec.ContentID);
  if (!topics.ok())
    return Fail(errorf("failed to look up recording %s: %w", rec.ContentID, topics.error()));
  auto read = summary::SummarizeInput(stream);
  if (!read.ok()) return Fail(replaced(sprintf("its summary cannot be read: %s", read.error())));
  if (!summaryMatches(rec, *topics, *read)) {
    return Fail(replaced("its summary is not the one indexed"));
  }
  TW_RETURN_IF_ERROR(stream.seek(0, Whence::kStart));
  return *opened;
}

void Imports::discardUploadState(const Context& ctx, const database::Recording& rec,
                                 const std::string& deviceID) const {
  if (!s_.inboxStore) return;
  storage::UploadState destination;
  destination.provider = s_.inboxProvider;
  destination.bucket = s_.inboxBucket;
  destination.key = inboxObjectName(ctx, rec);
  auto state = ledger_->resumeState(rec.ContentID, deviceID, std::move(destination));
  if (!state) return;
  // Only an upload of this very object is given up, whatever else a state file may name.
  auto saved = state->load(ctx);
  if (saved && state->namesDestination(*saved)) s_.inboxStore->AbortResumable(ctx, *saved);
  state->remove(ctx);
}

Status Imports::uploadToInbox(const Context& ctx, const database::Recording& rec,
                              const std::string& deviceID, const storage::Stats& opened,
                              ReadSeekCloser& data) const {
  if (!s_.inboxStore) return Fail("no inbox store is configured");
  std::string name = inboxObjectName(ctx, rec);
  std::vector<std::string> metadata = {"tarnwick_content_id", rec.ContentID, "tarnwick_device_id",
                                       deviceID};
  if (!s_.siteID.empty()) {
    metadata.insert(metadata.end(), {"tarnwick_site_id", s_.siteID});
  } else {
    metadata.insert(metadata.end(), {"tarnwick_reported_by_device", "true"});
  }
  // The state of an unfinished upload is only good for the very file it read, untouched
  // since: a change time that moved between two attempts may hide a rewrite.
  storage::UploadState expected;
  expected.provider = s_.inboxProvider;
  expected.bucket = s_.inboxBucket;
  expected.key = name;
  expected.source = {opened.SizeBytes, opened.CreationTime};
  auto state = ledger_->resumeState(rec.ContentID, deviceID, std::move(expected));
  if (!state) return inboxOutcome(s_.inboxStore->Put(ctx, s_.inboxBucket, name, data, metadata));
  return inboxOutcome(
      s_.inboxStore->PutResumable(ctx, s_.inboxBucket, name, data, metadata, *state));
}

void Imports::ExpireUploadStates(const Context& ctx) const {
  auto abort = [this](const Context& c, const storage::UploadState& state) {
    // Only an upload into this very inbox is given up; a state naming another store or
    // bucket (left by an earlier set-up, or put there by hand) only goes.
    if (s_.inboxStore && state.provider == s_.inboxProvider && state.bucket == s_.inboxBucket)
      s_.inboxStore->AbortResumable(c, state);
  };
  int removed = ledger_->expireResumeStates(ctx, storage::kUploadStateRetention, abort);
  if (removed > 0) logging::Infof(ctx, "Removed %d expired upload states", removed);
}

void Imports::RemoveAbandonedImports(const Context& ctx) const {
  if (!s_.inboxStore) return;
  auto removed = s_.inboxStore->RemoveAbandonedWrites(ctx, s_.inboxBucket);
  if (!removed.ok()) {
    logging::Warnf(ctx, "failed to remove the partial files of interrupted imports: %s",
                   removed.error());
    return;
  }
  if (removed->files > 0) {
    logging::Infof(ctx, "Removed %d partial files (%d bytes) of interrupted imports from the inbox",
                   removed->files, removed->bytes);
  }
}

}  // namespace tarnwick::controller
