/*
 * Transfers and closes descriptors and directory streams so that each handle keeps one owner: a
 * move empties its source, and an empty owner holds -1 or null, which its destructor skips. Two
 * free helpers work on the process's descriptor limit and on a raw descriptor.
 */
#include "util/file_descriptor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "util/os_error.h"

namespace tarnwick {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status FileDescriptor::close(std::string_view path) {
  if (fd_ < 0) return Fail(osError("close", path, EBADF));
  // Gives up the number before close(2), so that the destructor does not close it again even when
  // this call fails.
  int fd = release();
  if (::close(fd) != 0) return Fail(osError("close", path, errno));
  return OkStatus();
}

DirStream DirStream::adopt(FileDescriptor& fd) {
  DirStream stream(::fdopendir(fd.get()));
  // Ownership passes only on success, since closedir then closes the descriptor too.
  if (stream.valid()) fd.release();
  return stream;
}

DirStream& DirStream::operator=(DirStream&& o) noexcept {
  if (this != &o) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(o.dir_, nullptr);
  }
  return *this;
}

DirStream::~DirStream() {
  if (dir_ != nullptr) ::closedir(dir_);
}

size_t raiseOpenFileLimit(size_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
    rlimit raised = lim;
    // A soft limit of 1024 with a hard limit of 4096 and 65536 wanted becomes 4096.
    raised.rlim_cur =
        lim.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, lim.rlim_max);
    if (raised.rlim_cur > lim.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(lim.rlim_cur);
}

void writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tarnwick
