#include "storage/local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "storage/object_store.h"
#include "util/format.h"
#include "util/os_error.h"

namespace tarnwick::storage {

namespace {

constexpr size_t kCopyBufferSize = 128 << 10;
// Write-back of a file being written is started every this many bytes, so that a large
// object never piles up as dirty memory and the final sync has little left to do.
constexpr int64_t kWritebackChunk = int64_t{64} << 20;
// How often a write that must leave room for others looks at the free space.
constexpr int64_t kSpaceCheckStep = int64_t{4} << 20;
// Keeps temporary names within NAME_MAX whatever the final name's length.
constexpr size_t kMaxTempBaseLength = 160;
// As many links as the kernel follows in one resolution.
constexpr int kMaxSymlinkHops = 40;
// openat2 asks for a retry when a rename elsewhere raced a ".." step; it gets this many.
constexpr int kMaxResolveRetries = 64;

// Cleared when the kernel lacks openat2 (or a test asks for the walk).
std::atomic<bool> openat2Usable{true};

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

// Pushes the elements of path onto todo so that the first element is popped first.
void pushElements(std::vector<std::string>& todo, std::string_view path) {
  std::vector<std::string> elements;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = std::min(path.find('/', i), path.size());
    if (j > i) elements.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  todo.insert(todo.end(), elements.rbegin(), elements.rend());
}

std::string_view relOrDot(const std::string& rel) {
  return rel.empty() ? std::string_view(".") : std::string_view(rel);
}

// openat2 beneath dir; the result or -errno.
int openat2Beneath(int dir, const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if ((errno == EAGAIN || errno == EINTR) && attempt < kMaxResolveRetries) continue;
    return -errno;
  }
}

// The contents of the symbolic link open (O_PATH | O_NOFOLLOW) as fd.
Result<std::string> linkTarget(int fd, std::string_view shown) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
  if (n < 0) return Fail(osError("readlink", shown, errno));
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace

Error outsideRootError(std::string_view shown) {
  return Error(sprintf("%q leads outside the storage root", shown), kOutsideRoot);
}

std::string BeneathPath::name() const {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

BeneathPath BeneathPath::parent() const {
  auto dirOf = [](const std::string& s) {
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? std::string() : s.substr(0, slash);
  };
  std::string fullDir = dirOf(full);
  return BeneathPath{dirOf(rel), fullDir.empty() ? "/" : fullDir, shown};
}

BeneathPath BeneathPath::withSuffix(std::string_view suffix) const {
  std::string s(suffix);
  return BeneathPath{rel + s, full + s, shown + s};
}

void RootDir::useOpenat2(bool use) {
  openat2Usable.store(use);
}

Result<RootDir> RootDir::open(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(osError("open", path, errno));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return Fail(osError("realpath", path, errno));
  return RootDir(std::move(fd), resolved);
}

Result<FileDescriptor> RootDir::openBeneath(const BeneathPath& p, int flags,
                                            std::string_view op) const {
  if (!openat2Usable.load(std::memory_order_relaxed)) return walk(p, flags, op);
  int fd = openat2Beneath(fd_.get(), relOrDot(p.rel).data(), flags);
  if (fd >= 0) return FileDescriptor(fd);
  if (fd == -ENOSYS) {
    openat2Usable.store(false);
    return walk(p, flags, op);
  }
  // The kernel refuses every absolute link; the walk follows those that point back
  // below the root and gives the final answer for the others.
  if (fd == -EXDEV) return walk(p, flags, op);
  return Fail(osError(op, p.full, -fd));
}

// Resolves p one element at a time from the root's handle: each element is opened with
// O_NOFOLLOW relative to the directory handle before it, a link is read through its own
// handle and its target's elements take its place, and ".." steps back to the handle
// before, never above the root. Nothing is ever looked up by its full path again.
Result<FileDescriptor> RootDir::walk(const BeneathPath& p, int flags, std::string_view op) const {
  Walk w;
  auto fail = [&](int err) { return Fail(osError(op, p.full, err)); };
  const bool handleOnly = (flags & O_PATH) != 0;
  pushElements(w.todo, p.rel);
  while (!w.todo.empty()) {
    std::string element = std::move(w.todo.back());
    w.todo.pop_back();
    if (element == ".") continue;
    if (element == "..") {
      if (w.dirs.empty()) return Fail(outsideRootError(p.shown));
      w.dirs.pop_back();
      continue;
    }
    const bool last = w.todo.empty();
    int directError = 0;
    if (last && !handleOnly) {
      // The usual end: the final element opened as asked, unfollowed.
      FileDescriptor fd(::openat(w.current(fd_), element.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid()) return fd;
      if (errno != ELOOP && errno != ENOTDIR) return fail(errno);
      directError = errno;
    }
    FileDescriptor fd(::openat(w.current(fd_), element.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode) && !(last && (flags & O_NOFOLLOW) != 0)) {
      TW_RETURN_IF_ERROR(followLink(fd.get(), p, w));
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
      w.dirs.push_back(std::move(fd));
      continue;
    }
    // A final link not to be followed, a directory asked for that is none, or an element
    // that was a link a moment ago.
    if (!handleOnly) return fail(directError);
    if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    return fd;
  }
  // The path ended on the root, on ".." or on a link to a directory above.
  FileDescriptor fd(::openat(w.current(fd_), ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC));
  if (!fd.valid()) return fail(errno);
  return fd;
}

Status RootDir::followLink(int link, const BeneathPath& p, Walk& w) const {
  if (++w.hops > kMaxSymlinkHops) return Fail(osError("open", p.full, ELOOP));
  TW_ASSIGN_OR_RETURN(std::string target, linkTarget(link, p.full));
  if (!target.empty() && target[0] == '/') {
    std::optional<std::string> below = belowRoot(target);
    if (!below) return Fail(outsideRootError(p.shown));
    w.dirs.clear();
    target = std::move(*below);
  }
  pushElements(w.todo, target);
  return OkStatus();
}

std::optional<std::string> RootDir::belowRoot(const std::string& target) const {
  if (real_ == "/") return target.substr(1);
  if (target.compare(0, real_.size(), real_) != 0) return std::nullopt;
  if (target.size() == real_.size()) return std::string();
  if (target[real_.size()] != '/') return std::nullopt;
  return target.substr(real_.size() + 1);
}

Result<FileDescriptor> RootDir::makeDir(const BeneathPath& p) const {
  // A directory that another task creates or removes meanwhile costs a round more.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto dir = openBeneath(p, O_RDONLY | O_DIRECTORY);
    if (dir.ok() || p.rel.empty() || !wrapsErrno(dir.error(), ENOENT)) return dir;
    TW_ASSIGN_OR_RETURN(FileDescriptor parent, makeDir(p.parent()));
    if (::mkdirat(parent.get(), p.name().c_str(), 0777) != 0 && errno != EEXIST) {
      return Fail(osError("mkdir", p.full, errno));
    }
  }
  return openBeneath(p, O_RDONLY | O_DIRECTORY);
}

Result<FileDescriptor> openForReading(const RootDir& root, const BeneathPath& p) {
  auto opened = root.openBeneath(p, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened.ok()) {
    // A socket cannot be opened at all.
    if (wrapsErrno(opened.error(), ENXIO)) {
      return Fail(Error(sprintf("%s is not a regular file", p.full), kNotRegularFile));
    }
    return Fail(opened.error());
  }
  FileDescriptor fd = std::move(opened).value();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(osError("stat", p.full, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(sprintf("%s is not a regular file", p.full), kNotRegularFile));
  }
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return Fail(osError("open", p.full, errno));
  }
  return fd;
}

Stats fileStats(const struct ::stat& st) {
  auto timeOf = [](const struct timespec& ts) {
    return UTCTimeFromUnixNanos(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
  };
  return Stats{static_cast<int64_t>(st.st_size), timeOf(st.st_ctim),
               FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                            timeOf(st.st_mtim)}};
}

Result<Stats> LocalFileReader::stat() const {
  struct ::stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Fail(osError("stat", path_, errno));
  return fileStats(st);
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

std::optional<int64_t> LocalFileReader::remainingBytes() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
  off_t pos = ::lseek(fd_.get(), 0, SEEK_CUR);
  if (pos < 0) return std::nullopt;
  return std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - static_cast<int64_t>(pos));
}

