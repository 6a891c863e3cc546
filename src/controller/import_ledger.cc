#include "controller/import_ledger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>

#include "logging/log.h"
#include "storage/local_file.h"
#include "util/file_descriptor.h"
#include "util/format.h"
#include "util/os_error.h"
#include "util/time_text.h"

namespace tarnwick::controller {
namespace {

constexpr std::string_view kJournalSuffix = ".uploaded";

size_t keyHash(const database::RecordingForImport& r) {
  return std::hash<std::string>{}(r.ContentID + "/" + r.DeviceID);
}

std::string keyOf(const database::RecordingForImport& r) {
  return r.ContentID + "/" + r.DeviceID;
}

// Forgets the entries older than horizon, then the oldest while more than max are left.
void prune(std::map<std::string, ImportLedger::Clock::time_point>& m,
           ImportLedger::Clock::time_point now, ImportLedger::Clock::duration horizon, size_t max) {
  std::erase_if(m, [&](const auto& e) { return now - e.second > horizon; });
  while (m.size() > max) {
    auto oldest = std::min_element(
        m.begin(), m.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    m.erase(oldest);
  }
}

// The request ID a journal file name holds, or nullopt for any other name.
std::optional<int64_t> journalID(std::string_view name) {
  if (!name.ends_with(kJournalSuffix)) return std::nullopt;
  name.remove_suffix(kJournalSuffix.size());
  int64_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (ec != std::errc() || end != name.data() + name.size() || id <= 0) return std::nullopt;
  return id;
}

// What a journal entry holds: the request's recording and device, so that an entry is only
// ever taken for the request it was written for (a database restored from an older backup
// may number a new request as an old one was).
std::string journalText(const database::ImportRequest& row) {
  return row.ContentID + " " + row.DeviceID + "\n";
}

// A journal file's text: a small regular file of ours, never a link or a FIFO followed.
std::optional<std::string> readJournal(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) {
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    filled += static_cast<size_t>(n);
  }
  return text;
}

}  // namespace

ImportLedger::ImportLedger(std::shared_ptr<database::DB> db, std::string stateDir,
                           std::shared_ptr<UploadRegistry> uploads)
    : db_(std::move(db)),
      stateDir_(std::move(stateDir)),
      uploads_(uploads ? std::move(uploads) : std::make_shared<UploadRegistry>()) {}

// ---- asked ----

Result<std::vector<database::RecordingForImport>> ImportLedger::storeWanted(
    const Context& ctx, const Poll& poll, const std::vector<database::RecordingForImport>& wanted) {
  std::vector<database::RecordingForImport> requests;
  requests.reserve(wanted.size());
  // Held through the insert: an import reported meanwhile removes its request after this
  // insert rather than before it, or is seen finished here.
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  auto since = [&](const std::map<std::string, Clock::time_point>& m, const std::string& key) {
    auto it = m.find(key);
    return it != m.end() && it->second >= poll.began;
  };
  for (const database::RecordingForImport& r : wanted) {
    const std::string key = keyOf(r);
    if (since(finished_, key) || since(replaced_, key) || waitingForSpace(key, now)) continue;
    requests.push_back(r);
  }
  if (requests.empty()) return std::vector<database::RecordingForImport>();
  TW_ASSIGN_OR_RETURN(auto inserted, db_->InsertImportRequests(ctx, requests));
  for (const database::RecordingForImport& r : inserted)
    failed_.erase(keyOf(r));
  return inserted;
}

Result<std::vector<database::RecordingForImport>> ImportLedger::ask(
    const Context& ctx, const std::vector<database::RecordingForImport>& requests) {
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(auto inserted, db_->InsertImportRequests(ctx, requests));
  for (const database::RecordingForImport& r : inserted)
    failed_.erase(keyOf(r));
  return inserted;
}

bool ImportLedger::reportedNotFound(const database::RecordingForImport& r) const {
  std::lock_guard lock(mu_);
  return notFound_.contains(keyHash(r));
}

void ImportLedger::notFoundReported(const std::vector<database::RecordingForImport>& reported) {
  std::lock_guard lock(mu_);
  // A bounded memory: when it is full it starts over (some are then reported again).
  if (notFound_.size() + reported.size() > kMaxRememberedNotFound) notFound_.clear();
  for (const database::RecordingForImport& r : reported)
    notFound_.insert(keyHash(r));
}

void ImportLedger::dropReplacedSince(const Poll& poll,
                                     std::vector<database::RecordingForImport>& notFound) const {
  std::lock_guard lock(mu_);
  std::erase_if(notFound, [&](const database::RecordingForImport& r) {
    auto it = replaced_.find(keyOf(r));
    return it != replaced_.end() && it->second >= poll.began;
  });
}

// ---- the import loop ----

void ImportLedger::loadJournal(const Context& ctx) {
  if (journalLoaded_ || stateDir_.empty()) return;
  journalLoaded_ = true;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(stateDir_.c_str()), ::closedir);
  if (!d) {
    if (errno != ENOENT) logging::Warnf(ctx, "%s", osError("open", stateDir_, errno));
    return;
  }
  while (const dirent* e = ::readdir(d.get())) {
    auto id = journalID(e->d_name);
    if (!id) continue;
    if (auto text = readJournal(journalPath(*id))) journaled_[*id] = std::move(*text);
  }
}

