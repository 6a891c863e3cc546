/*
 * Builds the agent's recurring work: each start function wraps calls on a controller part, or a
 * given function, as a cycle and hands it to a thread that repeats it on a periodic timer. The
 * cycle may first be wrapped to report to a monitor entry. Submission and import cycles also
 * return whether they succeeded, which decides if their loop may rest until the index changes.
 * startBackgroundLoops does not check its intervals, so checkLoopIntervals has to pass first: the
 * timer divides by the interval.
 */
#include "runtime/loops.h"

#include "logging/log.h"
#include "runtime/periodic.h"
#include "util/format.h"
#include "util/memory.h"

namespace tarnwick::runtime {
namespace {

// cycle, reported to the monitor entry when there is one.
template <class R>
std::function<R(const Context&)> watch(WatchedLoop watched,
                                       std::function<R(const Context&)> cycle) {
  // An unwatched loop gets its cycle back as it is, so monitoredCycle is not handed a null entry
  // from here.
  if (!watched) return cycle;
  return monitoredCycle(std::move(watched), std::move(cycle));
}

}  // namespace

std::jthread startGarbageCollectionLoop(Context ctx,
                                        std::shared_ptr<const controller::Retention> retention,
                                        std::shared_ptr<const controller::Imports> imports,
                                        GarbageCollectorConfig cfg, WatchedLoop watched) {
  // The lambda shares ownership of both parts, so they stay alive as long as the loop holds its
  // cycle, even if the Controller they came from is gone.
  return startPeriodicLoop(std::move(ctx), cfg.CollectionInterval, /*immediate=*/false,
                           watch<void>(std::move(watched), [retention, imports](const Context& c) {
                             imports->ExpireUploadStates(c);
                             imports->RemoveAbandonedImports(c);
                             retention->RunGarbageCollection(c);
                             // Comes last so that whatever the three steps above have freed is
                             // included.
                             giveBackFreeMemory();
                           }));
}

namespace {

// Runs cycle (true: it succeeded) on the periodic timer, resting between firings while the
// index stays unchanged when a change signal is given.
std::jthread startIndexLoop(Context ctx, std::chrono::nanoseconds interval,
                            std::shared_ptr<ChangeSignal> indexChanges,
                            std::function<bool(const Context&)> cycle, WatchedLoop watched) {
  // Wrapped before the branch so that both kinds of loop report to the monitor.
  cycle = watch<bool>(std::move(watched), std::move(cycle));
  if (!indexChanges) {
    // Without a signal there is nothing to rest on, so the success flag is dropped and the timer
    // alone paces the cycles.
    return startPeriodicLoop(std::move(ctx), interval, /*immediate=*/false,
                             [cycle = std::move(cycle)](const Context& c) { cycle(c); });
  }
  // The cycle stands left of the && so that it runs at any log level; the other way round, debug
  // logging would stop the work itself. The level is read again after each successful cycle, so
  // turning debug on ends the resting once the next cycle has run.
  return startPeriodicLoop(
      std::move(ctx), interval,
      [cycle = std::move(cycle)](const Context& c) { return cycle(c) && !logging::debugEnabled(); },
      RestUntilChanged{std::move(indexChanges), kRestAtMost});
}

}  // namespace

std::jthread startRecordingSubmissionLoop(Context ctx,
                                          std::shared_ptr<const controller::Submission> submission,
                                          RecordingSubmissionConfig cfg,
                                          std::shared_ptr<ChangeSignal> indexChanges,
                                          WatchedLoop watched) {
  return startIndexLoop(
      std::move(ctx), cfg.Duration, std::move(indexChanges),
      [submission](const Context& ctx) {
        logging::Debugf(ctx, "Running recording submission");
        Status st = submission->SubmitRecordings(ctx);
        if (!st.ok()) logging::Errorf(ctx, "failed to submit recordings: %s", st.error());
        // False after a failure keeps the loop from resting, so submission is tried again at the
        // next firing even though the index has not changed.
        return st.ok();
      },
      std::move(watched));
}

std::jthread startCommandMonitoringLoop(Context ctx,
                                        std::shared_ptr<const controller::Imports> imports,
                                        CommandMonitoringConfig cfg, WatchedLoop watched) {
  // This loop takes no change signal, so an unchanged index does not hold it back.
  return startPeriodicLoop(std::move(ctx), cfg.Duration, /*immediate=*/false,
                           watch<void>(std::move(watched), [imports](const Context& ctx) {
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
      std::move(ctx), interval, std::move(indexChanges),
      [imports](const Context& ctx) {
        Status st = imports->ImportRecordings(ctx);
        if (!st.ok()) logging::Errorf(ctx, "failed to import recordings: %s", st.error());
        return st.ok();
      },
      std::move(watched));
}

std::jthread startReconciliationLoop(Context ctx, std::chrono::nanoseconds interval,
                                     std::function<Status(const Context&)> reconcile,
                                     WatchedLoop watched) {
  // Not moved into the thread's lambda but copied; the Status is consumed here, so a failed
  // reconciliation still reaches the timer wait below.
  auto cycle =
      watch<void>(std::move(watched), [reconcile = std::move(reconcile)](const Context& ctx) {
        logging::Debugf(ctx, "Running reconciliation");
        Status st = reconcile(ctx);
        if (!st.ok()) logging::Errorf(ctx, "Reconciliation failure: %s", st.error());
        giveBackFreeMemory();
      });
  return std::jthread([ctx = std::move(ctx), interval, cycle](std::stop_token stop) {
    StopContext cycleCtx(ctx, stop);
    cycle(cycleCtx.get());
    // Created only after the first cycle: with a 60 second interval and a first cycle of 45
    // seconds, the second cycle is due 105 seconds after the start, not at 60.
    PeriodicTimer timer(interval);
    // The context is looked at after the wait, so once ctx has ended no further cycle starts, but
    // the thread may linger for up to one interval before it returns. A stop request ends the wait
    // itself.
    while (timer.wait(stop) && !ctx.done())
      cycle(cycleCtx.get());
  });
}

Status checkLoopIntervals(const LoopIntervals& intervals) {
  const std::pair<const char*, int64_t> checks[] = {
      {"garbage_collection_interval", intervals.garbageCollectionSeconds},
      {"recording_polling_interval", intervals.recordingPollingSeconds},
      {"command_monitoring_interval", intervals.commandMonitoringSeconds},
  };
  // Checked in table order and only the first offender is reported: with garbage collection at 0
  // and polling at -5, the message names garbage_collection_interval.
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
  // Without a monitor the entry is null, which leaves the loop unwatched.
  auto entry = [&](const char* name, LoopMonitor::Clock::duration allowance) -> WatchedLoop {
    return monitor ? monitor->add(name, allowance) : nullptr;
  };
  std::vector<std::jthread> loops;
  loops.push_back(startGarbageCollectionLoop(
      ctx, ctl.retention, ctl.imports, {std::chrono::seconds(intervals.garbageCollectionSeconds)},
      entry("garbage collection", kCycleAllowance)));
  // The signal is copied, not moved, because the import loop below shares it. Each loop remembers
  // the generation it last saw, so one loop waking does not use up the change for the other.
  loops.push_back(startRecordingSubmissionLoop(
      ctx, ctl.submission, {std::chrono::seconds(intervals.recordingPollingSeconds)}, indexChanges,
      entry("recording submission", kCycleAllowance)));
  loops.push_back(startCommandMonitoringLoop(
      ctx, ctl.imports, {std::chrono::seconds(intervals.commandMonitoringSeconds)},
      entry("command monitoring", kCycleAllowance)));
  loops.push_back(startRecordingImportLoop(ctx, ctl.imports, kRecordingImportInterval, indexChanges,
                                           entry("recording import", kImportCycleAllowance)));
  // Destroying a std::jthread requests a stop and joins, so a caller that drops this vector ends
  // the loops and blocks until their current cycles return.
  return loops;
}

}  // namespace tarnwick::runtime
