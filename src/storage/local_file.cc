#include "storage/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "storage/object_store.h"

namespace tarnwick::storage {

namespace {

constexpr size_t kCopyBufferSize = 128 << 10;
// Write-back of a file being written is started every this many bytes, so that a large
// object never piles up as dirty memory and the final sync has little left to do.
constexpr int64_t kWritebackChunk = int64_t{64} << 20;
// Keeps temporary names within NAME_MAX whatever the final name's length.
constexpr size_t kMaxTempBaseLength = 160;

std::string randomLetters(size_t n) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string out(n, 'a');
  for (char& c : out)
    c = kLetters[pick(rng)];
  return out;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status syncDir(const std::string& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(osError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(osError("sync", dir, errno));
  return fd.close(dir);
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileDescriptor::close(std::string_view path) {
  if (fd_ < 0) return Fail(osError("close", path, EBADF));
  int fd = release();
  if (::close(fd) != 0) return Fail(osError("close", path, errno));
  return OkStatus();
}

Result<FileDescriptor> openForReading(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(osError("open", path, errno));
  return fd;
}

Result<size_t> LocalFileReader::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(osError("read", path_, errno));
  }
}

Result<int64_t> LocalFileReader::seek(int64_t offset, Whence whence) {
  int how = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_.get(), offset, how);
  if (pos < 0) {
    Error err = osError("seek", path_, errno);
    if (errno == EINVAL) err = err.withKind(kSeekNegative);
    return Fail(err);
  }
  return static_cast<int64_t>(pos);
}

Status LocalFileReader::close() {
  return fd_.close(path_);
}

Result<std::unique_ptr<AtomicFile>> AtomicFile::create(const std::string& finalPath, int mode) {
  std::string dir = dirOf(finalPath);
  std::string base = finalPath.substr(finalPath.rfind('/') + 1);
  if (base.size() > kMaxTempBaseLength) base.resize(kMaxTempBaseLength);
  for (int attempt = 0;; ++attempt) {
    std::string temp = dir + "/." + base + "." + randomLetters(10) + std::string(kPartialSuffix);
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.valid()) {
      return std::unique_ptr<AtomicFile>(new AtomicFile(std::move(fd), temp, finalPath));
    }
    if (errno != EEXIST || attempt >= 8) return Fail(osError("open", finalPath, errno));
  }
}

AtomicFile::~AtomicFile() {
  abandon();
}

void AtomicFile::abandon() {
  if (done_) return;
  done_ = true;
  fd_ = FileDescriptor();
  ::unlink(tempPath_.c_str());
}

void AtomicFile::advance(int64_t bytes) {
  written_ += bytes;
  if (written_ - writebackFrom_ < kWritebackChunk) return;
  // Only a hint to the kernel: a failure shows up again at the final sync.
  ::sync_file_range(fd_.get(), writebackFrom_, written_ - writebackFrom_, SYNC_FILE_RANGE_WRITE);
  writebackFrom_ = written_;
}

Status AtomicFile::write(const char* buf, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd_.get(), buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("write", finalPath_, errno));
    }
    buf += put;
    n -= static_cast<size_t>(put);
    advance(put);
  }
  return OkStatus();
}

Result<int64_t> AtomicFile::copyFrom(Reader& r) {
  auto* file = dynamic_cast<LocalFileReader*>(&r);
  if (file == nullptr) return copyBuffered(r);
  int64_t total = 0;
  for (;;) {
    ssize_t got = ::copy_file_range(file->fd(), nullptr, fd_.get(), nullptr,
                                    static_cast<size_t>(kWritebackChunk), 0);
    if (got > 0) {
      total += got;
      advance(got);
      continue;
    }
    if (got == 0) return total;
    if (errno == EINTR) continue;
    // Not offered between these files: nothing was copied yet by this call, go on by hand.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
      TW_ASSIGN_OR_RETURN(int64_t rest, copyBuffered(r));
      return total + rest;
    }
    if (errno == EBADF || errno == EISDIR) return copyBuffered(r);
    return Fail(osError("write", finalPath_, errno));
  }
}

Result<int64_t> AtomicFile::copyBuffered(Reader& r) {
  std::vector<char> buf(kCopyBufferSize);
  int64_t total = 0;
  for (;;) {
    TW_ASSIGN_OR_RETURN(size_t got, r.read(buf.data(), buf.size()));
    if (got == 0) return total;
    TW_RETURN_IF_ERROR(write(buf.data(), got));
    total += static_cast<int64_t>(got);
  }
}

Status AtomicFile::commit() {
  if (done_) return Fail(osError("close", finalPath_, EBADF));
  if (::fsync(fd_.get()) != 0) {
    Status st = Fail(osError("sync", finalPath_, errno));
    abandon();
    return st;
  }
  if (Status st = fd_.close(finalPath_); !st.ok()) {
    abandon();
    return st;
  }
  if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
    Status st = Fail(osError("rename", finalPath_, errno));
    abandon();
    return st;
  }
  done_ = true;
  return syncDir(dirOf(finalPath_));
}

Status writeFileAtomically(const std::string& path, std::string_view data, int mode) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<AtomicFile> file, AtomicFile::create(path, mode));
  TW_RETURN_IF_ERROR(file->write(data.data(), data.size()));
  return file->commit();
}

}  // namespace tarnwick::storage
