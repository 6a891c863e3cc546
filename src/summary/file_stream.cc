#include "summary/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    ssize_t k = ::pread(fd_, buf, n, pos_);
    if (k >= 0) {
      pos_ += k;
      return static_cast<size_t>(k);
    }
    if (errno != EINTR) return Fail(errnoError("read"));
  }
}

Result<int64_t> FileStream::seek(int64_t offset, Whence whence) {
  int64_t base = pos_;
  if (whence == Whence::kStart) base = 0;
  if (whence == Whence::kEnd) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(errnoError("seek"));
    base = st.st_size;
  }
  if (offset < 0 && base < -offset) return Fail(Error::of(kSeekNegative));
  pos_ = base + offset;
  return pos_;
}

Status FileStream::close() {
  if (fd_ < 0) return OkStatus();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Fail(errnoError("close"));
  return OkStatus();
}

}  // namespace tarnwick::summary