Status LocalFileReader::close() {
  return fd_.close(path_);
}

Result<std::unique_ptr<AtomicFile>> AtomicFile::create(int dir, const std::string& finalName,
                                                       const std::string& finalPath, int mode) {
  if (finalName.empty()) return Fail(osError("open", finalPath, EISDIR));
  FileDescriptor ownDir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!ownDir.valid()) return Fail(osError("open", finalPath, errno));
  std::string base = finalName;
  if (base.size() > kMaxTempBaseLength) base.resize(kMaxTempBaseLength);
  for (int attempt = 0;; ++attempt) {
    std::string temp = "." + base + "." + randomLetters(10) + std::string(kPartialSuffix);
    FileDescriptor fd(
        ::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
      if (errno != EEXIST || attempt >= 8) return Fail(osError("open", finalPath, errno));
      continue;
    }
    // A sweep may have taken the fresh file for abandoned between its creation and the
    // lock (it then holds the lock for a moment, or has removed the file): try another.
    // A file system without locks has no sweeps either (a sweep never removes a file it
    // cannot lock), so the write goes on unlocked there.
    struct stat st {};
    int locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (locked != EWOULDBLOCK && ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) {
      FileDescriptor lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
      if (!lock.valid()) {
        ::unlinkat(dir, temp.c_str(), 0);
        return Fail(osError("open", finalPath, errno));
      }
      return std::unique_ptr<AtomicFile>(new AtomicFile(
          std::move(ownDir), std::move(fd), std::move(lock), temp, finalName, finalPath));
    }
    if (attempt >= 8) return Fail(osError("lock", finalPath, errno != 0 ? errno : EAGAIN));
  }
}

