#include "summary/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/format.h"

namespace tarnwick::summary {
namespace {

Error errnoError(std::string_view what) {
  return Error(sprintf("%s: %s", what, std::strerror(errno)));
}

}  // namespace

Result<std::unique_ptr<FileStream>> FileStream::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open " + path));
  return std::unique_ptr<FileStream>(new FileStream(fd));
}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileStream::read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return Fail(errnoError("read"));
  }
}

Result<int64_t> FileStream::seek(int64_t offset, Whence whence) {
  int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_, offset, w);
  if (pos < 0) {
    if (errno == EINVAL) return Fail(Error::of(kSeekNegative));
    return Fail(errnoError("seek"));
  }
  return static_cast<int64_t>(pos);
}

Status FileStream::close() {
  if (fd_ < 0) return OkStatus();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Fail(errnoError("close"));
  return OkStatus();
}

}  // namespace tarnwick::summary
