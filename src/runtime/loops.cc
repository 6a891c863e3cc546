#include "runtime/loops.h"

#include "logging/log.h"
#include "runtime/periodic.h"
#include "util/format.h"

namespace tarnwick::runtime {
namespace {

template <class Profile>
std::optional<int64_t> retainSecondsOf(const Result<Profile>& r) {
  return r->RetainRecordingsSeconds;
}

}  // namespace

std::chrono::nanoseconds retentionPeriod(std::optional<int64_t> retainSeconds) {
  if (!retainSeconds) return -std::chrono::seconds(1);
  return std::chrono::seconds(*retainSeconds);
}

void garbageCollectionCycle(const Context& ctx, const controller::Controller& ctl,
                            const platform::Client& client, const GarbageCollectorConfig& cfg) {
  std::optional<int64_t> retainSeconds;
  if (cfg.PollSiteInfo) {
    auto site = platform::getSiteInfo(ctx, client, cfg.IdentityDeadline, cfg.Sleep);
    if (!site.ok()) {
      logging::Warnf(ctx, "Skipping garbage collection; failed to get site info: %s", site.error());
      return;
    }
    retainSeconds = retainSecondsOf(site);
  } else if (cfg.PollDeviceInfo) {
    auto device = platform::getDeviceInfo(ctx, client, cfg.IdentityDeadline, cfg.Sleep);
    if (!device.ok()) {
      logging::Warnf(ctx, "Skipping garbage collection; failed to get device info: %s",
                     device.error());
      return;
    }
    retainSeconds = retainSecondsOf(device);
  }

  Status collected = ctl.CollectGarbage(ctx, retentionPeriod(retainSeconds));
  if (!collected.ok()) logging::Errorf(ctx, "failed to collect garbage: %s", collected.error());
  Status swept = ctl.RunPhysicalDeletes(ctx);
  if (!swept.ok()) logging::Errorf(ctx, "failed to run physical deletes: %s", swept.error());
}

std::jthread startGarbageCollectionLoop(Context ctx,
                                        std::shared_ptr<const controller::Controller> ctl,
                                        std::shared_ptr<const platform::Client> client,
                                        GarbageCollectorConfig cfg) {
  auto interval = cfg.CollectionInterval;
  return startPeriodicLoop(interval, /*immediate=*/false, [ctx, ctl, client, cfg] {
    garbageCollectionCycle(ctx, *ctl, *client, cfg);
  });
}

std::jthread startRecordingSubmissionLoop(Context ctx,
                                          std::shared_ptr<const controller::Controller> ctl,
                                          RecordingSubmissionConfig cfg) {
  return startPeriodicLoop(cfg.Duration, /*immediate=*/false, [ctx, ctl] {
    logging::Debugf(ctx, "Running recording submission");
    Status st = ctl->SubmitRecordings(ctx);
    if (!st.ok()) logging::Errorf(ctx, "failed to submit recordings: %s", st.error());
  });
}

std::jthread startCommandMonitoringLoop(Context ctx,
                                        std::shared_ptr<const controller::Controller> ctl,
                                        CommandMonitoringConfig cfg) {
  return startPeriodicLoop(cfg.Duration, /*immediate=*/false, [ctx, ctl] {
    logging::Debugf(ctx, "Checking for commands");
    Status st = ctl->CheckCommands(ctx);
    if (!st.ok()) logging::Errorf(ctx, "failed to check commands: %s", st.error());
  });
}

std::jthread startRecordingImportLoop(Context ctx,
                                      std::shared_ptr<const controller::Controller> ctl,
                                      std::chrono::nanoseconds interval) {
  return startPeriodicLoop(interval, /*immediate=*/false, [ctx, ctl] {
    Status st = ctl->ImportRecordings(ctx);
    if (!st.ok()) logging::Errorf(ctx, "failed to import recordings: %s", st.error());
  });
}

std::jthread startReconciliationLoop(Context ctx, std::chrono::nanoseconds interval,
                                     std::function<Status(const Context&)> reconcile) {
  auto cycle = [ctx, reconcile = std::move(reconcile)] {
    logging::Debugf(ctx, "Running reconciliation");
    Status st = reconcile(ctx);
    if (!st.ok()) logging::Errorf(ctx, "Reconciliation failure: %s", st.error());
  };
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
                                               std::shared_ptr<const controller::Controller> ctl,
                                               std::shared_ptr<const platform::Client> client,
                                               const LoopIntervals& intervals,
                                               bool usesDeviceToken) {
  GarbageCollectorConfig gc;
  gc.CollectionInterval = std::chrono::seconds(intervals.garbageCollectionSeconds);
  gc.PollSiteInfo = !usesDeviceToken;
  gc.PollDeviceInfo = usesDeviceToken;
  std::vector<std::jthread> loops;
  loops.push_back(startGarbageCollectionLoop(ctx, ctl, client, gc));
  loops.push_back(startRecordingSubmissionLoop(
      ctx, ctl, {std::chrono::seconds(intervals.recordingPollingSeconds)}));
  loops.push_back(startCommandMonitoringLoop(
      ctx, ctl, {std::chrono::seconds(intervals.commandMonitoringSeconds)}));
  loops.push_back(startRecordingImportLoop(ctx, ctl));
  return loops;
}

}  // namespace tarnwick::runtime
