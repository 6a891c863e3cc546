/*
 * Reads a file at the position held in pos_: read takes bytes there and advances it, seek only
 * reassigns it, and the descriptor's own offset plays no part.
 */
#include "summary/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.h"

namespace tarnwick::summary {

Result<std::unique_ptr<FileStream>> FileStream::open(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(osError("open", path, errno));
  return std::unique_ptr<FileStream>(new FileStream(std::move(fd), path));
}

// May return fewer than n bytes, and returns 0 at or past the end. An interrupted call is
// repeated.
Result<size_t> FileStream::read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::pread(fd_.get(), buf, n, pos_);
    if (k >= 0) {
      pos_ += k;
      return static_cast<size_t>(k);
    }
    if (errno != EINTR) return Fail(osError("read", path_, errno));
  }
}

Result<int64_t> FileStream::seek(int64_t offset, Whence whence) {
  int64_t base = pos_;
  if (whence == Whence::kStart) base = 0;
  if (whence == Whence::kEnd) {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return Fail(osError("seek", path_, errno));
    base = st.st_size;
  }
  // From base 10, an offset of -10 lands on 0 and -11 fails, leaving pos_ as it was.
  if (offset < 0 && base < -offset) return Fail(Error::of(kSeekNegative));
  pos_ = base + offset;
  return pos_;
}

Status FileStream::close() {
  if (!fd_.valid()) return OkStatus();
  return fd_.close(path_);
}

}  // namespace tarnwick::summary
