// How far an upload has got: the bytes of a recording are counted as the upload hands them
// to the network (or the local inbox writes them), not as it reads them into its part
// buffers; the upload metrics follow, and an upload that runs for more than a few seconds
// logs a line now and then (every 30 s at most, and when it passes a quarter, half and
// three quarters of the file) with the bytes sent, the rate and the time left, as text
// and as the tags sentBytes, totalBytes and bytesPerSecond. An UploadRegistry lists the
// uploads in progress for the status answer. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/time_text.h"

namespace tarnwick::controller {

// What an upload's progress counts: the bytes handed to the network (or written by the
// local inbox), as the context's send observer hears of them. Shared with the contexts
// that carry it, so it may outlive the UploadProgress that made it.
class UploadTally final : public SendObserver {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  UploadTally(const Context& ctx, std::string contentID, int64_t total, NowFunc now);
  void sent(int64_t bytes) override;
  void resumed(int64_t bytesHeld) override;
  int64_t total() const;

  // How far the upload has got, at now.
  struct Progress {
    int64_t sentBytes = 0;  // held by the destination: resumed from plus sent, at most total
    int64_t totalBytes = 0;
    int64_t resumedFrom = 0;            // bytes the destination held already when it began
    double bytesPerSecond = 0;          // bytes sent by this upload per second since it began
    std::optional<double> secondsLeft;  // at that rate; none before a byte was sent
  };
  Progress progress() const;

 private:
  void logLine(Clock::time_point t, int64_t sent);

  const Context ctx_;
  const std::string contentID_;
  const int64_t total_;
  NowFunc now_;
  const Clock::time_point start_;
  mutable std::mutex mu_;
  int64_t sent_ = 0;            // guarded by mu_
  int64_t resumedFrom_ = 0;     // guarded by mu_
  int quarter_ = 0;             // quarter marks already passed (0-3); guarded by mu_
  Clock::time_point lastLine_;  // guarded by mu_
};

// One upload in progress, as the status answer shows it.
struct UploadInProgress {
  std::string contentID;
  std::string path;
  std::string destination;  // "platform" (a signed link) or "inbox"
  int attempt = 1;          // the how-manieth upload of this recording since the agent started
  TimePoint startedAt{};
  UploadTally::Progress progress;
};

// The uploads in progress, and how often each recording's upload was tried since the agent
// started (forgotten when one succeeds). Safe for concurrent use; its one mutex is held for
// the moment of an update or a copy.
class UploadRegistry {
 public:
  // At most this many recordings' attempt counts are kept; beyond, the oldest is forgotten.
  static constexpr size_t kMaxRemembered = 10000;

  struct Entry {
    std::string contentID, path, destination;
    int attempt = 1;
    TimePoint startedAt{};
    std::shared_ptr<const UploadTally> tally;
  };
  using Handle = std::list<Entry>::iterator;

  // Lists an upload beginning now; its attempt number is given to it.
  Handle begin(std::string contentID, std::string path, std::string destination,
               std::shared_ptr<const UploadTally> tally);
  void end(Handle h, bool succeeded);
  // The uploads in progress, oldest first.
  std::vector<UploadInProgress> snapshot() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::list<Entry> running_;             // guarded by mu_
  std::map<std::string, int> attempts_;  // guarded by mu_
  std::list<std::string> attemptOrder_;  // oldest first; guarded by mu_
};

class UploadProgress {
 public:
  using Clock = UploadTally::Clock;
  using NowFunc = UploadTally::NowFunc;

  // No line is logged before an upload has run this long, and two lines not at a quarter
  // mark are this far apart at least.
  static constexpr Clock::duration kQuietStart = std::chrono::seconds(5);
  static constexpr Clock::duration kEvery = std::chrono::seconds(30);

  // Counts the upload as in progress until destroyed. ctx gives the log lines their tags.
  UploadProgress(const Context& ctx, std::string contentID, int64_t total, NowFunc now = nullptr);
  // The same, listed in registry (when not null) with the recording's path and destination
  // until destroyed.
  UploadProgress(const Context& ctx, std::string contentID, int64_t total,
                 std::shared_ptr<UploadRegistry> registry, std::string path,
                 std::string destination);
  ~UploadProgress();
  // The upload succeeded: the recording's attempts are forgotten.
  void succeeded() { succeeded_ = true; }
  UploadProgress(const UploadProgress&) = delete;
  UploadProgress& operator=(const UploadProgress&) = delete;

  // ctx with this upload's tally as its send observer: the upload runs under it.
  Context context(const Context& ctx) const { return ctx.withSendObserver(tally_); }
  // n more bytes were sent (bytes sent again after a failure count again).
  void add(size_t n) { tally_->sent(static_cast<int64_t>(n)); }
  int64_t sent() const { return tally_->total(); }

 private:
  std::shared_ptr<UploadTally> tally_;
  std::shared_ptr<UploadRegistry> registry_;
  std::optional<UploadRegistry::Handle> listed_;
  bool succeeded_ = false;
};

}  // namespace tarnwick::controller
