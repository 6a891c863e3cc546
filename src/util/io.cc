/*
 * Moves bytes between the stream interfaces and serves an in-memory string as such a stream, with
 * pos_ as the cursor that read and seek share.
 */
#include "util/io.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarnwick {

Status readFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    TW_ASSIGN_OR_RETURN(auto res, r.read(buf + got, n - got));
    // An end after some bytes means a truncated stream, so it gets a different kind from a clean
    // end.
    if (res == 0) return Fail(Error::of(got == 0 ? kEOF : kUnexpectedEOF));
    got += res;
  }
  return OkStatus();
}

Result<int64_t> copyStream(Writer& w, Reader& r, size_t bufSize) {
  std::vector<char> buf(bufSize);
  int64_t total = 0;
  for (;;) {
    TW_ASSIGN_OR_RETURN(auto res, r.read(buf.data(), buf.size()));
    if (res == 0) return total;
    TW_RETURN_IF_ERROR(w.write(buf.data(), res));
    total += static_cast<int64_t>(res);
  }
}

Result<size_t> BufReadSeekCloser::read(char* buf, size_t n) {
  // seek may leave pos_ beyond the end; without this check the subtraction below would wrap.
  if (pos_ >= static_cast<int64_t>(data_.size())) return size_t{0};
  size_t k = std::min(n, data_.size() - static_cast<size_t>(pos_));
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += static_cast<int64_t>(k);
  return k;
}

Result<int64_t> BufReadSeekCloser::seek(int64_t offset, Whence whence) {
  int64_t base = whence == Whence::kStart     ? 0
                 : whence == Whence::kCurrent ? pos_
                                              : static_cast<int64_t>(data_.size());
  int64_t next = base + offset;
  // A refused seek leaves pos_ where it was.
  if (next < 0) return Fail(Error::of(kSeekNegative));
  pos_ = next;
  return pos_;
}

}  // namespace tarnwick
