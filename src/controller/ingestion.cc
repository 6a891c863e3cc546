#include "controller/ingestion.h"

#include <chrono>

#include "controller/same_file.h"
#include "logging/close.h"
#include "logging/log.h"
#include "metrics/metrics.h"
#include "summary/summarizer.h"
#include "util/format.h"
#include "util/json_text.h"
#include "util/utils.h"
#include "util/worker_group.h"

namespace tarnwick::controller {
namespace {

// Files of one IngestAll read at once.
constexpr int64_t kConcurrentReads = 4;

}  // namespace

Result<std::string> canonicalRecordingPath(const std::string& path) {
  // Absolute paths and empty ones are left for the store and the caller to refuse with
  // their own messages.
  if (path.empty() || path.front() == '/') return path;
  if (path.back() == '/') {
    return Fail(Error(sprintf("%q names a folder, not a recording file", path), kUnacceptablePath));
  }
  if (!isValidUTF8(path)) {
    return Fail(Error(sprintf("%q is not valid UTF-8; recording names must be UTF-8 text", path),
                      kUnacceptablePath));
  }
  return cleanPath(path);
}

bool Ingestion::autoImports(const std::string& path) const {
  return s_.autoImportFunc && s_.autoImportFunc(path);
}

bool Ingestion::inInbox(const std::string& path) const {
  if (s_.inboxPrefix.empty()) return false;
  return path == s_.inboxPrefix || path.rfind(s_.inboxPrefix + "/", 0) == 0;
}

// A recording read and stat'ed, ready to be indexed.
struct Ingestion::Prepared {
  std::string path;
  bool autoImport = false;
  summary::Summary summary;
  database::RecordingInfo info;  // info.Summary points at summary
};

Status Ingestion::prepareIngest(const Context& ctx, const std::string& deviceName,
                                const std::string& rawPath, bool autoImport,
                                std::unique_ptr<Prepared>& out) const {
  // One file is one recording however its path is spelled: the content ID, the row and
  // the upload name all use the clean form.
  TW_ASSIGN_OR_RETURN(const std::string path, canonicalRecordingPath(rawPath));
  if (inInbox(path)) {
    return Fail(Error(sprintf("%s lies in the import inbox: its files are imported copies, "
                              "not recordings",
                              path),
                      kUnacceptablePath));
  }
  auto& m = metrics::agent();

  auto readTimer = metrics::NewTimerMillis(m.recording_summary_read_ms);
  auto stream = s_.store->Get(ctx, s_.recordingBucket, path);
  if (!stream.ok()) {
    return Fail(
        errorf("failed to locate %s: %w", joinPath({s_.recordingBucket, path}), stream.error()));
  }
  ScopedClose<ReadSeekCloser> closer(ctx, **stream, "file reader for ingest");
  // The file the summary is read from; the path must still name it once it is read.
  auto opened = s_.store->StatOpened(ctx, s_.recordingBucket, path, **stream);
  if (!opened.ok()) return Fail(errorf("failed to stat input file: %w", opened.error()));

  auto summary = summary::SummarizeInput(**stream);
  if (!summary.ok()) {
    return Fail(errorf("failed to summarize input %s: %w", path, summary.error()));
  }
  readTimer.Finish();

  std::string device = deviceName;
  if (device.empty() && s_.deviceInfo) device = s_.deviceInfo->Name;
  if (device.empty()) return Fail("deviceName is required");

  // The same file indexed before is the same recording, whatever its change time says now
  // (a chmod moves it, and with it the content ID a new row would get); so is a file that
  // retention marked and is about to delete.
  auto atPath = s_.db->GetRecordingsHoldingFileAt(ctx, s_.recordingBucket, path);
  if (!atPath.ok()) {
    return Fail(errorf("failed to import recording: %w", atPath.error()).withKind(kIndexFailure));
  }
  for (const database::Recording& rec : *atPath) {
    auto was = indexedStats(rec);
    if (was.ok() && storage::sameObject(*was, *opened)) {
      return Fail(ErrRecordingAlreadyIndexed(s_.recordingBucket, path));
    }
  }

  // The path must still name the file read, looked at after the index was: retention marks a
  // row before it deletes the file and removes the row after, so a file still here now was
  // either seen above or is no recording retention is deleting.
  auto statTimer = metrics::NewTimerMillis(m.recording_stat_ms);
  auto stats = s_.store->Stat(ctx, s_.recordingBucket, path);
  if (!stats.ok()) return Fail(errorf("failed to stat input file: %w", stats.error()));
  statTimer.Finish();
  if (!storage::sameObject(*opened, *stats)) {
    return Fail(Error(sprintf("%s was replaced or written while its summary was read; it is "
                              "read again later",
                              joinPath({s_.recordingBucket, path})),
                      storage::kObjectChanged));
  }

  auto p = std::make_unique<Prepared>();
  p->path = path;
  p->autoImport = autoImport;
  p->summary = std::move(*summary);
  p->info.Bucket = s_.recordingBucket;
  p->info.Path = path;
  p->info.Ctime = stats->CreationTime;
  p->info.DeviceName = device;
  p->info.Filesize = stats->SizeBytes;
  p->info.Summary = &p->summary;
  p->info.IndexedAt = s_.clock->now();
  if (stats->File) {
    p->info.FileDevice = stats->File->Device;
    p->info.FileInode = stats->File->Inode;
    p->info.Mtime = stats->File->Modified;
  }
  out = std::move(p);
  return OkStatus();
}

Status Ingestion::finishIngest(const Context& ctx, const Prepared& p, Status indexed) const {
  auto& m = metrics::agent();
  if (!indexed.ok()) {
    if (isKind(indexed.error(), kRecordingAlreadyIndexed)) {
      return Fail(ErrRecordingAlreadyIndexed(s_.recordingBucket, p.path));
    }
    return Fail(errorf("failed to import recording: %w", indexed.error()).withKind(kIndexFailure));
  }
  m.recordings_indexed.inc();
  m.recordings_gigabytes.add(static_cast<double>(p.info.Filesize) / 1e9);
  logging::Infow(ctx, "indexed recording",
                 {{"bucket", s_.recordingBucket},
                  {"path", p.path},
                  {"ctime", p.info.Ctime},
                  {"channels", uint64_t{p.summary.ChannelCount}}});
  return OkStatus();
}

Status Ingestion::IngestFromPath(const Context& ctx, const std::string& deviceName,
                                 const std::string& rawPath, bool autoImport) const {
  std::unique_ptr<Prepared> prepared;
  TW_RETURN_IF_ERROR(prepareIngest(ctx, deviceName, rawPath, autoImport, prepared));
  const Prepared& p = *prepared;
  auto indexTimer = metrics::NewTimerMillis(metrics::agent().recording_index_ms);
  Status indexed = s_.db->IndexRecording(ctx, p.info, p.autoImport);
  if (indexed.ok()) indexTimer.Finish();
  return finishIngest(ctx, p, std::move(indexed));
}

std::vector<Status> Ingestion::IngestAll(const Context& ctx,
                                         const std::vector<IngestRequest>& requests) const {
  std::vector<Status> out(requests.size());
  std::vector<std::unique_ptr<Prepared>> prepared(requests.size());
  // The files are read a few at a time: reading one is mostly waiting (for the disk, for
  // the index's answer), and a pass over a large tree would otherwise wait for each in turn.
  runBounded(kConcurrentReads, requests.size(), [&](size_t i) {
    const IngestRequest& r = requests[i];
    out[i] = prepareIngest(ctx, r.deviceName, r.path, r.autoImport, prepared[i]);
  });
  std::vector<database::DB::Registration> registrations;
  std::vector<size_t> registered;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!out[i].ok()) continue;
    registrations.emplace_back(prepared[i]->info, prepared[i]->autoImport);
    registered.push_back(i);
  }
  auto indexTimer = metrics::NewTimerMillis(metrics::agent().recording_index_ms);
  std::vector<Status> indexed = s_.db->IndexRecordings(ctx, registrations);
  for (size_t k = 0; k < registered.size(); ++k) {
    size_t i = registered[k];
    // Each recording waited for the group's commit: that is its time to be indexed.
    if (indexed[k].ok()) indexTimer.Finish();
    out[i] = finishIngest(ctx, *prepared[i], std::move(indexed[k]));
  }
  return out;
}

