#include "database/backed_shm_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>

namespace tarnwick::database::sql {
namespace {

constexpr char kVfsName[] = "tarnwick-backed-shm";

// A file of the engine: ours in front, the operating system's file right behind it.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* path;  // the database's name for a main database file, else null
};

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs shimVfs;

sqlite3_file* real(sqlite3_file* f) {
  return reinterpret_cast<ShimFile*>(f)->real;
}
const sqlite3_io_methods* realMethods(sqlite3_file* f) {
  return real(f)->pMethods;
}

int shimClose(sqlite3_file* f) {
  return realMethods(f)->xClose(real(f));
}
int shimRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return realMethods(f)->xRead(real(f), buf, n, off);
}
int shimWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  return realMethods(f)->xWrite(real(f), buf, n, off);
}
int shimTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return realMethods(f)->xTruncate(real(f), size);
}
int shimSync(sqlite3_file* f, int flags) {
  return realMethods(f)->xSync(real(f), flags);
}
int shimFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return realMethods(f)->xFileSize(real(f), size);
}
int shimLock(sqlite3_file* f, int level) {
  return realMethods(f)->xLock(real(f), level);
}
int shimUnlock(sqlite3_file* f, int level) {
  return realMethods(f)->xUnlock(real(f), level);
}
int shimCheckReservedLock(sqlite3_file* f, int* out) {
  return realMethods(f)->xCheckReservedLock(real(f), out);
}
int shimFileControl(sqlite3_file* f, int op, void* arg) {
  return realMethods(f)->xFileControl(real(f), op, arg);
}
int shimSectorSize(sqlite3_file* f) {
  return realMethods(f)->xSectorSize(real(f));
}
int shimDeviceCharacteristics(sqlite3_file* f) {
  return realMethods(f)->xDeviceCharacteristics(real(f));
}

// Maps the region as the operating system's layer does, then makes sure every byte of it
// has a disk block behind it. The region's bytes keep their contents. The -shm file is
// opened for this alone (once per region and connection) so that no descriptor is held.
int shimShmMap(sqlite3_file* f, int region, int regionSize, int extend, void volatile** out) {
  int rc = realMethods(f)->xShmMap(real(f), region, regionSize, extend, out);
  const char* path = reinterpret_cast<ShimFile*>(f)->path;
  if (rc != SQLITE_OK || *out == nullptr || path == nullptr) return rc;
  std::string shm = std::string(path) + "-shm";
  int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
  // A shared index we may not write (read-only) is never stored into either.
  if (fd < 0) return rc;
  int err = ::posix_fallocate(fd, static_cast<off_t>(region) * regionSize, regionSize);
  ::close(fd);
  if (err == ENOSPC || err == EDQUOT || err == EIO) {
    *out = nullptr;
    return SQLITE_IOERR_SHMSIZE;
  }
  return rc;
}
int shimShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return realMethods(f)->xShmLock(real(f), offset, n, flags);
}
void shimShmBarrier(sqlite3_file* f) {
  realMethods(f)->xShmBarrier(real(f));
}
int shimShmUnmap(sqlite3_file* f, int deleteFlag) {
  return realMethods(f)->xShmUnmap(real(f), deleteFlag);
}
int shimFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return realMethods(f)->xFetch(real(f), off, n, out);
}
int shimUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return realMethods(f)->xUnfetch(real(f), off, p);
}

// For the operating system's files that offer shared memory and memory-mapped reads.
const sqlite3_io_methods kWithShm = {
    3,
    shimClose,
    shimRead,
    shimWrite,
    shimTruncate,
    shimSync,
    shimFileSize,
    shimLock,
    shimUnlock,
    shimCheckReservedLock,
    shimFileControl,
    shimSectorSize,
    shimDeviceCharacteristics,
    shimShmMap,
    shimShmLock,
    shimShmBarrier,
    shimShmUnmap,
    shimFetch,
    shimUnfetch,
};
// For any other file: the engine then never asks for shared memory.
const sqlite3_io_methods kPlain = {
    1,
    shimClose,
    shimRead,
    shimWrite,
    shimTruncate,
    shimSync,
    shimFileSize,
    shimLock,
    shimUnlock,
    shimCheckReservedLock,
    shimFileControl,
    shimSectorSize,
    shimDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* s = reinterpret_cast<ShimFile*>(file);
  s->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(ShimFile));
  s->path = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? name : nullptr;
  s->base.pMethods = nullptr;
  int rc = realVfs->xOpen(realVfs, name, s->real, flags, outFlags);
  const sqlite3_io_methods* m = s->real->pMethods;
  if (m == nullptr) return rc;  // nothing to close
  bool shm = m->iVersion >= 3 && m->xShmMap != nullptr;
  s->base.pMethods = shm ? &kWithShm : &kPlain;
  return rc;
}

void registerVfs() {
  realVfs = sqlite3_vfs_find(nullptr);
  shimVfs = *realVfs;
  shimVfs.zName = kVfsName;
  shimVfs.pNext = nullptr;
  int realSize = realVfs->szOsFile;
  shimVfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + realSize;
  shimVfs.xOpen = shimOpen;
  sqlite3_vfs_register(&shimVfs, /*makeDflt=*/0);
}

}  // namespace

const char* backedShmVfsName() {
  static std::once_flag once;
  std::call_once(once, registerVfs);
  return kVfsName;
}

}  // namespace tarnwick::database::sql
