// How far an upload has got: the bytes of a recording are counted as the upload hands them
// to the network (or the local inbox writes them), not as it reads them into its part
// buffers; the upload metrics follow, and an upload that runs for more than a few seconds
// logs a line now and then (every 30 s at most, and when it passes a quarter, half and
// three quarters of the file) with the bytes sent, the rate and the time left, as text
// and as the tags sentBytes, totalBytes and bytesPerSecond. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/context.h"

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
  int64_t total() const;

 private:
  void logLine(Clock::time_point t, int64_t sent);

  const Context ctx_;
  const std::string contentID_;
  const int64_t total_;
  NowFunc now_;
  const Clock::time_point start_;
  mutable std::mutex mu_;
  int64_t sent_ = 0;            // guarded by mu_
  int quarter_ = 0;             // quarter marks already passed (0-3); guarded by mu_
  Clock::time_point lastLine_;  // guarded by mu_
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
  ~UploadProgress();
  UploadProgress(const UploadProgress&) = delete;
  UploadProgress& operator=(const UploadProgress&) = delete;

  // ctx with this upload's tally as its send observer: the upload runs under it.
  Context context(const Context& ctx) const { return ctx.withSendObserver(tally_); }
  // n more bytes were sent (bytes sent again after a failure count again).
  void add(size_t n) { tally_->sent(static_cast<int64_t>(n)); }
  int64_t sent() const { return tally_->total(); }

 private:
  std::shared_ptr<UploadTally> tally_;
};

}  // namespace tarnwick::controller
