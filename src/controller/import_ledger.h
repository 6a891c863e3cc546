// ImportLedger: the one owner of the promise that a requested recording is uploaded once.
// Every state of an import request, and every move between states, is here; the command
// check, automatic import and the import loop only tell it what happened.
//
// | State     | Kept in                                    | Enters by       | Leaves by        |
// |-----------|--------------------------------------------|-----------------|------------------|
// | asked     | an import_requests row, uploaded null      | ask,            | an upload begins |
// |           |                                            | storeWanted     |                  |
// | uploading | uploads(): attempt and bytes sent, while   | an upload       | uploaded, or a   |
// |           | the upload runs; the store's resume state  | begins          | failure          |
// |           | in stateDir (resumeState)                  |                 |                  |
// | uploaded  | the row's uploaded flag; should that write | uploaded        | reported         |
// |           | fail, the journal stateDir/<id>.uploaded   |                 |                  |
// | reported  | the row is gone; memory: when (an hour)    | reported        | asked again      |
// | failed    | reported with its error, the row gone;     | reported,       | asked again      |
// |           | memory: since when, a replaced file (an    | failedForSpace  |                  |
// |           | hour), the pause of a full inbox           |                 |                  |
//
// A restart keeps what must not be done twice: asked and uploaded requests (an upload that
// succeeded is never sent again, even when its flag could not be written), and the resume
// states. It forgets what costs at most one more attempt or report: attempt counts, the
// pauses of a full inbox, and which wanted recordings were reported as not in the index.
//
// A command poll and an import meet only here: storing a poll's requests and removing a
// reported request take the ledger's lock, so a poll that began before an import's report
// never brings the finished request back, and a recording whose import failed on its
// replaced file is never reported as not found by such a poll.
//
// Thread safety: safe for concurrent use; the lock is held across the database writes of
// storeWanted, ask and reported only, never across a call to the platform or a store.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "controller/upload_progress.h"
#include "database/database.h"
#include "storage/upload_state.h"
#include "util/context.h"
#include "util/result.h"

namespace tarnwick::controller {

// The requests in each state, for the status readers.
struct ImportCounts {
  int64_t waiting = 0;   // asked, not uploaded yet (the one uploading included)
  int64_t uploaded = 0;  // uploaded, not reported yet
  // Uploads that failed and were reported in the last day, not asked again since (wanted
  // recordings reported as not in the index are not counted: they never became requests).
  int64_t failed = 0;
  int64_t pausedForSpace = 0;
};

class ImportLedger {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a finished import keeps a poll that began before its report from asking
  // for it again, and how long a failure is counted as waiting to be asked again.
  static constexpr Clock::duration kFinishedHorizon = std::chrono::hours(1);
  static constexpr Clock::duration kFailedHorizon = std::chrono::hours(24);
  // Bounds of what is kept in memory; past them the oldest go.
  static constexpr size_t kMaxRememberedNotFound = 100000;
  static constexpr size_t kMaxRemembered = 100000;

  // stateDir: where resume states and the journal live (<vardir>/uploads); empty keeps
  // neither, so uploads start over and an unwritten flag lives in memory only. uploads:
  // the registry of uploads in progress (null: one of its own).
  ImportLedger(std::shared_ptr<database::DB> db, std::string stateDir,
               std::shared_ptr<UploadRegistry> uploads = nullptr);

  // A stored request as the import loop sees it.
  struct Request {
    database::ImportRequest row;
    bool uploaded = false;  // its upload is known to have succeeded
    std::string key() const { return row.ContentID + "/" + row.DeviceID; }
  };
  enum class Outcome { kImported, kFailed, kFileReplaced };

  // ---- asked: the command check and automatic import ----