std::string ImportLedger::journalPath(int64_t id) const {
  return sprintf("%s/%d%s", stateDir_, id, kJournalSuffix);
}

Result<std::optional<ImportLedger::Request>> ImportLedger::next(const Context& ctx) {
  TW_ASSIGN_OR_RETURN(auto stored, db_->GetImportRequests(ctx, 1));
  if (stored.empty()) return std::optional<Request>();
  Request r{std::move(stored.front()), false};
  r.uploaded = r.row.Uploaded.value_or(false);
  if (!r.uploaded) {
    std::lock_guard lock(mu_);
    loadJournal(ctx);
    auto entry = journaled_.find(r.row.ID);
    r.uploaded = uploadedHere_.contains(r.row.ID) ||
                 (entry != journaled_.end() && entry->second == journalText(r.row));
  }
  return std::optional<Request>(std::move(r));
}

std::optional<storage::UploadStateFile> ImportLedger::resumeState(
    const std::string& contentID, const std::string& deviceID,
    storage::UploadState expected) const {
  if (stateDir_.empty()) return std::nullopt;
  std::string name = storage::uploadStateName(expected.provider, expected.bucket, expected.key,
                                              contentID, deviceID);
  return storage::UploadStateFile(stateDir_, std::move(name), std::move(expected));
}

int ImportLedger::expireResumeStates(const Context& ctx, std::chrono::nanoseconds maxAge,
                                     const storage::AbortUpload& abort) const {
  if (stateDir_.empty()) return 0;
  return storage::expireUploadStates(ctx, stateDir_, maxAge, abort);
}

