#include "controller/directory_watch.h"

#include <sys/stat.h>

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "watch/recursive_watch.h"

namespace tarnwick::controller {

Result<WatchFunc> DirectoryWatch::BuildWatch() const {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<watch::RecursiveWatch> started,
                      watch::RecursiveWatch::Start(s_.storageRoot));
  std::shared_ptr<watch::RecursiveWatch> watch = std::move(started);
  return WatchFunc([this, watch](const Context& ctx) { runWatch(ctx, *watch); });
}

void DirectoryWatch::runWatch(const Context& ctx, watch::RecursiveWatch& watch) const {
  // The context offers no callback on cancellation: a companion thread waits on it
  // (sleepFor wakes as soon as the context ends) and closes the watch, which ends next().
  std::jthread canceller([&ctx, &watch] {
    while (ctx.sleepFor(std::chrono::hours(1))) {
    }
    watch.close();
  });
  // The events waiting at once are taken together: the files created among them are read
  // one after the other and indexed in one commit. A removal or rename ends such a run of
  // creations first, so that every path sees its events in order.
  // A file moved into a new directory while its first scan runs is reported by both: it
  // is read once per run.
  std::vector<std::string> created;
  std::unordered_set<std::string> inRun;
  auto flush = [&] {
    if (!created.empty()) ingestCallbacks(ctx, created);
    created.clear();
    inRun.clear();
  };
  for (;;) {
    std::vector<watch::WatchEvent> events = watch.nextBatch(kWatchBatch);
    if (events.empty()) return;
    for (watch::WatchEvent& ev : events) {
      switch (ev.kind) {
        case watch::WatchEventKind::kCreate: {
          // A new directory is watched already, and its entries come as events of their
          // own: it is no recording, and trying to ingest it would only log a false error.
          struct stat st {};
          if (::lstat(ev.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
          if (inRun.insert(ev.path).second) created.push_back(std::move(ev.path));
          break;
        }
        case watch::WatchEventKind::kRemove:
        case watch::WatchEventKind::kRename:
          flush();
          deletionCallback(ctx, ev.path);
          break;
      }
    }
    flush();
  }
}

}  // namespace tarnwick::controller
