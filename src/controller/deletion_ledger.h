// DeletionLedger: the one owner of the promise that a recording's file and row are deleted
// only once the platform has accepted the report of its deletion. Retention tells it what
// the platform accepted and how each deletion went; it answers which marked recordings
// are due for deletion.
//
// | State    | Kept in                                       | Enters by             | Leaves by  |
// |----------|-----------------------------------------------|-----------------------|------------|
// | marked   | recordings.deleted_at set,                    | expiry after an       | accepted   |
// |          | deletion_accepted_at null                     | accepted report, the  |            |
// |          |                                               | watch, a replaced file|            |
// | accepted | deletion_accepted_at set (and memory, should  | accepted              | removed,   |
// |          | that write fail)                              |                       | failed     |
// | failed   | memory: failures, next try (10 s doubling up  | failed                | removed    |
// |          | to an hour), the last error                   |                       |            |
// | removed  | the row is gone (its file first)              | removed               | —          |
//
// A restart keeps what the platform accepted, so a deletion reported before it is carried
// out without a new report; it forgets the pauses of failed deletions (the first pass after
// it tries them again). A recording marked but not accepted is reported on every pass
// until the platform accepts it.
//
// Thread safety: safe for concurrent use (the deletion workers report to it at once).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "database/database.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time_text.h"

namespace tarnwick::controller {

// A failed deletion waiting for its next try, as the status readers see it.
struct WaitingDeletion {
  std::string contentID;
  std::string path;
  int failures = 0;
  TimePoint nextTryAt{};
  std::string lastError;
};

class DeletionLedger {
 public:
  using Clock = std::chrono::steady_clock;

  // A failed deletion is tried again after kFirstRetry, doubling up to kLongestRetry.
  static constexpr std::chrono::seconds kFirstRetry{10};
  static constexpr std::chrono::seconds kLongestRetry{3600};
  static Clock::duration retryPause(int failures);

  explicit DeletionLedger(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  // The platform accepted the report of these marked recordings' deletion. Noted in the
  // index; should that fail, in memory (a WARN line says so), and the next start waits for
  // the next accepted report.
  void accepted(const Context& ctx, const std::vector<std::string>& contentIDs);
  // The same, returning the failure to note it in the index instead of logging it (a pass
  // that accepts in pages says it once).
  Status accept(const Context& ctx, const std::vector<std::string>& contentIDs);
  // Of the marked recordings (with their deletion_accepted_at), those to delete at now:
  // accepted, and not waiting for a retry. Forgets the retries of rows no longer marked.
  std::vector<database::Recording> due(std::vector<database::Recording> marked,
                                       Clock::time_point now);
  // due for one page of a pass over the marked recordings: forgets nothing, and adds to
  // withRetries the content IDs of the page that have a retry; the pass then keeps only
  // those (keepRetriesOf), as due does for a batch read whole.
  std::vector<database::Recording> duePage(std::vector<database::Recording> page,
                                           Clock::time_point now,
                                           std::set<std::string>& withRetries);
  // Forgets the retries of every recording not in keep.
  void keepRetriesOf(const std::set<std::string>& keep);
  // A deletion failed: it waits. Its failures so far and the pause before the next try.
  struct Retry {
    int failures = 0;
    Clock::duration pause{};
  };
  Retry failed(const database::Recording& rec, const Error& why);
  // The rows are gone, and their state with them.
  void removed(const std::vector<std::string>& contentIDs);

  // ---- status readers (cheap) ----
  // The failed deletions waiting for their next try, soonest first, at most max.
  std::vector<WaitingDeletion> waiting(size_t max) const;
  size_t waitingCount() const;

 private:
  struct Failure {
    std::string path;
    int failures = 0;
    Clock::time_point next;
    std::string lastError;
  };
  const std::shared_ptr<database::DB> db_;
  mutable std::mutex mu_;
  std::set<std::string> acceptedHere_;       // not yet noted in the index; guarded by mu_
  std::map<std::string, Failure> failures_;  // by content ID; guarded by mu_
};

}  // namespace tarnwick::controller
