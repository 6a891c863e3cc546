// FileStream: a local file opened read-only as a ReadSeekCloser, for the summarize tool,
// the tests and the benchmarks. It keeps its own position and reads with pread, so a seek
// costs no system call (one fstat when seeking from the end); it buffers nothing, so the
// readers' own buffering decides the read sizes. Used by one thread at a time; the
// descriptor is closed by close() or the destructor.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "util/file_descriptor.h"
#include "util/io.h"

namespace tarnwick::summary {

class FileStream final : public ReadSeekCloser {
 public:
  static Result<std::unique_ptr<FileStream>> open(const std::string& path);
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  Result<size_t> read(char* buf, size_t n) override;
  Result<int64_t> seek(int64_t offset, Whence whence) override;
  Status close() override;

 private:
  FileStream(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  FileDescriptor fd_;
  std::string path_;
  int64_t pos_ = 0;
};

}  // namespace tarnwick::summary
