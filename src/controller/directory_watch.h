// Watch mode: the recursive inotify watch of the storage root and the reconciliation pass
// that compares the tree with the index. Both hand new files to Ingestion and mark the
// recordings of vanished files deleted.
//
// Thread safety: all methods may be called concurrently (the watch function and
// reconciliation run on two threads). The only state, the refused files, is guarded by its
// own mutex, held only for a lookup or an insert.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "controller/ingestion.h"
#include "database/database.h"
#include "storage/object_store.h"
#include "util/context.h"

namespace tarnwick::watch {
class RecursiveWatch;
}  // namespace tarnwick::watch

namespace tarnwick::controller {

// Created files indexed in one commit at most, by the watch and by reconciliation.
inline constexpr size_t kWatchBatch = 256;

// The watch function of watch mode: handles file-system events one at a time until the
// context ends, then unregisters the watch and returns.
using WatchFunc = std::function<void(const Context&)>;

struct DirectoryWatchSettings {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<storage::ObjectStore> store;  // the recording store
  std::shared_ptr<const Ingestion> ingestion;
  std::string storageRoot;  // absolute
  std::string ignoreSuffix;
  // Files and recordings compared at a time by reconciliation (tests make it small).
  size_t reconcilePageSize = database::DB::kReconcilePage;
};

class DirectoryWatch {
 public:
  explicit DirectoryWatch(DirectoryWatchSettings settings) : s_(std::move(settings)) {}

  // Registers the recursive watch of storageRoot and returns the function that serves it.
  // The DirectoryWatch must outlive the watch function.
  Result<WatchFunc> BuildWatch() const;
  // One pass comparing the tree under storageRoot with the live recordings of the index.
  Status Reconcile(const Context& ctx) const;

  // The two callbacks shared by the watch and reconciliation. Each takes a path absolute
  // or relative to storageRoot and reports its own failures in the log.
  void ingestCallback(const Context& ctx, const std::string& path) const;
  // ingestCallback for many paths at once, indexed in one commit (the watch's created
  // files, reconciliation's unindexed ones).
  void ingestCallbacks(const Context& ctx, const std::vector<std::string>& paths) const;
  void deletionCallback(const Context& ctx, const std::string& path) const;
  // The recording path of a watched path: nullopt for paths the watch ignores (ending in
  // ignoreSuffix, when set, or in ".json", or lying in the inbox), otherwise the path
  // without the storage root.
  std::optional<std::string> watchRecordingPath(const std::string& path) const;

 private:
  void runWatch(const Context& ctx, watch::RecursiveWatch& watch) const;
  // Reports the outcome of one watched file's ingestion in the log (a refused name once).
  void reportIngest(const Context& ctx, const std::string& rel, const Status& r) const;
  // True the first time a watched path is refused (and it is then remembered).
  bool firstRefusal(const std::string& path) const;

  const DirectoryWatchSettings s_;

  // Files of the watched tree refused for their names (not valid UTF-8, for one): each is
  // said and counted once, not at every reconciliation pass. Kept by the hash of the
  // path, at most kMaxRefusedFiles of them; past that a refusal is said again.
  static constexpr size_t kMaxRefusedFiles = 100000;
  struct RefusedFiles {
    std::mutex mu;
    std::unordered_set<size_t> paths;  // guarded by mu
  };
  mutable std::shared_ptr<RefusedFiles> refused_ = std::make_shared<RefusedFiles>();
};

}  // namespace tarnwick::controller
