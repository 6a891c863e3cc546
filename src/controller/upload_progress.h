// How far an upload has got: the bytes of a recording are counted as the upload reads
// them, the upload metrics follow, and an upload that runs for more than a few seconds
// logs a line now and then (every 30 s at most, and when it passes a quarter, half and
// three quarters of the file) with the bytes sent, the rate and the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "util/context.h"
#include "util/io.h"

namespace tarnwick::controller {

class UploadProgress {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // No line is logged before an upload has run this long, and two lines not at a quarter
  // mark are this far apart at least.
  static constexpr Clock::duration kQuietStart = std::chrono::seconds(5);
  static constexpr Clock::duration kEvery = std::chrono::seconds(30);

  // Counts the upload as in progress until destroyed. ctx gives the log lines their tags.
  UploadProgress(const Context& ctx, std::string contentID, int64_t total, NowFunc now = nullptr);
  ~UploadProgress();
  UploadProgress(const UploadProgress&) = delete;
  UploadProgress& operator=(const UploadProgress&) = delete;

  // n more bytes were read for sending (a part read again after a failure counts again).
  void add(size_t n);
  int64_t sent() const;

 private:
  void logLine(Clock::time_point t, int64_t sent);

  const Context ctx_;
  const std::string contentID_;
  const int64_t total_;
  NowFunc now_;
  const Clock::time_point start_;
  mutable std::mutex mu_;
  int64_t sent_ = 0;
  int quarter_ = 0;  // quarter marks already passed (0-3)
  Clock::time_point lastLine_;
};

// A recording's reader that counts what is read through it. Seeking is passed on, so an
// upload that goes back to send a part again reads it through here again.
class ProgressReader final : public ReadSeekCloser {
 public:
  ProgressReader(ReadSeekCloser& inner, UploadProgress& progress)
      : inner_(inner), progress_(progress) {}
  Result<size_t> read(char* buf, size_t n) override;
  Result<int64_t> seek(int64_t offset, Whence whence) override;
  Status close() override;
  std::optional<int64_t> remainingBytes() const override { return inner_.remainingBytes(); }
  int kernelCopySource() const override { return inner_.kernelCopySource(); }
  void kernelCopied(int64_t bytes) override;

 private:
  ReadSeekCloser& inner_;
  UploadProgress& progress_;
};

}  // namespace tarnwick::controller
