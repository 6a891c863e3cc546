/*
 * Serves reads and seeks over a stored object by turning positions into ranged requests. The
 * factory resolves the starting offset with getNewCursor and opens a first, bounded range. After
 * that, read calls reopen when that range is used up, and seek calls it when the position changes.
 * reopen updates the stream, cursor_ and rangeEnd_ together, so that they describe the same
 * request.
 */
#include "storage/range_request_read_seek_closer.h"

#include <algorithm>

#include "storage/object_store.h"
#include "util/format.h"

namespace tarnwick::storage {

Result<int64_t> getNewCursor(int64_t cursor, int64_t length, int64_t offset, Whence whence) {
  int64_t target = 0;
  switch (whence) {
    case Whence::kStart:
      target = offset;
      break;
    case Whence::kCurrent:
      target = cursor + offset;
      break;
    case Whence::kEnd:
      target = length + offset;
      break;
    default:
      return Fail(errorf("unrecognized whence: %d", static_cast<int>(whence)));
  }
  // Tested before the bounds, so an empty object can be opened at 0 and a reader at the end can
  // seek to where it already is.
  if (target == cursor) return target;
  if (target >= length) return Fail(Error::of(kSeekPastEnd));
  if (target < 0) return Fail(seekNegativeError());
  return target;
}

std::string byteRange(int64_t position, int64_t end, int64_t length) {
  // HTTP ranges include their last byte: [0, 65536) of 100000 bytes becomes bytes=0-65535.
  if (end < length) return sprintf("bytes=%d-%d", position, end - 1);
  if (position == 0) return "";
  return sprintf("bytes=%d-", position);
}

Result<std::unique_ptr<RangeRequestReadSeekCloser>> NewRangeRequestReadSeekCloser(
    RangeRequestFunc newRangeRequest, int64_t offset, int64_t length) {
  // Resolved against a cursor of 0: for 100 bytes, offset -10 starts at 90, while offset 100
  // fails.
  TW_ASSIGN_OR_RETURN(int64_t position,
                      getNewCursor(0, length, offset, offset < 0 ? Whence::kEnd : Whence::kStart));
  const int64_t end = std::min(length, position + kFirstRangeBytes);
  TW_ASSIGN_OR_RETURN(std::unique_ptr<ReadCloser> r, newRangeRequest(position, end));
  return std::unique_ptr<RangeRequestReadSeekCloser>(new RangeRequestReadSeekCloser(
      std::move(newRangeRequest), position, length, end, std::move(r)));
}

Result<size_t> RangeRequestReadSeekCloser::read(char* buf, size_t n) {
  if (!r_) return Fail("read on a closed range reader");
  // The first stream stops at rangeEnd_, which a caller would otherwise take for the end of the
  // object. A successful reopen sets rangeEnd_ to objectLength_, so the condition cannot hold
  // again.
  if (n > 0 && cursor_ >= rangeEnd_ && rangeEnd_ < objectLength_) {
    TW_RETURN_IF_ERROR(reopen(cursor_));
  }
  TW_ASSIGN_OR_RETURN(size_t got, r_->read(buf, n));
  cursor_ += static_cast<int64_t>(got);
  return got;
}

Status RangeRequestReadSeekCloser::reopen(int64_t position) {
  // After a failed close or reopen the reader holds no stream and is of no further use.
  std::unique_ptr<ReadCloser> current = std::move(r_);
  TW_RETURN_IF_ERROR(current->close());
  TW_ASSIGN_OR_RETURN(r_, newRangeRequest_(position, objectLength_));
  cursor_ = position;
  rangeEnd_ = objectLength_;
  return OkStatus();
}

Result<int64_t> RangeRequestReadSeekCloser::seek(int64_t offset, Whence whence) {
  TW_ASSIGN_OR_RETURN(int64_t target, getNewCursor(cursor_, objectLength_, offset, whence));
  // Precedes the stream check, so asking for the current position succeeds even on a closed
  // reader.
  if (target == cursor_) return cursor_;
  if (!r_) return Fail("seek on a closed range reader");
  TW_RETURN_IF_ERROR(reopen(target));
  return cursor_;
}

Status RangeRequestReadSeekCloser::close() {
  if (!r_) return OkStatus();
  std::unique_ptr<ReadCloser> current = std::move(r_);
  return current->close();
}

}  // namespace tarnwick::storage
