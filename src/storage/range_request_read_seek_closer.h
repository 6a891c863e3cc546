// RangeRequestReadSeekCloser: a seekable reader over an object that can only be read
// from a position to its end (one ranged request per position), as the cloud stores
// read. A seek that does not move makes no request; any other seek closes the current
// stream and opens exactly one new one. No buffering of its own. One task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "util/io.h"
#include "util/result.h"

namespace tarnwick::storage {

// Opens the object from position to its end.
using RangeRequestFunc = std::function<Result<std::unique_ptr<ReadCloser>>(int64_t position)>;

// The absolute position a seek of offset from whence leads to. A target equal to the
// cursor is always accepted; otherwise one at or past length is kSeekPastEnd and a
// negative one kSeekNegative. An unknown whence is "unrecognized whence: %d".
Result<int64_t> getNewCursor(int64_t cursor, int64_t length, int64_t offset, Whence whence);

class RangeRequestReadSeekCloser final : public ReadSeekCloser {
 public:
  Result<size_t> read(char* buf, size_t n) override;
  Result<int64_t> seek(int64_t offset, Whence whence) override;
  Status close() override;
  std::optional<int64_t> remainingBytes() const override {
    return cursor_ < objectLength_ ? objectLength_ - cursor_ : 0;
  }

  int64_t cursor() const { return cursor_; }

 private:
  friend Result<std::unique_ptr<RangeRequestReadSeekCloser>> NewRangeRequestReadSeekCloser(
      RangeRequestFunc, int64_t, int64_t);
  RangeRequestReadSeekCloser(RangeRequestFunc newRangeRequest, int64_t cursor, int64_t objectLength,
                             std::unique_ptr<ReadCloser> r)
      : newRangeRequest_(std::move(newRangeRequest)),
        cursor_(cursor),
        objectLength_(objectLength),
        r_(std::move(r)) {}

  RangeRequestFunc newRangeRequest_;
  int64_t cursor_;
  const int64_t objectLength_;
  std::unique_ptr<ReadCloser> r_;  // null once closed, or after a failed reopen
};

// A reader starting at offset (negative: from the end) of an object of length bytes.
Result<std::unique_ptr<RangeRequestReadSeekCloser>> NewRangeRequestReadSeekCloser(
    RangeRequestFunc newRangeRequest, int64_t offset, int64_t length);

}  // namespace tarnwick::storage