AtomicFile::~AtomicFile() {
  abandon();
}

void AtomicFile::abandon() {
  if (done_) return;
  done_ = true;
  fd_ = FileDescriptor();
  ::unlinkat(dir_.get(), tempName_.c_str(), 0);
  lock_ = FileDescriptor();
}

// The failure of a write that found no room: ENOSPC and EDQUOT are a lack of space.
Error writeError(const std::string& path, int err) {
  Error e = osError("write", path, err);
  return err == ENOSPC || err == EDQUOT ? e.withKind(kInsufficientSpace) : e;
}

Status AtomicFile::advance(int64_t bytes) {
  written_ += bytes;
  if (written_ - writebackFrom_ >= kWritebackChunk) {
    // Only a hint to the kernel: a failure shows up again at the final sync.
    ::sync_file_range(fd_.get(), writebackFrom_, written_ - writebackFrom_, SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = written_;
  }
  if (keepFree_ <= 0 || written_ - spaceCheckedAt_ < kSpaceCheckStep) return OkStatus();
  spaceCheckedAt_ = written_;
  struct statvfs vfs {};
  if (::fstatvfs(fd_.get(), &vfs) != 0) return OkStatus();
  const int64_t free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  if (free >= keepFree_) return OkStatus();
  return Fail(Error(sprintf("%s: only %d bytes are left free after %d bytes written, fewer than "
                            "the %d that stay free for other writers",
                            finalPath_, free, written_, keepFree_),
                    kInsufficientSpace));
}

Status AtomicFile::write(const char* buf, size_t n) {
  given_.update(std::string_view(buf, n));
  while (n > 0) {
    ssize_t put = ::write(fd_.get(), buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Fail(writeError(finalPath_, errno));
    }
    buf += put;
    n -= static_cast<size_t>(put);
    TW_RETURN_IF_ERROR(advance(put));
  }
  return OkStatus();
}

Result<int64_t> AtomicFile::copyFrom(const Context& ctx, Reader& r, RateLimiter* limit) {
  int source = r.kernelCopySource();
  if (source < 0) return copyBuffered(ctx, r, limit);
  if (std::optional<Result<int64_t>> sparse = copySparse(ctx, r, source, limit)) return *sparse;
  int64_t total = 0;
  for (;;) {
    size_t chunk = static_cast<size_t>(kWritebackChunk);
    if (limit != nullptr) {
      TW_ASSIGN_OR_RETURN(chunk, limit->acquire(ctx, chunk));
    } else if (auto err = ctx.err()) {
      return Fail(*err);
    }
    ssize_t got = ::copy_file_range(source, nullptr, fd_.get(), nullptr, chunk, 0);
    if (got > 0) {
      total += got;
      r.kernelCopied(got);
      TW_RETURN_IF_ERROR(advance(got));
      if (SendObserver* observer = ctx.sendObserver()) observer->sent(got);
      continue;
    }
    if (got == 0) {
      // The kernel found the end; the stream itself confirms it (a reader that checks its
      // source at the end does so there), and anything it still has is copied by hand.
      char next = 0;
      TW_ASSIGN_OR_RETURN(size_t more, r.read(&next, 1));
      if (more == 0) return total;
      TW_RETURN_IF_ERROR(write(&next, 1));
      if (SendObserver* observer = ctx.sendObserver()) observer->sent(1);
      TW_ASSIGN_OR_RETURN(int64_t rest, copyBuffered(ctx, r, limit));
      return total + 1 + rest;
    }
    if (errno == EINTR) continue;
    // Not offered between these files: nothing was copied yet by this call, go on by hand.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
      TW_ASSIGN_OR_RETURN(int64_t rest, copyBuffered(ctx, r, limit));
      return total + rest;
    }
    if (errno == EBADF || errno == EISDIR) return copyBuffered(ctx, r, limit);
    return Fail(writeError(finalPath_, errno));
  }
}