Status ImportLedger::uploaded(const Context& ctx, const Request& r) {
  {
    // Remembered first: should the flag not reach the index, the next pass still knows
    // that these bytes went out.
    std::lock_guard lock(mu_);
    uploadedHere_.insert(r.row.ID);
    pauses_.erase(r.key());
  }
  Status marked = db_->MarkImportRequestUploaded(ctx, r.row.ContentID, r.row.DeviceID);
  if (marked.ok()) {
    // The flag tells from now on; memory keeps only what the index lacks.
    std::lock_guard lock(mu_);
    uploadedHere_.erase(r.row.ID);
    return marked;
  }
  if (stateDir_.empty()) return marked;
  // And the journal keeps it for the next start. Named by the request's number, which no
  // later request has, so a leftover entry can never stand for another request.
  Status journaled = [&]() -> Status {
    if (::mkdir(stateDir_.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(osError("mkdir", stateDir_, errno));
    }
    FileDescriptor dir(::open(stateDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return Fail(osError("open", stateDir_, errno));
    std::string name = sprintf("%d%s", r.row.ID, kJournalSuffix);
    return storage::writeFileAtomically(dir.get(), name, journalPath(r.row.ID), journalText(r.row),
                                        0600);
  }();
  if (journaled.ok()) {
    std::lock_guard lock(mu_);
    journaled_[r.row.ID] = journalText(r.row);
  } else {
    logging::Warnf(ctx, "failed to note the upload of recording %s beside the index: %s",
                   r.row.ContentID, journaled.error());
  }
  return marked;
}

std::chrono::seconds ImportLedger::failedForSpace(const Request& r) {
  constexpr std::chrono::seconds kFirst{30};
  constexpr std::chrono::seconds kLongest{30 * 60};
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  // Pauses long over are forgotten, so that the record stays small.
  std::erase_if(pauses_, [&](const auto& e) { return now - e.second.until > kFailedHorizon; });
  Pause& p = pauses_[r.key()];
  std::chrono::seconds pause = kFirst * (int64_t{1} << std::min(p.failures, 6));
  pause = std::min(pause, kLongest);
  ++p.failures;
  p.until = now + pause;
  return pause;
}

bool ImportLedger::waitingForSpace(const std::string& key, Clock::time_point now) const {
  auto it = pauses_.find(key);
  return it != pauses_.end() && now < it->second.until;
}

Status ImportLedger::reported(const Context& ctx, const Request& r, Outcome outcome) {
  const std::string key = r.key();
  bool journaled = false;
  {
    // Held through the request's removal: a command poll that listed the recording before
    // this report reached the platform either sees it finished or stores its request
    // before this removal, never after it (see storeWanted).
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    if (outcome == Outcome::kImported) {
      // Safe elsewhere now: the free-disk floor may delete it. A failure only keeps it.
      Status noted = db_->MarkRecordingImported(ctx, r.row.ContentID, nowUTC());
      if (!noted.ok()) logging::Warnf(ctx, "%s", noted.error());
      prune(finished_, now, kFinishedHorizon, kMaxRemembered);
      finished_[key] = now;
    } else {
      prune(failed_, now, kFailedHorizon, kMaxRemembered);
      failed_[key] = now;
    }
    if (outcome == Outcome::kFileReplaced) {
      // The recording leaves the index right after: a poll that began before this report
      // must not report it as not found (that would overwrite the real failure).
      prune(replaced_, now, kFinishedHorizon, kMaxRemembered);
      replaced_[key] = now;
    }
    logging::Debugf(ctx, "Unsetting import marker for %s", r.row.ContentID);
    TW_RETURN_IF_ERROR(db_->DeleteImportRequest(ctx, r.row.ContentID, r.row.DeviceID));
    uploadedHere_.erase(r.row.ID);
    journaled = journaled_.erase(r.row.ID) > 0;
  }
  if (journaled && ::unlink(journalPath(r.row.ID).c_str()) != 0 && errno != ENOENT) {
    logging::Warnf(ctx, "%s", osError("remove", journalPath(r.row.ID), errno));
  }
  return OkStatus();
}

// ---- status readers ----

Result<ImportCounts> ImportLedger::counts(const Context& ctx) const {
  TW_ASSIGN_OR_RETURN(auto stored, db_->CountImportRequests(ctx));
  ImportCounts c;
  c.waiting = stored.waiting;
  c.uploaded = stored.uploaded;
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  // Uploaded here or in the journal, not flagged in the index: uploaded all the same.
  std::set<int64_t> unflagged = uploadedHere_;
  for (const auto& [id, text] : journaled_)
    unflagged.insert(id);
  int64_t moved = std::min<int64_t>(c.waiting, static_cast<int64_t>(unflagged.size()));
  c.waiting -= moved;
  c.uploaded += moved;
  for (const auto& [key, at] : failed_)
    c.failed += now - at <= kFailedHorizon ? 1 : 0;
  for (const auto& [key, p] : pauses_)
    c.pausedForSpace += now < p.until ? 1 : 0;
  return c;
}

}  // namespace tarnwick::controller
