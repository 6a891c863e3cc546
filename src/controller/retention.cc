// Retention and deletion. CollectGarbage marks the recordings that outlived the retention
// period and reports every marked recording to the platform, all in one transaction, so a
// report the platform does not take leaves nothing marked by this pass. RunPhysicalDeletes
// then deletes the marked recordings' files and rows with a small group of workers.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "controller/controller.h"
#include "logging/log.h"
#include "metrics/metrics.h"
#include "util/format.h"
#include "util/utils.h"

namespace tarnwick::controller {
namespace {

// Runs task(i) for i in [0, count) in order, at most `limit` at once; the first failure
// cancels the group's context, which every task receives. Returns the first failure.
class WorkerGroup {
 public:
  WorkerGroup(const Context& parent, int64_t limit)
      : limit_(static_cast<size_t>(std::max<int64_t>(limit, 1))) {
    std::tie(ctx_, cancel_) = parent.withCancel();
  }

  Status run(size_t count, const std::function<Status(const Context&, size_t)>& task) {
    std::vector<std::jthread> workers;
    workers.reserve(std::min(limit_, count));
    for (size_t w = 0; w < std::min(limit_, count); ++w) {
      workers.emplace_back([&] { work(count, task); });
    }
    workers.clear();  // joins
    cancel_();
    if (first_) return Fail(*first_);
    return OkStatus();
  }

 private:
  // Each worker takes the next task in order, so tasks start in order and never more than
  // `limit` run at once.
  void work(size_t count, const std::function<Status(const Context&, size_t)>& task) {
    while (true) {
      size_t i = next_.fetch_add(1);
      if (i >= count) return;
      Status st = ctx_.done() ? Status(Fail(*ctx_.err())) : task(ctx_, i);
      if (st.ok()) continue;
      {
        std::lock_guard lock(mu_);
        if (!first_) first_ = st.error();
      }
      cancel_();
    }
  }

  const size_t limit_;
  Context ctx_ = Context::background();
  CancelFunc cancel_;
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::optional<Error> first_;  // guarded by mu_
};

}  // namespace

Status Controller::CollectGarbage(const Context& ctx, std::chrono::nanoseconds retention) const {
  auto& m = metrics::agent();
  auto markTimer = metrics::NewTimerMillis(m.deletion_mark_ms);
  Status st = f_.db->WithTransaction([&](database::sql::Tx& tx) -> Status {
    TimePoint now = nowUTC();
    if (retention > std::chrono::nanoseconds::zero()) {
      auto scheduled = f_.db->ScheduleRecordingsForGC(ctx, tx, now - retention, f_.gcBatchSize);
      if (!scheduled.ok()) {
        return Fail(errorf("failed to schedule recordings for GC: %w", scheduled.error()));
      }
    }
    auto marked = f_.db->GetRecordingsForGC(ctx, tx, f_.gcBatchSize);
    if (!marked.ok()) return Fail(errorf("failed to get recordings for GC: %w", marked.error()));
    if (marked->empty()) {
      logging::Debugf(ctx, "nothing to collect");
      return OkStatus();
    }

    platform::PatchRecordingsRequest patch;
    std::string deletedAt = formatTimestampSeconds(now);
    patch.Deletions.reserve(marked->size());
    for (const database::Recording& rec : *marked)
      patch.Deletions.push_back({rec.ContentID, rec.DeviceName, deletedAt, std::nullopt});
    auto patchTimer = metrics::NewTimerMillis(m.control_plane_patch_recordings_deleted_ms);
    auto patched = f_.client->PatchRecordings(ctx, patch);
    if (!patched.ok()) return Fail(errorf("failed to patch recordings: %w", patched.error()));
    patchTimer.Finish();
    logging::Infof(ctx, "Reported %d deleted recordings to API", marked->size());
    return OkStatus();
  });
  if (!st.ok()) return Fail(errorf("garbage collection failure: %w", st.error()));
  markTimer.Finish();
  return OkStatus();
}

Status Controller::deleteRecording(const Context& ctx, const database::Recording& rec) const {
  if (!rec.DeletedByOther) {
    Status deleted = f_.store->Delete(ctx, rec.Bucket, rec.Path);
    if (!deleted.ok() && !isKind(deleted.error(), storage::kObjectNotFound)) {
      return Fail(errorf("failed to delete recording from storage: %w", deleted.error()));
    }
    if (!deleted.ok()) {
      logging::Infof(ctx, "Failed to delete object %s. Object already gone.",
                     joinPath({rec.Bucket, rec.Path}));
    }
    logging::Infof(ctx, "Deleted recording %s (%s) from storage", rec.Path, rec.ContentID);
  }
  // The recording's topic links go with the row (the link table cascades).
  Status removed = f_.db->WithTransaction([&](database::sql::Tx& tx) -> Status {
    auto r = tx.ExecContext(ctx, "delete from recordings where content_id = $1", {rec.ContentID});
    if (!r.ok()) return Fail(r.error());
    return OkStatus();
  });
  if (!removed.ok()) {
    return Fail(
        errorf("failed to delete recording %s from database: %w", rec.ContentID, removed.error()));
  }
  metrics::agent().recordings_deleted.inc();
  return OkStatus();
}

Status Controller::RunPhysicalDeletes(const Context& ctx) const {
  auto start = std::chrono::steady_clock::now();
  auto marked = f_.db->GetRecordings(ctx, std::nullopt, std::nullopt,
                                     f_.gcPhysicalDeletionBatchSize, /*deleted=*/true);
  if (!marked.ok()) return Fail(errorf("failed to get recordings for GC: %w", marked.error()));
  if (marked->empty()) return OkStatus();

  struct SweepTimer {
    metrics::Timer t = metrics::NewTimerMillis(metrics::agent().deletion_sweep_ms);
    ~SweepTimer() { t.Finish(); }
  } sweepTimer;

  WorkerGroup group(ctx, f_.gcMaxWorkers);
  Status st = group.run(marked->size(), [&](const Context& gctx, size_t i) {
    return deleteRecording(gctx, (*marked)[i]);
  });
  if (!st.ok()) return st;
  logging::Infof(ctx, "Deleted %d recordings in %s", marked->size(),
                 formatDuration(std::chrono::steady_clock::now() - start));
  return OkStatus();
}

}  // namespace tarnwick::controller
