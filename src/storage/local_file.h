// File primitives of the local disk store: an owned descriptor, the readable, seekable
// file stream that Get returns, and AtomicFile, which writes a file under a temporary
// name beside its final name and renames it into place only once it is complete and
// synced. Every type here is used by one task at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/io.h"
#include "util/result.h"

namespace tarnwick::storage {

// Names of files still being written end with this (and begin with "."); store listings
// skip them and the directory watch ignores them as ".json" files.
inline constexpr std::string_view kPartialSuffix = "-localdisk-partial.json";

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor, reporting the failure of close(2) for path.
  Status close(std::string_view path);

 private:
  int fd_ = -1;
};

// Opens path read-only.
Result<FileDescriptor> openForReading(const std::string& path);

// An open file as a stream. Errors name the file's path.
class LocalFileReader final : public ReadSeekCloser {
 public:
  LocalFileReader(FileDescriptor fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<size_t> read(char* buf, size_t n) override;
  Result<int64_t> seek(int64_t offset, Whence whence) override;
  Status close() override;

  int fd() const { return fd_.get(); }

 private:
  FileDescriptor fd_;
  std::string path_;
};

// A file written beside finalPath under a temporary name (hidden, ending in the partial
// suffix) and renamed over finalPath by commit(). Destroying it uncommitted removes the
// temporary file, so a failed write leaves nothing behind and an earlier file at
// finalPath stays as it was.
class AtomicFile {
 public:
  static Result<std::unique_ptr<AtomicFile>> create(const std::string& finalPath, int mode);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Status write(const char* buf, size_t n);
  // Copies r to its end; uses in-kernel copies when r is a LocalFileReader.
  Result<int64_t> copyFrom(Reader& r);
  // Syncs the data, closes the file, renames it into place and syncs the directory.
  Status commit();
  // Removes the temporary file; later calls do nothing.
  void abandon();

 private:
  AtomicFile(FileDescriptor fd, std::string tempPath, std::string finalPath)
      : fd_(std::move(fd)), tempPath_(std::move(tempPath)), finalPath_(std::move(finalPath)) {}
  Result<int64_t> copyBuffered(Reader& r);
  void advance(int64_t bytes);

  FileDescriptor fd_;
  std::string tempPath_;
  std::string finalPath_;
  bool done_ = false;
  int64_t written_ = 0;
  int64_t writebackFrom_ = 0;
};

// Writes data to path through an AtomicFile.
Status writeFileAtomically(const std::string& path, std::string_view data, int mode);

}  // namespace tarnwick::storage
