// File primitives of the local disk store: RootDir, the handle of the store's root beneath
// which every path is resolved once, without ever leaving it; the readable, seekable file
// stream that Get returns; and AtomicFile, which writes a file under a temporary name in a
// directory it holds open and renames it into place only once it is complete and synced.
// RootDir is immutable after open() and safe for concurrent use; every other type here is
// used by one task at a time.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/object_store.h"
#include "util/checksum.h"
#include "util/context.h"
#include "util/error.h"
#include "util/file_descriptor.h"
#include "util/io.h"
#include "util/rate_limiter.h"
#include "util/result.h"

namespace tarnwick::storage {

// Names of files still being written begin with "." and end with this; store listings
// and the directory watch skip them.
inline constexpr std::string_view kPartialSuffix = ".localdisk-partial";
// The ending of partial files written by earlier versions, which are skipped and swept too.
inline constexpr std::string_view kLegacyPartialSuffix = "-localdisk-partial.json";

// Whether a file name (the last element of a path) is that of a partial file, in either
// spelling.
bool isPartialName(std::string_view name);

// Removes every partial file below the directory dir (path dirPath, for messages) that no
// AtomicFile of a running process holds, in any folder below it (links are never
// followed). A running write holds an exclusive lock on its file for its whole life, which
// ends with the process, so the file of a write that died is free and goes. Folders that
// cannot be read are skipped with their error in `failures`.
RemovedWrites sweepAbandonedPartials(int dir, const std::string& dirPath,
                                     std::vector<Error>& failures);

// A bucket, path or prefix that would lead outside the store's root.
inline constexpr ErrorKind kOutsideRoot{"path leads outside the storage root"};

// The refusal of a path shown as `shown` that leads outside the root.
Error outsideRootError(std::string_view shown);

// A path below a root directory. rel is relative and lexically clean, without any ".."
// element ("" names the root itself); full and shown only go into messages: full is the
// path on disk, shown the caller's own spelling (what a refusal names).
struct BeneathPath {
  std::string rel;
  std::string full;
  std::string shown;

  // The last element of rel ("" for the root itself).
  std::string name() const;
  // The directory holding the entry (the root itself for a top-level entry).
  BeneathPath parent() const;
  // The entry whose name is this one's followed by suffix, in the same directory.
  BeneathPath withSuffix(std::string_view suffix) const;
};

// The handle of a root directory. Every path is resolved once, beneath this handle:
// symbolic links are followed only while they stay below the root (an absolute link is
// followed when its target names a place below the root's real path), and a path that
// leads out fails with kOutsideRoot. Resolution uses openat2(RESOLVE_BENEATH) where the
// kernel offers it, and otherwise an O_NOFOLLOW walk, one element at a time, that reads
// each link itself; both work on descriptors only, so swapping a directory for a link
// while a path is being resolved can never make it leave the root.
class RootDir {
 public:
  static Result<RootDir> open(const std::string& path);

  // Opens p with the open(2) flags given (O_CLOEXEC is added). The final element is
  // followed like the others unless flags hold O_NOFOLLOW. op names the operation in
  // messages ("open", "stat").
  Result<FileDescriptor> openBeneath(const BeneathPath& p, int flags,
                                     std::string_view op = "open") const;
  // The directory p opened for reading, created first along with its missing parents
  // (mode 0777 less the umask) beneath the root.
  Result<FileDescriptor> makeDir(const BeneathPath& p) const;

  // Turns resolution by openat2 off or back on; tests use it to run the walk.
  static void useOpenat2(bool use);

 private:
  RootDir(FileDescriptor fd, std::string real) : fd_(std::move(fd)), real_(std::move(real)) {}
  // The state of one walk: the directories below the root opened so far (deepest last),
  // the elements still to resolve (next last) and the links followed.
  struct Walk {
    std::vector<FileDescriptor> dirs;
    std::vector<std::string> todo;
    int hops = 0;
    int current(const FileDescriptor& root) const {
      return dirs.empty() ? root.get() : dirs.back().get();
    }
  };
  Result<FileDescriptor> walk(const BeneathPath& p, int flags, std::string_view op) const;
  // Puts the target of the link open as link in place of it; an absolute target restarts
  // at the root when it names a place below it.
  Status followLink(int link, const BeneathPath& p, Walk& w) const;
  // What an absolute link's target names below the real root ("" for the root itself),
  // or nullopt when it names a place elsewhere.
  std::optional<std::string> belowRoot(const std::string& target) const;