std::optional<Result<int64_t>> AtomicFile::copySparse(const Context& ctx, Reader& r, int source,
                                                      RateLimiter* limit) {
  struct stat st {};
  off_t start = ::lseek(source, 0, SEEK_CUR);
  if (start < 0 || ::fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A file without holes is copied the plain way.
  if (st.st_blocks * 512 >= st.st_size) return std::nullopt;
  const off_t end = st.st_size;
  off_t data = ::lseek(source, start, SEEK_DATA);
  if (data < 0 && errno != ENXIO) return std::nullopt;  // holes cannot be told apart here
  int64_t total = 0;
  auto copied = [&](int64_t n) -> Status {
    total += n;
    r.kernelCopied(n);
    if (SendObserver* observer = ctx.sendObserver()) observer->sent(n);
    return advance(n);
  };
  while (data >= 0 && data < end) {
    off_t hole = ::lseek(source, data, SEEK_HOLE);
    if (hole < 0) return Result<int64_t>(Fail(osError("seek", finalPath_, errno)));
    // The hole before this piece of data moves nothing but counts as copied.
    off_t in = data;
    off_t out = data - start;
    while (in < hole) {
      size_t chunk = static_cast<size_t>(std::min<int64_t>(kWritebackChunk, hole - in));
      if (limit != nullptr) {
        auto granted = limit->acquire(ctx, chunk);
        if (!granted.ok()) return Result<int64_t>(Fail(granted.error()));
        chunk = *granted;
      } else if (auto err = ctx.err()) {
        return Result<int64_t>(Fail(*err));
      }
      ssize_t got = ::copy_file_range(source, &in, fd_.get(), &out, chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Result<int64_t>(Fail(writeError(finalPath_, errno)));
      if (got == 0) break;  // the file shrank meanwhile
      if (Status st2 = copied(got); !st2.ok()) return Result<int64_t>(Fail(st2.error()));
    }
    data = ::lseek(source, hole, SEEK_DATA);
    if (data < 0 && errno != ENXIO)
      return Result<int64_t>(Fail(osError("seek", finalPath_, errno)));
  }
  // The holes are the file's size less its data; the last one is made by the length.
  if (::ftruncate(fd_.get(), end - start) != 0) {
    return Result<int64_t>(Fail(writeError(finalPath_, errno)));
  }
  if (::lseek(source, end, SEEK_SET) < 0)
    return Result<int64_t>(Fail(osError("seek", finalPath_, errno)));
  r.kernelCopied(end - start - total);
  return Result<int64_t>(end - start);
}

Result<int64_t> AtomicFile::copyBuffered(const Context& ctx, Reader& r, RateLimiter* limit) {
  std::vector<char> buf(kCopyBufferSize);
  int64_t total = 0;
  for (;;) {
    size_t want = buf.size();
    if (limit != nullptr) {
      TW_ASSIGN_OR_RETURN(want, limit->acquire(ctx, want));
    }
    TW_ASSIGN_OR_RETURN(size_t got, r.read(buf.data(), want));
    if (got == 0) return total;
    TW_RETURN_IF_ERROR(write(buf.data(), got));
    total += static_cast<int64_t>(got);
    if (SendObserver* observer = ctx.sendObserver()) observer->sent(static_cast<int64_t>(got));
  }
}

Result<uint32_t> fileChecksum(int fd, int64_t offset, int64_t length, const std::string& shown) {
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(length, kCopyBufferSize)));
  Crc32c crc;
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(osError("read", shown, errno));
    if (got == 0) return Fail(errorf("%s ended %d bytes early", shown, length));
    crc.update(std::string_view(buf.data(), static_cast<size_t>(got)));
    offset += got;
    length -= got;
  }
  return crc.value();
}

