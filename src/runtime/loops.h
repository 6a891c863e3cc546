// The agent's background loops: garbage collection (with its identity fetch for the
// retention period), recording submission, command monitoring, recording import, and the
// reconciliation loop of watch mode. Each runs on its own std::jthread on the periodic
// timer of periodic.h, its cycles under a context that also ends when the loop is stopped;
// a failed cycle is one log line and the loop carries on. Each loop holds the part of the
// Controller it drives; the parts and the Client are safe for concurrent use; this file
// takes no lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.h"
#include "platform/client.h"
#include "platform/identity.h"
#include "runtime/watchdog.h"
#include "util/change_signal.h"
#include "util/context.h"
#include "util/result.h"

namespace tarnwick::runtime {

struct GarbageCollectorConfig {
  std::chrono::nanoseconds CollectionInterval{};
};

struct RecordingSubmissionConfig {
  std::chrono::nanoseconds Duration{};
};

struct CommandMonitoringConfig {
  std::chrono::nanoseconds Duration{};
};

// The import loop's fixed interval.
inline constexpr std::chrono::seconds kRecordingImportInterval{1};

// A loop's entry in the watchdog's monitor, or nullptr for an unwatched loop.
using WatchedLoop = std::shared_ptr<LoopMonitor::Loop>;

// The loops; each starts its first cycle after one interval. Given a monitor entry, each
// cycle is reported to it. A garbage collection cycle tends the inbox first (expired
// upload states, partial files of interrupted imports), then runs retention's pass.
std::jthread startGarbageCollectionLoop(Context ctx,
                                        std::shared_ptr<const controller::Retention> retention,
                                        std::shared_ptr<const controller::Imports> imports,
                                        GarbageCollectorConfig cfg, WatchedLoop watched = nullptr);
// The submission and import loops act only on what the index holds: given the index's
// change signal, they rest through their firings after a successful cycle until the index
// changes (or for at most kRestAtMost), except while debug lines are on, which show every
// cycle.
inline constexpr std::chrono::minutes kRestAtMost{1};
std::jthread startRecordingSubmissionLoop(Context ctx,
                                          std::shared_ptr<const controller::Submission> submission,
                                          RecordingSubmissionConfig cfg,
                                          std::shared_ptr<ChangeSignal> indexChanges = nullptr,
                                          WatchedLoop watched = nullptr);
std::jthread startCommandMonitoringLoop(Context ctx,
                                        std::shared_ptr<const controller::Imports> imports,
                                        CommandMonitoringConfig cfg, WatchedLoop watched = nullptr);
std::jthread startRecordingImportLoop(Context ctx,
                                      std::shared_ptr<const controller::Imports> imports,
                                      std::chrono::nanoseconds interval = kRecordingImportInterval,
                                      std::shared_ptr<ChangeSignal> indexChanges = nullptr,
                                      WatchedLoop watched = nullptr);

// The reconciliation loop of watch mode: a cycle at once, then one per interval counted from
// the end of the first, until the loop is stopped or ctx ends (seen at the next firing).
// A failed cycle is ERROR "Reconciliation failure: %s".
std::jthread startReconciliationLoop(Context ctx, std::chrono::nanoseconds interval,
                                     std::function<Status(const Context&)> reconcile,
                                     WatchedLoop watched = nullptr);

// Loop intervals as start-up reads them from the options, in seconds.
struct LoopIntervals {
  int64_t garbageCollectionSeconds = 0;
  int64_t recordingPollingSeconds = 0;
  int64_t commandMonitoringSeconds = 0;
};

// An interval of zero or less cannot drive a timer: the start-up refusal names the option,
// e.g. "garbage_collection_interval must be at least 1 second (got 0)".
Status checkLoopIntervals(const LoopIntervals& intervals);

// Start-up step 22 (runtime/agent.h): the four loops in order (garbage collection, submission,
// command monitoring, import), each reported to the monitor when one is given. The threads must
// live as long as the process.
std::vector<std::jthread> startBackgroundLoops(
    const Context& ctx, const controller::Controller& ctl, const LoopIntervals& intervals,
    std::shared_ptr<ChangeSignal> indexChanges = nullptr,
    const std::shared_ptr<LoopMonitor>& monitor = nullptr);

}  // namespace tarnwick::runtime