  FileDescriptor fd_;  // O_PATH | O_DIRECTORY
  std::string real_;   // the root's real path when opened, for absolute links
};

// The Stats of a local file from its status: its size, its change time as CreationTime,
// and its FileIdentity.
Stats fileStats(const struct ::stat& st);

// Opens p for reading. Opening never blocks (a FIFO or a device is not waited on), and
// anything but a regular file is refused with kNotRegularFile.
Result<FileDescriptor> openForReading(const RootDir& root, const BeneathPath& p);

// An open file as a stream. Errors name the file's path.
class LocalFileReader final : public ReadSeekCloser {
 public:
  LocalFileReader(FileDescriptor fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<size_t> read(char* buf, size_t n) override;
  Result<int64_t> seek(int64_t offset, Whence whence) override;
  Status close() override;
  // The file's size less the read position, at the time of the call.
  std::optional<int64_t> remainingBytes() const override;

  int fd() const { return fd_.get(); }
  int kernelCopySource() const override { return fd_.get(); }
  // The open file's Stats (fileStats of its descriptor): the file read, not the path.
  Result<Stats> stat() const;

 private:
  FileDescriptor fd_;
  std::string path_;
};

// The CRC32C of the `length` bytes of the file fd from `offset` (pread: its offset stays);
// a file that ends before them fails. shown only goes into messages.
Result<uint32_t> fileChecksum(int fd, int64_t offset, int64_t length, const std::string& shown);

// A file written in directory dir (held open) under a temporary name (hidden, ending in
// the partial suffix) and renamed over its final name there by commit(). Destroying it
// uncommitted removes the temporary file, so a failed write leaves nothing behind and an
// earlier file of the final name stays as it was; a process that dies leaves it to
// sweepAbandonedPartials, as the exclusive lock it holds on the file from creation to
// rename or removal goes with the process. finalPath only goes into messages.
class AtomicFile {
 public:
  static Result<std::unique_ptr<AtomicFile>> create(int dir, const std::string& finalName,
                                                    const std::string& finalPath, int mode);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Status write(const char* buf, size_t n);
  // Copies r to its end; uses in-kernel copies when r names a file to copy from, and then
  // leaves the holes of a sparse file unwritten (the copy is sparse too). With a limit, the
  // bytes go out no faster than it allows, in pieces of at most its burst.
  Result<int64_t> copyFrom(const Context& ctx, Reader& r, RateLimiter* limit = nullptr);
  // From now on the write fails (kInsufficientSpace) once its file system has fewer than
  // `bytes` free, checked every 4 MiB written, so that other writers keep their room.
  void keepFree(int64_t bytes) { keepFree_ = bytes; }
  // The CRC32C of the bytes given to write() (the kernel's copies are not among them).
  uint32_t writtenChecksum() const { return given_.value(); }
  // How many bytes were given to write().
  int64_t writtenBytes() const { return static_cast<int64_t>(given_.length()); }
  // Syncs the data and reads the file back: it must hold `length` bytes whose CRC32C is
  // `expected` (the source's), or it fails with kChecksumMismatch and may not be committed.
  Status verify(uint32_t expected, int64_t length, const std::string& sourceShown);
  // Syncs the data, closes the file, renames it into place and syncs the directory.
  Status commit();
  // Removes the temporary file; later calls do nothing.
  void abandon();

  // The directory the file is written in.
  int dirFd() const { return dir_.get(); }

 private:
  AtomicFile(FileDescriptor dir, FileDescriptor fd, FileDescriptor lock, std::string tempName,
             std::string finalName, std::string finalPath)
      : dir_(std::move(dir)),
        fd_(std::move(fd)),
        lock_(std::move(lock)),
        tempName_(std::move(tempName)),
        finalName_(std::move(finalName)),
        finalPath_(std::move(finalPath)) {}
  Result<int64_t> copyBuffered(const Context& ctx, Reader& r, RateLimiter* limit);
  // The in-kernel copy of the data of source from its offset on, skipping its holes;
  // nullopt when the file system cannot tell where they are.
  std::optional<Result<int64_t>> copySparse(const Context& ctx, Reader& r, int source,
                                            RateLimiter* limit);
  Status advance(int64_t bytes);

  FileDescriptor dir_;
  FileDescriptor fd_;  // opened for reading too, so that verify() reads back what was written
  // The same open file as fd_, holding its lock until the file is renamed or removed
  // (fd_ is closed before the rename, so that a failing close fails the commit).
  FileDescriptor lock_;
  std::string tempName_;
  std::string finalName_;
  std::string finalPath_;
  bool done_ = false;
  Crc32c given_;
  int64_t written_ = 0;
  int64_t writebackFrom_ = 0;
  int64_t keepFree_ = 0;
  int64_t spaceCheckedAt_ = 0;  // written_ at the last look at the free space
};

// Whether a write of `size` bytes, from a file whose data takes `allocated` bytes on disk
// (nullopt: not a file), fits in the directory dir: failure kInsufficientSpace, naming
// shown, when the file system has fewer bytes free than that and its reserve for other
// writers (spaceReserve); otherwise the reserve, for AtomicFile::keepFree (0 when the
// file system cannot tell its space: the write then goes on unchecked).
Result<int64_t> checkSpace(int dir, const std::string& shown, int64_t size,
                           std::optional<int64_t> allocated);
// The room that writes of the agent leave free on a file system of `total` bytes: a
// twentieth of it, at least 1 MiB and at most 1 GiB.
int64_t spaceReserve(int64_t total);

// Writes data as name in directory dir through an AtomicFile.
Status writeFileAtomically(int dir, const std::string& name, const std::string& path,
                           std::string_view data, int mode);

}  // namespace tarnwick::storage
