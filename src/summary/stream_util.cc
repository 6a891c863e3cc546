/*
 * Turns Reader::read, which may deliver fewer bytes than asked and returns zero at the end, into
 * loops that report how much arrived. readGrowing fills its string through readUpTo, while the two
 * Reader classes wrap a source and track what they have taken from it. ByteCursor works on bytes
 * in memory and stays where it was when a field does not fit.
 */
#include "summary/stream_util.h"

#include <algorithm>

namespace tarnwick::summary {
namespace {

// The first allocation of readGrowing; later ones double what has arrived so far.
constexpr uint64_t kGrowStep = 64 * 1024;

}  // namespace

Result<Extent> extentOf(Reader& stream, Seeker& seeker) {
  TW_ASSIGN_OR_RETURN(int64_t here, seeker.seek(0, Whence::kCurrent));
  int64_t end = 0;
  if (std::optional<int64_t> left = stream.remainingBytes()) {
    end = here + *left;
  } else {
    TW_ASSIGN_OR_RETURN(end, seeker.seek(0, Whence::kEnd));
    TW_ASSIGN_OR_RETURN(int64_t back, seeker.seek(here, Whence::kStart));
    (void)back;
  }
  // A position beyond the end gives an empty extent: here 120 and end 100 become {120, 120}, so
  // end - position cannot wrap.
  return Extent{static_cast<uint64_t>(here), static_cast<uint64_t>(std::max(end, here))};
}

Result<size_t> readUpTo(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    TW_ASSIGN_OR_RETURN(auto res, r.read(buf + got, n - got));
    if (res == 0) break;
    got += res;
  }
  return got;
}

Result<uint64_t> readGrowing(Reader& r, uint64_t n, std::string& out) {
  const size_t start = out.size();
  uint64_t got = 0;
  while (got < n) {
    // With plenty of data the steps are 64, 64, 128 and 256 KiB, so out is never sized far beyond
    // what arrived.
    uint64_t step = std::min(n - got, std::max(kGrowStep, got));
    out.resize(start + got + step);
    auto res = readUpTo(r, out.data() + start + got, step);
    if (!res.ok()) {
      // Drops the whole failed step, since readUpTo's partial count is lost with the error;
      // earlier steps stay in out.
      out.resize(start + got);
      return Fail(res.error());
    }
    got += *res;
    if (*res < step) break;
  }
  out.resize(start + got);
  return got;
}

Result<uint64_t> discard(Reader& r, uint64_t n) {
  char buf[4096];
  uint64_t got = 0;
  while (got < n) {
    TW_ASSIGN_OR_RETURN(auto res,
                        r.read(buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, n - got))));
    if (res == 0) break;
    got += res;
  }
  return got;
}

Error eofError(uint64_t got) {
  return Error::of(got == 0 ? kEOF : kUnexpectedEOF);
}

Result<size_t> BufferedReader::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ == end_) {
    if (n >= kSize) return source_.read(buf, n);
    TW_ASSIGN_OR_RETURN(auto res, source_.read(buf_.data(), kSize));
    // Set only after the read succeeded, so a failed refill leaves the buffer empty and the next
    // call tries again.
    pos_ = 0;
    end_ = res;
    if (end_ == 0) return size_t{0};
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> LimitedReader::read(char* buf, size_t n) {
  if (remaining_ == 0 || source_ == nullptr) return size_t{0};
  TW_ASSIGN_OR_RETURN(auto res,
                      source_->read(buf, static_cast<size_t>(std::min<uint64_t>(n, remaining_))));
  // A source that ends early leaves this above zero: limit 10 with 6 bytes delivered leaves 4.
  remaining_ -= res;
  return res;
}

Result<uint16_t> ByteCursor::u16() {
  if (remaining() < 2) return Fail(Error::of(kShortBuffer));
  uint16_t v = loadU16(data_.data() + pos_);
  pos_ += 2;
  return v;
}

Result<uint32_t> ByteCursor::u32() {
  if (remaining() < 4) return Fail(Error::of(kShortBuffer));
  uint32_t v = loadU32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<uint64_t> ByteCursor::u64() {
  if (remaining() < 8) return Fail(Error::of(kShortBuffer));
  uint64_t v = loadU64(data_.data() + pos_);
  pos_ += 8;
  return v;
}

Result<std::string_view> ByteCursor::bytes(size_t n) {
  if (remaining() < n) return Fail(Error::of(kShortBuffer));
  // The view points into the cursor's data and must not outlive it.
  std::string_view v = data_.substr(pos_, n);
  pos_ += n;
  return v;
}

Result<std::string> ByteCursor::prefixedString() {
  // u32() has already moved past the length when bytes() fails, so the cursor returns here.
  size_t mark = pos_;
  TW_ASSIGN_OR_RETURN(auto len, u32());
  auto b = bytes(len);
  if (!b.ok()) {
    pos_ = mark;
    return Fail(b.error());
  }
  return std::string(*b);
}

}  // namespace tarnwick::summary
