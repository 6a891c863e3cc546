/*
 * Counts the bytes an upload sends and turns them into metrics, occasional log lines and progress
 * figures. Bytes enter through UploadTally::sent, by way of the context's send observer or
 * UploadProgress::add. UploadProgress ties a tally to a scope: it raises the in-progress gauge and
 * may list the upload in an UploadRegistry, and its destructor undoes both. A registry snapshot
 * locks the registry and then each tally; the tally takes no registry lock, so the two cannot
 * deadlock.
 */
#include "controller/upload_progress.h"

#include <algorithm>
#include <cstdio>

#include "logging/log.h"
#include "metrics/metrics.h"
#include "util/format.h"
#include "util/time_text.h"

namespace tarnwick::controller {

// A negative total counts as 0, and later divisions by total_ are skipped for 0. now_ must stay
// declared before start_, and start_ before lastLine_, because members are initialised in
// declaration order.
UploadTally::UploadTally(const Context& ctx, std::string contentID, int64_t total, NowFunc now)
    : ctx_(ctx),
      contentID_(std::move(contentID)),
      total_(std::max<int64_t>(total, 0)),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      start_(now_()),
      lastLine_(start_) {}

// Returns the bytes sent, not total_; bytes sent again can take it past the file's size.
int64_t UploadTally::total() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void UploadTally::resumed(int64_t bytesHeld) {
  std::lock_guard lock(mu_);
  resumedFrom_ = std::clamp<int64_t>(bytesHeld, 0, total_);
}

// The rate uses sent_ alone, so bytes held beforehand do not inflate it. With total 1000, 400
// resumed and 200 sent in 10 s, sentBytes is 600, the rate 20 and secondsLeft 400 / 20 = 20.
UploadTally::Progress UploadTally::progress() const {
  Clock::time_point t = now_();
  std::lock_guard lock(mu_);
  Progress p;
  p.totalBytes = total_;
  p.resumedFrom = resumedFrom_;
  p.sentBytes = std::min(total_, resumedFrom_ + sent_);
  double secs = std::chrono::duration<double>(t - start_).count();
  p.bytesPerSecond = secs > 0 ? static_cast<double>(sent_) / secs : 0;
  if (p.bytesPerSecond > 0)
    p.secondsLeft = static_cast<double>(total_ - p.sentBytes) / p.bytesPerSecond;
  return p;
}

void UploadTally::sent(int64_t n) {
  if (n <= 0) return;
  metrics::agent().import_sent_bytes.add(static_cast<double>(n));
  Clock::time_point t = now_();
  std::lock_guard lock(mu_);
  sent_ += n;
  int quarter = total_ > 0 ? static_cast<int>(std::min<int64_t>(sent_, total_) * 4 / total_) : 0;
  // 600 of 1000 bytes gives quarter 2, so a jump from 0 logs one line for two marks. Quarter 4,
  // the end, is no mark.
  bool newQuarter = quarter > quarter_ && quarter < 4;
  // Recorded before the quiet-start return, so marks passed in the first seconds are not announced
  // late.
  quarter_ = std::max(quarter_, std::min(quarter, 3));
  if (t - start_ < UploadProgress::kQuietStart) return;
  if (newQuarter || t - lastLine_ >= UploadProgress::kEvery) logLine(t, sent_);
}

// The caller holds mu_, which is not recursive: calling total() or progress() here would deadlock.
void UploadTally::logLine(Clock::time_point t, int64_t sent) {
  lastLine_ = t;
  double secs = std::chrono::duration<double>(t - start_).count();
  double rate = secs > 0 ? static_cast<double>(sent) / secs : 0;
  int64_t shown = std::min(sent, total_);
  int percent = total_ > 0 ? static_cast<int>(shown * 100 / total_) : 0;
  std::string left = "unknown";
  if (rate > 0) {
    auto remaining = std::chrono::seconds(
        static_cast<int64_t>(static_cast<double>(total_ - shown) / rate + 0.5));
    left = formatDuration(remaining);
  }
  const Context tagged = logging::AddTags(ctx_, {{"sentBytes", shown},
                                                 {"totalBytes", total_},
                                                 {"bytesPerSecond", static_cast<int64_t>(rate)}});
  logging::Infof(tagged, "Uploading recording %s: %s of %s sent (%d%%), %s/s, about %s left",
                 contentID_, bytesText(static_cast<double>(shown)),
                 bytesText(static_cast<double>(total_)), percent, bytesText(rate), left);
}

UploadProgress::UploadProgress(const Context& ctx, std::string contentID, int64_t total,
                               NowFunc now)
    : tally_(std::make_shared<UploadTally>(ctx, std::move(contentID), total, std::move(now))) {
  metrics::agent().imports_in_progress.add(1);
}

UploadProgress::UploadProgress(const Context& ctx, std::string contentID, int64_t total,
                               std::shared_ptr<UploadRegistry> registry, std::string path,
                               std::string destination)
    : UploadProgress(ctx, contentID, total) {
  // The delegated constructor has finished, so the destructor runs even if begin throws: the gauge
  // comes down, and the empty listed_ skips end.
  registry_ = std::move(registry);
  if (registry_) {
    listed_ =
        registry_->begin(std::move(contentID), std::move(path), std::move(destination), tally_);
  }
}

UploadProgress::~UploadProgress() {
  if (registry_ && listed_) registry_->end(*listed_, succeeded_);
  metrics::agent().imports_in_progress.add(-1);
}

UploadRegistry::Handle UploadRegistry::begin(std::string contentID, std::string path,
                                             std::string destination,
                                             std::shared_ptr<const UploadTally> tally) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = attempts_.try_emplace(contentID, 0);
  if (fresh) {
    attemptOrder_.push_back(contentID);
    // The new id is at the back, so dropping the front leaves the iterator used below valid.
    if (attemptOrder_.size() > kMaxRemembered) {
      attempts_.erase(attemptOrder_.front());
      attemptOrder_.pop_front();
    }
  }
  int attempt = ++it->second;
  running_.push_back(Entry{std::move(contentID), std::move(path), std::move(destination), attempt,
                           nowUTC(), std::move(tally)});
  return std::prev(running_.end());
}

void UploadRegistry::end(Handle h, bool succeeded) {
  std::lock_guard lock(mu_);
  // The count may have been evicted while the upload ran; erase then returns 0 and the linear
  // search is skipped. The entry goes last because its contentID is read here.
  if (succeeded && attempts_.erase(h->contentID) > 0) {
    attemptOrder_.remove(h->contentID);
  }
  running_.erase(h);
}

std::vector<UploadInProgress> UploadRegistry::snapshot() const {
  std::vector<UploadInProgress> out;
  std::lock_guard lock(mu_);
  out.reserve(running_.size());
  for (const Entry& e : running_) {
    out.push_back(UploadInProgress{e.contentID, e.path, e.destination, e.attempt, e.startedAt,
                                   e.tally->progress()});
  }
  return out;
}

size_t UploadRegistry::size() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

}  // namespace tarnwick::controller