void Ingestion::indexReplacement(const Context& ctx, const database::Recording& rec) const {
  // A row of another bucket than the store's names no file this agent can read.
  if (rec.Bucket != s_.recordingBucket) return;
  bool autoImport = autoImports(rec.Path);
  Status st = IngestFromPath(ctx, rec.DeviceName, rec.Path, autoImport);
  if (st.ok()) {
    logging::Infof(ctx, "Indexed the file now at %s as a new recording", rec.Path);
  } else if (!isKind(st.error(), kRecordingAlreadyIndexed) &&
             !isKind(st.error(), storage::kObjectNotFound)) {
    logging::Warnf(ctx, "The file now at %s could not be indexed yet: %s", rec.Path, st.error());
  }
}

void Ingestion::recordingReplaced(const Context& ctx, const database::Recording& rec) const {
  Status marked = s_.db->MarkRecordingReplaced(ctx, rec.ContentID);
  if (!marked.ok()) {
    logging::Errorf(ctx, "Failed to mark recording %s (%s) deleted: %s", rec.Path, rec.ContentID,
                    marked.error());
    return;
  }
  logging::Infof(ctx, "Marked recording %s (%s) for deletion: its file was replaced", rec.Path,
                 rec.ContentID);
  indexReplacement(ctx, rec);
}

}  // namespace tarnwick::controller
