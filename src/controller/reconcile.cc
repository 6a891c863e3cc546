// Watch mode's two callbacks, shared by the directory watch and reconciliation, and the
// reconciliation pass itself.
#include "controller/directory_watch.h"
#include "controller/same_file.h"
#include "logging/log.h"
#include "metrics/metrics.h"
#include "storage/local_file.h"
#include "storage/object_store.h"
#include "summary/summarizer.h"
#include "util/memory.h"

namespace tarnwick::controller {
namespace {

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::optional<std::string> DirectoryWatch::watchRecordingPath(const std::string& path) const {
  // Every path ends with the empty suffix: an empty ignoreSuffix switches the suffix
  // filter off instead of ignoring every file.
  if (!s_.ignoreSuffix.empty() && endsWith(path, s_.ignoreSuffix)) return std::nullopt;
  if (endsWith(path, ".json")) return std::nullopt;
  // A file still being written by the local store (an inbox copy) is no recording.
  if (storage::isPartialName(path.substr(path.rfind('/') + 1))) return std::nullopt;
  std::string prefix = s_.storageRoot + "/";
  std::string rel = path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
  // The inbox's own copies are never recordings, arriving or leaving.
  if (s_.ingestion->inInbox(rel)) return std::nullopt;
  return rel;
}

void DirectoryWatch::ingestCallback(const Context& ctx, const std::string& path) const {
  auto rel = watchRecordingPath(path);
  if (!rel) return;
  bool autoImport = s_.ingestion->autoImports(*rel);
  reportIngest(ctx, *rel, s_.ingestion->IngestFromPath(ctx, "", *rel, autoImport));
}

void DirectoryWatch::ingestCallbacks(const Context& ctx,
                                     const std::vector<std::string>& paths) const {
  if (paths.size() == 1) return ingestCallback(ctx, paths.front());
  std::vector<Ingestion::IngestRequest> requests;
  std::vector<std::string> rels;
  for (const std::string& path : paths) {
    auto rel = watchRecordingPath(path);
    if (!rel) continue;
    bool autoImport = s_.ingestion->autoImports(*rel);
    requests.push_back({"", *rel, autoImport});
    rels.push_back(*rel);
  }
  std::vector<Status> results = s_.ingestion->IngestAll(ctx, requests);
  for (size_t i = 0; i < results.size(); ++i)
    reportIngest(ctx, rels[i], results[i]);
}

void DirectoryWatch::reportIngest(const Context& ctx, const std::string& rel,
                                  const Status& r) const {
  if (r.ok()) return;
  // The watch and reconciliation both meet new files, and a directory's first scan may
  // report a file its watch reports too: whichever comes second finds the work done.
  if (isKind(r.error(), kRecordingAlreadyIndexed)) {
    logging::Debugf(ctx, "Already indexed: %s", rel);
    return;
  }
  if (isKind(r.error(), summary::kInvalidTrailingMagic)) {
    logging::Infof(ctx, "File is incomplete, waiting for valid trailing MCAP magic: %s", rel);
    return;
  }
  if (isKind(r.error(), kUnacceptablePath)) {
    // The file stays refused at every pass; saying so once is enough.
    if (!firstRefusal(rel)) return;
    metrics::agent().watch_refused_files.inc();
    logging::Warnf(ctx, "Skipping a file that cannot be a recording: %s", r.error());
    return;
  }
  // Not a recording at all (a FIFO, socket, device), or gone before it could be opened:
  // nothing to retry and nothing wrong with the agent.
  if (isKind(r.error(), storage::kNotRegularFile) || isKind(r.error(), storage::kObjectNotFound)) {
    logging::Warnf(ctx, "Skipping %s: %s", rel, r.error());
    return;
  }
  logging::Errorf(ctx, "Failed to ingest %s: %s", rel, r.error());
}

bool DirectoryWatch::firstRefusal(const std::string& path) const {
  size_t key = std::hash<std::string>{}(path);
  std::lock_guard lock(refused_->mu);
  if (refused_->paths.contains(key)) return false;
  if (refused_->paths.size() < kMaxRefusedFiles) refused_->paths.insert(key);
  return true;
}

void DirectoryWatch::deletionCallback(const Context& ctx, const std::string& path) const {
  auto rel = watchRecordingPath(path);
  if (!rel) return;
  Status st = s_.db->WithTransaction(
      [&](database::sql::Tx& tx) { return s_.db->MarkRecordingWatchDeleted(ctx, tx, *rel); });
  if (!st.ok()) {
    logging::Errorf(ctx, "Failed to delete recording %s: %s", *rel, st.error());
    return;
  }
  logging::Infof(ctx, "Marked recording %s for deletion", *rel);
}

Status DirectoryWatch::Reconcile(const Context& ctx) const {
  // Files missing from the index are ingested in runs, each indexed in one commit; a
  // recording missing from the tree ends the run before it, keeping the order of the pass.
  std::vector<std::string> unindexed;
  size_t files = 0;  // on disk, indexed or not
  auto flush = [&] {
    if (!unindexed.empty()) ingestCallbacks(ctx, unindexed);
    unindexed.clear();
  };
  Status st = s_.db->ReconcileInMemory(
      ctx, s_.storageRoot,
      [&](const std::string& p) {
        ++files;
        unindexed.push_back(p);
        if (unindexed.size() >= kWatchBatch) flush();
      },
      [&](const std::string& p) {
        flush();
        deletionCallback(ctx, p);
      },
      [&](const database::Recording& rec) {
        // A file rewritten in place, or replaced without an event the watch saw, is
        // another recording now.
        ++files;
        auto indexed = indexedStats(rec);
        auto now = s_.store->Stat(ctx, rec.Bucket, rec.Path);
        if (!indexed.ok() || !now.ok() || storage::sameObject(*indexed, *now)) return;
        flush();
        s_.ingestion->recordingReplaced(ctx, rec);
      },
      s_.reconcilePageSize,
      // The last run of new files is indexed before the recordings are looked for on
      // disk (in a first pass, every one of them), not after.
      flush);
  flush();
  // A pass over more than a page of files filled the index's caches with pages the next
  // pass reads again anyway: they are given back with the rest.
  if (files > s_.reconcilePageSize) giveBackFreeMemory(/*shrinkCaches=*/true);
  return st;
}

}  // namespace tarnwick::controller
