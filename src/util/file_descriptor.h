// Owners of the operating system's handles: a file descriptor and a directory stream,
// each closed when its owner goes, so that every way out of a function closes them. An
// owner belongs to one thread at a time.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace tarnwick {

// A file descriptor (-1 when none) closed when its owner goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, ignoring the outcome.
  void reset();
  // Closes the descriptor, reporting the failure of close(2) for path.
  Status close(std::string_view path);

 private:
  int fd_ = -1;
};

// A directory stream (null when none) closed when its owner goes.
class DirStream {
 public:
  // The stream of the directory at path; an invalid one with errno set when it fails.
  static DirStream open(const char* path) { return DirStream(::opendir(path)); }
  // The stream of the directory open as fd, which it takes over when it succeeds; an
  // invalid one with errno set, fd still open, when it fails.
  static DirStream adopt(FileDescriptor& fd);

  DirStream(DirStream&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
  DirStream& operator=(DirStream&& o) noexcept;
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream();

  DIR* get() const { return dir_; }
  bool valid() const { return dir_ != nullptr; }

 private:
  explicit DirStream(DIR* dir) : dir_(dir) {}

  DIR* dir_ = nullptr;
};

// The process's limit of open descriptors (its soft limit), raised first towards wanted
// as far as the hard limit allows when it is lower; a limit it cannot raise stays as it is.
size_t raiseOpenFileLimit(size_t wanted);

// Writes all of text to fd, stopping quietly at the first failure (output to a terminal or
// a pipe that may be gone).
void writeAll(int fd, std::string_view text);

}  // namespace tarnwick
