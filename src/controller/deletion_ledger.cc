#include "controller/deletion_ledger.h"

#include <algorithm>

#include "logging/log.h"

namespace tarnwick::controller {

DeletionLedger::Clock::duration DeletionLedger::retryPause(int failures) {
  auto pause = kFirstRetry * (int64_t{1} << std::clamp(failures - 1, 0, 12));
  return std::min<Clock::duration>(pause, kLongestRetry);
}

void DeletionLedger::accepted(const Context& ctx, const std::vector<std::string>& contentIDs) {
  Status noted = accept(ctx, contentIDs);
  if (!noted.ok()) logging::Warnf(ctx, "%s (this agent deletes them all the same)", noted.error());
}

Status DeletionLedger::accept(const Context& ctx, const std::vector<std::string>& contentIDs) {
  if (contentIDs.empty()) return OkStatus();
  {
    std::lock_guard lock(mu_);
    acceptedHere_.insert(contentIDs.begin(), contentIDs.end());
  }
  TW_RETURN_IF_ERROR(db_->MarkDeletionsAccepted(ctx, contentIDs, nowUTC()));
  std::lock_guard lock(mu_);
  for (const std::string& id : contentIDs)
    acceptedHere_.erase(id);
  return OkStatus();
}

std::vector<database::Recording> DeletionLedger::due(std::vector<database::Recording> marked,
                                                     Clock::time_point now) {
  // Rows removed by anyone take their retries with them. (marked is one batch: a retry of
  // a row beyond it is forgotten, and that row is tried again when its turn comes.)
  std::set<std::string> withRetries;
  std::vector<database::Recording> out = duePage(std::move(marked), now, withRetries);
  keepRetriesOf(withRetries);
  return out;
}

std::vector<database::Recording> DeletionLedger::duePage(std::vector<database::Recording> page,
                                                         Clock::time_point now,
                                                         std::set<std::string>& withRetries) {
  std::vector<database::Recording> out;
  std::lock_guard lock(mu_);
  for (database::Recording& rec : page) {
    auto f = failures_.find(rec.ContentID);
    if (f != failures_.end()) withRetries.insert(rec.ContentID);
    if (!rec.DeletionAcceptedAt && !acceptedHere_.contains(rec.ContentID)) continue;
    if (f != failures_.end() && f->second.next > now) continue;
    out.push_back(std::move(rec));
  }
  return out;
}

void DeletionLedger::keepRetriesOf(const std::set<std::string>& keep) {
  std::lock_guard lock(mu_);
  std::erase_if(failures_, [&](const auto& e) { return !keep.contains(e.first); });
}

DeletionLedger::Retry DeletionLedger::failed(const database::Recording& rec, const Error& why) {
  std::lock_guard lock(mu_);
  Failure& f = failures_[rec.ContentID];
  ++f.failures;
  f.path = rec.Path;
  f.lastError = why.message();
  Retry r{f.failures, retryPause(f.failures)};
  f.next = Clock::now() + r.pause;
  return r;
}

void DeletionLedger::removed(const std::vector<std::string>& contentIDs) {
  std::lock_guard lock(mu_);
  for (const std::string& id : contentIDs) {
    acceptedHere_.erase(id);
    failures_.erase(id);
  }
}

std::vector<WaitingDeletion> DeletionLedger::waiting(size_t max) const {
  auto steadyNow = Clock::now();
  TimePoint wallNow = nowUTC();
  std::vector<WaitingDeletion> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(failures_.size());
    for (const auto& [id, f] : failures_) {
      // An overdue retry is due now.
      auto in = std::chrono::duration_cast<TimePoint::duration>(
          std::max(f.next - steadyNow, Clock::duration::zero()));
      out.push_back({id, f.path, f.failures, wallNow + in, f.lastError});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.nextTryAt < b.nextTryAt; });
  if (out.size() > max) out.resize(max);
  return out;
}

size_t DeletionLedger::waitingCount() const {
  std::lock_guard lock(mu_);
  return failures_.size();
}

}  // namespace tarnwick::controller
