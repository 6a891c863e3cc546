/*
 * Turns disk blocks set aside beside the database into free space by unlinking one file. The file
 * itself is the sole record of whether the reserve is held, so one left by an earlier process
 * counts. Both the low-space check and replenish measure free space in that file's folder.
 */
#include "database/disk_reserve.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "database/slow_query_logger.h"
#include "database/sqlite.h"
#include "logging/log.h"
#include "util/disk_space.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"

namespace tarnwick::database {
namespace {

std::string folderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

bool isDiskFull(const Error& err) {
  const auto* d = findDetail<sql::SQLiteError>(err);
  if (d == nullptr) return false;
  // The I/O cases compare the extended code, since the primary SQLITE_IOERR also covers failures
  // unrelated to space.
  return d->code == SQLITE_FULL || d->extendedCode == SQLITE_IOERR_SHMSIZE ||
         d->extendedCode == SQLITE_IOERR_SHMMAP || d->extendedCode == SQLITE_IOERR_WRITE;
}

std::shared_ptr<DiskReserve> DiskReserve::forConnection(const std::string& connection) {
  auto [dsn, path] = ParseSQLiteConnectionString(connection);
  if (path.empty()) return nullptr;
  return std::make_shared<DiskReserve>(path + "-reserve");
}

bool DiskReserve::heldLocked() const {
  // st_blocks counts 512-byte units, so the default 2 MiB needs 4096 of them; a sparse file of
  // full length does not count as held.
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 && st.st_blocks * 512 >= bytes_;
}

bool DiskReserve::held() const {
  std::lock_guard lock(mu_);
  return heldLocked();
}

void DiskReserve::releaseIfLow(const Context& ctx) {
  auto free = freeBytes(folderOf(path_));
  // mu_ is not held here because release() locks it and std::mutex is not recursive.
  if (free.ok() && *free < bytes_) release(ctx);
}

bool DiskReserve::release(const Context& ctx) {
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return false;
  if (::unlink(path_.c_str()) != 0) {
    logging::Warnf(ctx, "failed to release the index's disk reserve: %s",
                   osError("unlink", path_, errno));
    return false;
  }
  logging::Warnf(ctx,
                 "The disk of the index database is full: released its reserve of %d bytes (%s) "
                 "for retention to free space",
                 static_cast<long long>(st.st_blocks) * 512, path_);
  // Removing a file without blocks gives nothing back, so it reports false.
  return st.st_blocks > 0;
}

void DiskReserve::replenish(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (heldLocked()) return;
  auto free = freeBytes(folderOf(path_));
  // With the default size this asks for 4 MiB free, so taking the reserve does not itself leave
  // the disk low.
  if (!free.ok() || *free < 2 * bytes_) return;
  FileDescriptor fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    logging::Warnf(ctx, "failed to keep a disk reserve for the index: %s",
                   osError("open", path_, errno));
    return;
  }
  // posix_fallocate returns its error instead of setting errno, hence err in the log line.
  int err = ::posix_fallocate(fd.get(), 0, bytes_);
  if (err != 0) {
    ::unlink(path_.c_str());
    logging::Warnf(ctx, "failed to keep a disk reserve for the index: %s",
                   osError("fallocate", path_, err));
    return;
  }
  logging::Infof(ctx, "Keeping a disk reserve of %d bytes for the index (%s)",
                 static_cast<long long>(bytes_), path_);
}

}  // namespace tarnwick::database