Status AtomicFile::verify(uint32_t expected, int64_t length, const std::string& sourceShown) {
  if (done_) return Fail(osError("close", finalPath_, EBADF));
  if (::fsync(fd_.get()) != 0) return Fail(osError("sync", finalPath_, errno));
  TW_ASSIGN_OR_RETURN(uint32_t copy, fileChecksum(fd_.get(), 0, length, finalPath_));
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Fail(osError("stat", finalPath_, errno));
  if (copy == expected && st.st_size == length) return OkStatus();
  return Fail(Error(sprintf("the copy of %s at %s differs from its source: %d bytes with CRC32C "
                            "%s, the source's %d bytes have %s",
                            sourceShown, finalPath_, static_cast<int64_t>(st.st_size),
                            crc32cBase64(copy), length, crc32cBase64(expected)),
                    kChecksumMismatch));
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
  if (::renameat(dir_.get(), tempName_.c_str(), dir_.get(), finalName_.c_str()) != 0) {
    Status st = Fail(osError("rename", finalPath_, errno));
    abandon();
    return st;
  }
  done_ = true;
  lock_ = FileDescriptor();
  if (::fsync(dir_.get()) != 0) return Fail(osError("sync", finalPath_, errno));
  return OkStatus();
}

bool isPartialName(std::string_view name) {
  return name.size() > 1 && name.front() == '.' &&
         (name.ends_with(kPartialSuffix) || name.ends_with(kLegacyPartialSuffix));
}

namespace {

// Removes the partial file `name` of dir when no running write holds it; its bytes on disk,
// or nullopt when it stays (held, gone meanwhile, or no regular file).
std::optional<int64_t> removeIfAbandoned(int dir, const std::string& name) {
  FileDescriptor fd(
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  // Still the file that was locked under that name (not one renamed there meanwhile).
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
      now.st_dev != st.st_dev || ::unlinkat(dir, name.c_str(), 0) != 0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(st.st_blocks) * 512;
}

void sweepDir(int dir, const std::string& dirPath, RemovedWrites& out, std::vector<Error>& failures,
              int depth) {
  FileDescriptor own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) {
    failures.push_back(osError("open", dirPath, errno));
    return;
  }
  DirStream stream = DirStream::adopt(own);
  if (!stream.valid()) {
    failures.push_back(osError("open", dirPath, errno));
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (const dirent* e = ::readdir(stream.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.emplace_back(std::string(name), e->d_type);
  }
  int dfd = ::dirfd(stream.get());
  for (auto& [name, type] : entries) {
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      // Deep trees end somewhere; what lies deeper waits for a later sweep.
      if (depth >= 64) continue;
      FileDescriptor sub(
          ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) {
        failures.push_back(osError("open", dirPath + "/" + name, errno));
        continue;
      }
      sweepDir(sub.get(), dirPath + "/" + name, out, failures, depth + 1);
      continue;
    }
    if (type != DT_REG || !isPartialName(name)) continue;
    if (std::optional<int64_t> bytes = removeIfAbandoned(dfd, name)) {
      ++out.files;
      out.bytes += *bytes;
    }
  }
}

}  // namespace

RemovedWrites sweepAbandonedPartials(int dir, const std::string& dirPath,
                                     std::vector<Error>& failures) {
  RemovedWrites out;
  sweepDir(dir, dirPath, out, failures, 0);
  return out;
}

int64_t spaceReserve(int64_t total) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  return std::clamp<int64_t>(total / 20, kMiB, 1024 * kMiB);
}

Result<int64_t> checkSpace(int dir, const std::string& shown, int64_t size,
                           std::optional<int64_t> allocated) {
  struct statvfs vfs {};
  if (::fstatvfs(dir, &vfs) != 0 || vfs.f_blocks == 0) return int64_t{0};
  const auto block = static_cast<int64_t>(vfs.f_frsize);
  const int64_t free = static_cast<int64_t>(vfs.f_bavail) * block;
  const int64_t reserve = spaceReserve(static_cast<int64_t>(vfs.f_blocks) * block);
  // A sparse source takes only its data's blocks in the copy, which is sparse too.
  const int64_t needed = allocated ? std::min(size, *allocated) : size;
  if (free - reserve >= needed) return reserve;
  return Fail(Error(sprintf("%s needs %d bytes and %d bytes stay free for other writers, but "
                            "only %d bytes are free",
                            shown, needed, reserve, free),
                    kInsufficientSpace));
}

Status writeFileAtomically(int dir, const std::string& name, const std::string& path,
                           std::string_view data, int mode) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<AtomicFile> file, AtomicFile::create(dir, name, path, mode));
  TW_RETURN_IF_ERROR(file->write(data.data(), data.size()));
  return file->commit();
}

}  // namespace tarnwick::storage
