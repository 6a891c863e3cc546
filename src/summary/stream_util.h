// Stream helpers shared by the recording readers: little-endian decoding, reads that
// report how many bytes arrived, a buffered reader, a length-limited reader and a reader
// that only allocates as fast as data actually arrives (so a corrupt length field in a
// small file cannot make a reader reserve gigabytes). Each object is used by one thread.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/io.h"

namespace tarnwick::summary {

static_assert(std::endian::native == std::endian::little, "the loaders read little-endian bytes");

// The text of the short-buffer condition: a field does not fit in what is left.
inline constexpr ErrorKind kShortBuffer{"short buffer"};

inline uint16_t loadU16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t loadU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t loadU64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Where a seekable stream is and where it ends.
struct Extent {
  uint64_t position = 0;
  uint64_t end = 0;
};

// The extent of stream, which seeker moves, leaving its position where it was. A stream
// that knows the bytes it has left (a file, a stored object) tells them without moving:
// the ranged readers of the cloud stores refuse a seek to the very end of the object. Any
// other stream is sought to its end and back.
Result<Extent> extentOf(Reader& stream, Seeker& seeker);

// Reads until n bytes arrived or the stream ended; returns the number of bytes read.
Result<size_t> readUpTo(Reader& r, char* buf, size_t n);

// Appends up to n bytes of r to out, growing out only as data arrives; returns the number
// of bytes appended (fewer than n when the stream ended).
Result<uint64_t> readGrowing(Reader& r, uint64_t n, std::string& out);

// Reads and drops up to n bytes; returns the number dropped.
Result<uint64_t> discard(Reader& r, uint64_t n);

// The end-of-stream error for a read that wanted more and got `got` bytes: "EOF" when
// nothing arrived, "unexpected EOF" otherwise.
Error eofError(uint64_t got);

// Reads through a fixed buffer of kSize bytes; reads at least as large as the buffer go
// straight to the source while the buffer is empty.
class BufferedReader final : public Reader {
 public:
  static constexpr size_t kSize = 4096;
  explicit BufferedReader(Reader& source) : source_(source) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  Reader& source_;
  std::array<char, kSize> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Passes on at most `limit` bytes of a source, then reports the end of the stream.
class LimitedReader final : public Reader {
 public:
  LimitedReader() = default;
  void reset(Reader* source, uint64_t limit) {
    source_ = source;
    remaining_ = limit;
  }
  uint64_t remaining() const { return remaining_; }
  Result<size_t> read(char* buf, size_t n) override;

 private:
  Reader* source_ = nullptr;
  uint64_t remaining_ = 0;
};

// A bounds-checked cursor over a record's bytes for the record decoders. Every read that
// does not fit in what is left fails with kShortBuffer.
class ByteCursor {
 public:
  explicit ByteCursor(std::string_view data) : data_(data) {}
  size_t offset() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  Result<uint16_t> u16();
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  // A u32 length followed by that many bytes.
  Result<std::string> prefixedString();
  Result<std::string_view> bytes(size_t n);

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace tarnwick::summary
