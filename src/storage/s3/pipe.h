// A synchronous in-memory pipe: write() returns once the reading side has taken every
// byte, and closing either side with an error makes the other side's calls fail with it.
// It holds no buffer of its own. One writer task and one reader task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "util/io.h"
#include "util/result.h"

namespace tarnwick::storage::s3 {

class Pipe {
 public:
  // Writer side.
  Status write(const char* buf, size_t n);
  // Ends the stream: normally (reads then return 0) or with err.
  void closeWrite(std::optional<Error> err = std::nullopt);

  // Reader side.
  Result<size_t> read(char* buf, size_t n);
  // Stops reading: later and waiting writes fail with err (or "io: read/write on closed
  // pipe").
  void closeRead(std::optional<Error> err = std::nullopt);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;  // guarded by mu_: the bytes a waiting write offers
  size_t left_ = 0;             // guarded by mu_
  bool writeClosed_ = false;    // guarded by mu_
  std::optional<Error> writeErr_;
  bool readClosed_ = false;  // guarded by mu_
  std::optional<Error> readErr_;
};

// The reading end as a Reader.
class PipeReader final : public Reader {
 public:
  explicit PipeReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Result<size_t> read(char* buf, size_t n) override { return p_->read(buf, n); }

 private:
  std::shared_ptr<Pipe> p_;
};

}  // namespace tarnwick::storage::s3