  // The mark of a command poll: when it began.
  struct Poll {
    Clock::time_point began;
  };
  Poll beginPoll() const { return {Clock::now()}; }
  // Stores the recordings a poll found wanted (all held by the index) as requests, except
  // those whose import finished or failed on a replaced file since the poll began and
  // those waiting for room in the inbox. Returns the requests newly stored; a failure is
  // the index's.
  Result<std::vector<database::RecordingForImport>> storeWanted(
      const Context& ctx, const Poll& poll,
      const std::vector<database::RecordingForImport>& wanted);
  // Stores requests of automatic import as they are; returns those newly stored.
  Result<std::vector<database::RecordingForImport>> ask(
      const Context& ctx, const std::vector<database::RecordingForImport>& requests);
  // Wanted recordings the index does not hold are failures reported without a request:
  // whether this one was, and that these were.
  bool reportedNotFound(const database::RecordingForImport& r) const;
  void notFoundReported(const std::vector<database::RecordingForImport>& reported);
  // Drops from notFound the recordings whose import failed on a replaced file since the
  // poll began: they left the index, and the platform holds that failure already.
  void dropReplacedSince(const Poll& poll,
                         std::vector<database::RecordingForImport>& notFound) const;

  // ---- the import loop ----

  // The next stored request (nullopt when none), with what is known of its upload.
  Result<std::optional<Request>> next(const Context& ctx);

  // The requests uploading: an upload lists itself here while it runs (UploadProgress).
  const std::shared_ptr<UploadRegistry>& uploads() const { return uploads_; }
  // The state file of the resumable upload of the recording contentID of deviceID to
  // expected's destination; nullopt without a state folder.
  std::optional<storage::UploadStateFile> resumeState(const std::string& contentID,
                                                      const std::string& deviceID,
                                                      storage::UploadState expected) const;
  // Hands every resume state older than maxAge to abort and forgets it; how many.
  int expireResumeStates(const Context& ctx, std::chrono::nanoseconds maxAge,
                         const storage::AbortUpload& abort) const;

  // The upload succeeded: the request is uploaded. The flag goes to the index; should that
  // fail, the journal keeps the fact, and the index's error is returned.
  Status uploaded(const Context& ctx, const Request& r);
  // The upload failed for lack of room in the inbox: the platform's requests for it wait
  // (30 s, doubling with each failure up to 30 min). The pause's length.
  std::chrono::seconds failedForSpace(const Request& r);
  // The platform has the outcome: the request goes. An import is noted in the index (the
  // free-disk floor may then delete the recording); a failure is remembered until the
  // recording is asked for again. A failure is the index's.
  Status reported(const Context& ctx, const Request& r, Outcome outcome);

  // ---- status readers (cheap) ----

  // uploads() lists the uploads in progress. The counts of each state; the stored ones are
  // counted in the index.
  Result<ImportCounts> counts(const Context& ctx) const;

 private:
  void loadJournal(const Context& ctx);  // requires mu_
  std::string journalPath(int64_t id) const;
  bool waitingForSpace(const std::string& key, Clock::time_point now) const;  // requires mu_

  const std::shared_ptr<database::DB> db_;
  const std::string stateDir_;
  const std::shared_ptr<UploadRegistry> uploads_;

  mutable std::mutex mu_;
  bool journalLoaded_ = false;                         // guarded by mu_
  std::map<int64_t, std::string> journaled_;           // request ID: its text; guarded by mu_
  std::set<int64_t> uploadedHere_;                     // request IDs; guarded by mu_
  std::map<std::string, Clock::time_point> finished_;  // by key; guarded by mu_
  std::map<std::string, Clock::time_point> replaced_;  // by key; guarded by mu_
  std::map<std::string, Clock::time_point> failed_;    // by key; guarded by mu_
  struct Pause {
    int failures = 0;
    Clock::time_point until;
  };
  std::map<std::string, Pause> pauses_;  // by key; guarded by mu_
  std::unordered_set<size_t> notFound_;  // hashes of keys; guarded by mu_
};

}  // namespace tarnwick::controller
