// Stream interfaces shared by the recording readers, the object stores and the uploads,
// plus BufReadSeekCloser (an in-memory stream). A read returns the number of bytes read;
// 0 means the end of the stream. A stream object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.h"

namespace tarnwick {

enum class Whence { kStart, kCurrent, kEnd };

inline constexpr ErrorKind kSeekNegative{"seek to a negative offset"};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 at the end of the stream.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // The bytes left before the end, when the stream knows them in advance (a file, a
  // stored object): uploads plan their parts by it. nullopt when unknown. A hint only:
  // a file that grows meanwhile yields more.
  virtual std::optional<int64_t> remainingBytes() const { return std::nullopt; }
  // A stream that reads an open file at the file's own offset may name its descriptor, so
  // that a copy can move the bytes inside the kernel (which advances that offset); the
  // copier then tells the stream how many bytes it moved. -1 when there is no such file.
  virtual int kernelCopySource() const { return -1; }
  virtual void kernelCopied(int64_t /*bytes*/) {}
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status close() = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves the read position and returns the new absolute offset.
  virtual Result<int64_t> seek(int64_t offset, Whence whence) = 0;
};

// A stream that can start again from its first byte: a request body that an HTTP client
// may have to send again (on a new connection, when the one it reused closed first).
class Rewinder {
 public:
  virtual ~Rewinder() = default;
  virtual Status rewind() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or fails.
  virtual Status write(const char* buf, size_t n) = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class ReadSeekCloser : public virtual ReadCloser, public virtual Seeker {};
class WriteCloser : public virtual Writer, public virtual Closer {};

// Reads exactly n bytes; a short stream is kUnexpectedEOF ("unexpected EOF"), or
// "EOF" (kind kEOF) when not a single byte was read.
inline constexpr ErrorKind kEOF{"EOF"};
Status readFull(Reader& r, char* buf, size_t n);

// Copies r into w until the end of r, in chunks of bufSize; returns the bytes copied.
Result<int64_t> copyStream(Writer& w, Reader& r, size_t bufSize = 64 * 1024);

// An in-memory byte buffer as a readable, seekable, closable stream; close does nothing.
class BufReadSeekCloser final : public ReadSeekCloser {
 public:
  explicit BufReadSeekCloser(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override;
  Result<int64_t> seek(int64_t offset, Whence whence) override;
  Status close() override { return OkStatus(); }
  std::optional<int64_t> remainingBytes() const override {
    return pos_ < static_cast<int64_t>(data_.size()) ? static_cast<int64_t>(data_.size()) - pos_
                                                     : 0;
  }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

}  // namespace tarnwick
