// RangeRequestReadSeekCloser: a seekable reader over an object that is read by ranged
// requests, as the cloud stores read. The first request asks for at most kFirstRangeBytes
// (a reader that stops early, as a summary does after the head, leaves the rest of a large
// object unsent); reading on past them opens the rest of the object with one more request.
// A seek that does not move makes no request; any other seek closes the current stream
// and opens exactly one new one, to the object's end. No buffering of its own. One task at
// a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/io.h"
#include "util/result.h"

namespace tarnwick::storage {

// Opens the bytes of the object from position up to end (exclusive); end is the object's
// length for the rest of it.
using RangeRequestFunc =
    std::function<Result<std::unique_ptr<ReadCloser>>(int64_t position, int64_t end)>;

// The most the first request of a reader asks for.
inline constexpr int64_t kFirstRangeBytes = 64 * 1024;

// The byte range header value for [position, end) of an object of `length` bytes: "" for
// the whole object, "bytes=P-" for the rest of it, else "bytes=P-L" (L inclusive).
std::string byteRange(int64_t position, int64_t end, int64_t length);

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
                             int64_t rangeEnd, std::unique_ptr<ReadCloser> r)
      : newRangeRequest_(std::move(newRangeRequest)),
        cursor_(cursor),
        objectLength_(objectLength),
        rangeEnd_(rangeEnd),
        r_(std::move(r)) {}
  // Closes the current stream and opens the rest of the object from position.
  Status reopen(int64_t position);

  RangeRequestFunc newRangeRequest_;
  int64_t cursor_;
  const int64_t objectLength_;
  int64_t rangeEnd_;               // where the current stream's range ends
  std::unique_ptr<ReadCloser> r_;  // null once closed, or after a failed reopen
};

// A reader starting at offset (negative: from the end) of an object of length bytes.
Result<std::unique_ptr<RangeRequestReadSeekCloser>> NewRangeRequestReadSeekCloser(
    RangeRequestFunc newRangeRequest, int64_t offset, int64_t length);

}  // namespace tarnwick::storage
