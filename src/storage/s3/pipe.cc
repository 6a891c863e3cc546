/*
 * Passes bytes by lending the writer's own buffer to the reader under one mutex. write() publishes
 * a pointer and a count, read() copies from them and moves them on, and the two sides wake each
 * other through one condition variable.
 */
#include "storage/s3/pipe.h"

#include <cstring>

namespace tarnwick::storage::s3 {

namespace {
Error closedPipe() {
  return Error("io: read/write on closed pipe");
}
}  // namespace

Status Pipe::write(const char* buf, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  if (writeClosed_) return Fail(closedPipe());
  // Wait for an earlier write of another caller to drain (one writer expected).
  cv_.wait(lock, [this] { return left_ == 0 || readClosed_; });
  if (readClosed_) return Fail(readErr_.value_or(closedPipe()));
  data_ = buf;
  left_ = n;
  cv_.notify_all();
  cv_.wait(lock, [this] { return left_ == 0 || readClosed_; });
  // If the reader took the last byte and then closed, the write still succeeded, so the count
  // decides and not readClosed_.
  bool taken = left_ == 0;
  data_ = nullptr;
  left_ = 0;
  if (!taken) return Fail(readErr_.value_or(closedPipe()));
  return OkStatus();
}

void Pipe::closeWrite(std::optional<Error> err) {
  std::lock_guard<std::mutex> lock(mu_);
  writeClosed_ = true;
  writeErr_ = std::move(err);
  cv_.notify_all();
}

Result<size_t> Pipe::read(char* buf, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  if (readClosed_) return Fail(closedPipe());
  cv_.wait(lock, [this] { return left_ > 0 || writeClosed_; });
  if (left_ == 0) {
    if (writeErr_) return Fail(*writeErr_);
    return size_t{0};
  }
  // A 10-byte write read 4 bytes at a time gives 4, 4 and 2; only the last read wakes the writer.
  size_t len = std::min(n, left_);
  std::memcpy(buf, data_, len);
  data_ += len;
  left_ -= len;
  if (left_ == 0) cv_.notify_all();
  return len;
}

void Pipe::closeRead(std::optional<Error> err) {
  std::lock_guard<std::mutex> lock(mu_);
  readClosed_ = true;
  readErr_ = std::move(err);
  cv_.notify_all();
}

}  // namespace tarnwick::storage::s3
