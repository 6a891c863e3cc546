#include "runtime/loops.h"

#include "logging/log.h"
#include "runtime/periodic.h"
#include "util/format.h"

namespace tarnwick::runtime {
namespace {

// cycle, reported to the monitor entry when there is one.
template <class R>
std::function<R()> watch(WatchedLoop watched, std::function<R()> cycle) {
  if (!watched) return cycle;
  return monitoredCycle(std::move(watched), std::move(cycle));
}

}  // namespace

std::jthread startGarbageCollectionLoop(Context ctx,
                                        std::shared_ptr<const controller::Retention> retention,
                                        std::shared_ptr<const controller::Imports> imports,
                                        GarbageCollectorConfig cfg, WatchedLoop watched) {
  return startPeriodicLoop(cfg.CollectionInterval, /*immediate=*/false,
                           watch<void>(std::move(watched), [ctx, retention, imports] {
                             imports->ExpireUploadStates(ctx);
                             imports->RemoveAbandonedImports(ctx);
                             retention->RunGarbageCollection(ctx);
                           }));
}

namespace {

// Runs cycle (true: it succeeded) on the periodic timer, resting between firings while the
// index stays unchanged when a change signal is given.
std::jthread startIndexLoop(std::chrono::nanoseconds interval,
                            std::shared_ptr<ChangeSignal> indexChanges, std::function<bool()> cycle,
                            WatchedLoop watched) {
  cycle = watch<bool>(std::move(watched), std::move(cycle));
  if (!indexChanges) {
    return startPeriodicLoop(interval, /*immediate=*/false,
                             [cycle = std::move(cycle)] { cycle(); });
  }
  return startPeriodicLoop(
      interval, [cycle = std::move(cycle)] { return cycle() && !logging::debugEnabled(); },
      RestUntilChanged{std::move(indexChanges), kRestAtMost});
}

}  // namespace

std::jthread startRecordingSubmissionLoop(Context ctx,
                                          std::shared_ptr<const controller::Submission> submission,
                                          RecordingSubmissionConfig cfg,
                                          std::shared_ptr<ChangeSignal> indexChanges,
                                          WatchedLoop watched) {
  return startIndexLoop(
      cfg.Duration, std::move(indexChanges),
      [ctx, submission] {
        logging::Debugf(ctx, "Running recording submission");
        Status st = submission->SubmitRecordings(ctx);
        if (!st.ok()) logging::Errorf(ctx, "failed to submit recordings: %s", st.error());
        return st.ok();
      },
      std::move(watched));
}

std::jthread startCommandMonitoringLoop(Context ctx,
                                        std::shared_ptr<const controller::Imports> imports,
                                        CommandMonitoringConfig cfg, WatchedLoop watched) {
  return startPeriodicLoop(cfg.Duration, /*immediate=*/false,
                           watch<void>(std::move(watched), [ctx, imports] {
                             logging::Debugf(ctx, "Checking for commands");
                             Status st = imports->CheckCommands(ctx);
                             if (!st.ok()) {
                               logging::Errorf(ctx, "failed to check commands: %s", st.error());
                             }
                           }));
}

std::jthread startRecordingImportLoop(Context ctx,
                                      std::shared_ptr<const controller::Imports> imports,
                                      std::chrono::nanoseconds interval,
                                      std::shared_ptr<ChangeSignal> indexChanges,
                                      WatchedLoop watched) {
  return startIndexLoop(
      interval, std::move(indexChanges),
      [ctx, imports] {
        Status st = imports->ImportRecordings(ctx);
        if (!st.ok()) logging::Errorf(ctx, "failed to import recordings: %s", st.error());
        return st.ok();
      },
      std::move(watched));
}

std::jthread startReconciliationLoop(Context ctx, std::chrono::nanoseconds interval,
                                     std::function<Status(const Context&)> reconcile,
                                     WatchedLoop watched) {
  auto cycle = watch<void>(std::move(watched), [ctx, reconcile = std::move(reconcile)] {
    logging::Debugf(ctx, "Running reconciliation");
    Status st = reconcile(ctx);
    if (!st.ok()) logging::Errorf(ctx, "Reconciliation failure: %s", st.error());
  });
  return std::jthread([ctx, interval, cycle](std::stop_token stop) {
    cycle();
    PeriodicTimer timer(interval);
    while (timer.wait(stop) && !ctx.done())
      cycle();
  });
}

Status checkLoopIntervals(const LoopIntervals& intervals) {
  const std::pair<const char*, int64_t> checks[] = {
      {"garbage_collection_interval", intervals.garbageCollectionSeconds},
      {"recording_polling_interval", intervals.recordingPollingSeconds},
      {"command_monitoring_interval", intervals.commandMonitoringSeconds},
  };
  for (const auto& [option, seconds] : checks) {
    if (seconds < 1) return Fail(errorf("%s must be at least 1 second (got %d)", option, seconds));
  }
  return OkStatus();
}

std::vector<std::jthread> startBackgroundLoops(const Context& ctx,
                                               const controller::Controller& ctl,
                                               const LoopIntervals& intervals,
                                               std::shared_ptr<ChangeSignal> indexChanges,
                                               const std::shared_ptr<LoopMonitor>& monitor) {
  auto entry = [&](const char* name, LoopMonitor::Clock::duration allowance) -> WatchedLoop {
    return monitor ? monitor->add(name, allowance) : nullptr;
  };
  std::vector<std::jthread> loops;
  loops.push_back(startGarbageCollectionLoop(
      ctx, ctl.retention, ctl.imports, {std::chrono::seconds(intervals.garbageCollectionSeconds)},
      entry("garbage collection", kCycleAllowance)));
  loops.push_back(startRecordingSubmissionLoop(
      ctx, ctl.submission, {std::chrono::seconds(intervals.recordingPollingSeconds)}, indexChanges,
      entry("recording submission", kCycleAllowance)));
  loops.push_back(startCommandMonitoringLoop(
      ctx, ctl.imports, {std::chrono::seconds(intervals.commandMonitoringSeconds)},
      entry("command monitoring", kCycleAllowance)));
  loops.push_back(startRecordingImportLoop(ctx, ctl.imports, kRecordingImportInterval, indexChanges,
                                           entry("recording import", kImportCycleAllowance)));
  return loops;
}

}  // namespace tarnwick::runtime
