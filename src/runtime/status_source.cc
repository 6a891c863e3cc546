/*
 * Gathers one AgentStatus from the runtime's components and the index, and sets two backlog gauges
 * from the same sources. The parts are read one after another with no common lock, so they may lie
 * moments apart. A failed index query does not fail the snapshot: the fields it would have filled
 * keep their defaults and indexError carries the reason. The watch state is the one member that
 * changes after construction, and it is atomic.
 */
#include "runtime/status_source.h"

#include <algorithm>

#include "metrics/metrics.h"
#include "util/disk_space.h"
#include "util/version.h"

namespace tarnwick::runtime {
namespace {

server::CallStatus callStatus(const platform::CallOutcomes& o) {
  return server::CallStatus{o.lastSuccessAt, o.lastFailureAt, o.lastError, o.consecutiveFailures};
}

server::DiskStatus diskStatus(const std::string& path) {
  // The sizes stay unset when the disk cannot be measured, and the path is still reported.
  server::DiskStatus d{path, std::nullopt, std::nullopt};
  if (auto space = diskSpace(path); space.ok()) {
    d.freeBytes = space->freeBytes;
    d.totalBytes = space->totalBytes;
  }
  return d;
}

const char* profileName(controller::RetentionProfile p) {
  switch (p) {
    case controller::RetentionProfile::kSite:
      return "site";
    case controller::RetentionProfile::kDevice:
      return "device";
    case controller::RetentionProfile::kNone:
      break;
  }
  return "none";
}

const char* watchStateName(StatusSource::WatchState s) {
  switch (s) {
    case StatusSource::WatchState::kWatching:
      return "watching";
    case StatusSource::WatchState::kStopped:
      return "stopped";
    case StatusSource::WatchState::kOff:
      break;
  }
  return "off";
}

// The requests not uploaded yet whose upload has not begun either.
int64_t waitingImports(const controller::ImportCounts& counts, size_t inProgress) {
  // The uploads and the ledger are read at different moments, so more uploads than waiting
  // requests can be seen: 1 waiting and 2 in progress give 0, not -1. The cast keeps the
  // subtraction signed.
  return std::max<int64_t>(0, counts.waiting - static_cast<int64_t>(inProgress));
}

}  // namespace

server::AgentStatus StatusSource::snapshot(const Context& ctx) const {
  server::AgentStatus s;
  s.version = kAgentVersion;
  s.startedAt = p_.startedAt;
  // Taken from the steady clock, so setting the system time does not change the uptime.
  s.uptimeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - p_.startedSteady).count();
  s.mode = p_.identity.mode;
  s.deviceId = p_.identity.deviceId;
  s.deviceName = p_.identity.deviceName;
  s.siteId = p_.identity.siteId;

  platform::ContactSnapshot contact = p_.contacts->snapshot();
  s.platform.connected = contact.connected;
  s.platform.all = callStatus(contact.all);
  // Relies on the call kinds being numbered from 0 without gaps, since the index serves both as
  // the enum value and as the position in contact.kinds.
  for (size_t i = 0; i < platform::kCallKinds; ++i) {
    s.platform.calls.emplace_back(
        std::string(platform::callKindName(static_cast<platform::CallKind>(i))),
        callStatus(contact.kinds[i]));
  }

  for (controller::UploadInProgress& u : p_.imports->uploads().snapshot()) {
    s.backlog.uploads.push_back(server::UploadStatus{
        std::move(u.contentID), std::move(u.path), std::move(u.destination), u.progress.sentBytes,
        u.progress.totalBytes, u.progress.bytesPerSecond, u.progress.secondsLeft, u.attempt,
        u.progress.resumedFrom, u.startedAt});
  }
  // Has to follow the loop over the uploads, because the waiting count subtracts the size of the
  // list filled there.
  if (auto imports = p_.imports->ledger().counts(ctx); imports.ok()) {
    // The request being uploaded is no longer waiting for its upload.
    s.backlog.importsWaiting = waitingImports(*imports, s.backlog.uploads.size());
    s.backlog.importsUploaded = imports->uploaded;
    s.backlog.failedImports = imports->failed;
    s.backlog.importsPausedForSpace = imports->pausedForSpace;
  } else {
    s.indexError = imports.error().message();
  }

  controller::RetentionStatus r = p_.retention->status(kMaxListedDeletions);
  // No period and a zero period both leave periodSeconds unset, which the status command prints as
  // "none in force".
  if (r.period && *r.period > std::chrono::nanoseconds::zero()) {
    s.retention.periodSeconds = std::chrono::duration_cast<std::chrono::seconds>(*r.period).count();
  }
  s.retention.profile = profileName(r.profile);
  s.retention.fetchedAt = r.fetchedAt;
  s.retention.due = r.due;
  s.retention.lastPassAt = r.lastPassAt;
  for (controller::RetentionStatus::Waiting& w : r.waiting) {
    s.retention.deletionsWaiting.push_back(
        server::WaitingDeletion{std::move(w.contentID), std::move(w.path), w.failures, w.nextTryAt,
                                std::move(w.lastError)});
  }
  s.retention.deletionsWaitingCount = static_cast<int64_t>(r.waitingCount);

  if (!p_.storageRoot.empty()) s.storage.root = diskStatus(p_.storageRoot);
  // An empty vardir is measured as the working directory.
  s.storage.vardir = diskStatus(p_.vardir.empty() ? "." : p_.vardir);

  // Asking for one row beyond the maximum tells a full count from a cut one: 1000 unreported give
  // 1000 and not capped, while 1500 stop at 1001 and are reported as 1000, capped.
  auto counts = p_.db->CountBacklog(ctx, kMaxCountedUnreported + 1);
  if (counts.ok()) {
    s.backlog.unreported = std::min(counts->unreported, kMaxCountedUnreported);
    s.backlog.unreportedCapped = counts->unreported > kMaxCountedUnreported;
    s.retention.marked = counts->marked;
    s.storage.databaseBytes = counts->databaseBytes;
  } else {
    // Replaces the text of a failed import count, so the answer names only the later of two
    // failures.
    s.indexError = counts.error().message();
  }

  // Loaded once, so that enabled, root and state agree even if setWatchState runs meanwhile.
  WatchState watch = watch_.load();
  s.watch.enabled = watch != WatchState::kOff;
  if (s.watch.enabled) s.watch.root = p_.storageRoot;
  s.watch.state = watchStateName(watch);
  return s;
}

void StatusSource::refreshGauges(const Context& ctx) const {
  auto& m = metrics::agent();
  // No limit is passed here, unlike in snapshot. If a count fails, its gauge keeps the value of
  // the last successful one.
  if (auto counts = p_.db->CountBacklog(ctx); counts.ok()) {
    m.recordings_unreported.set(static_cast<double>(counts->unreported));
  }
  if (auto imports = p_.imports->ledger().counts(ctx); imports.ok()) {
    m.import_requests_waiting.set(
        static_cast<double>(waitingImports(*imports, p_.imports->uploads().size())));
  }
}

}  // namespace tarnwick::runtime
