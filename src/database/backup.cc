/*
 * Makes a verified copy of a live SQLite database and puts it in place in one step.
 * BackupIndexDatabase has writeCopy fill a temporary file: copy the pages, leave write-ahead mode,
 * check integrity, count the recordings, close and sync. The temporary is then renamed over the
 * destination and the directory synced. A failure before the rename removes the temporary and
 * leaves the destination as it was.
 */
#include "database/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "util/file_descriptor.h"
#include "util/format.h"
#include "util/os_error.h"

namespace tarnwick::database {
namespace {

struct CloseDB {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DBHandle = std::unique_ptr<sqlite3, CloseDB>;

// A pause between backup steps that found the source locked, and how many of them.
constexpr int kLockedPauseMillis = 100;
// 300 pauses of 100 ms make 30 seconds of sleep, besides the time the steps themselves take.
constexpr int kLockedPauses = 300;

Error sqliteError(sqlite3* db, std::string_view what) {
  return Error(sprintf("%s: %s", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

Result<DBHandle> open(const std::string& name, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before rc is checked, because SQLite usually hands back a connection even when opening
  // fails, and it must be closed after its message is read.
  DBHandle db(raw);
  if (rc != SQLITE_OK) return Fail(sqliteError(raw, sprintf("failed to open %s", name)));
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

// The first column of the first row of sql, as text.
Result<std::string> queryText(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    return Fail(sqliteError(db, sql));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) return Fail(sqliteError(db, sql));
  // The text belongs to the statement and dies when it is finalized on return, so it is copied
  // out. SQL null becomes an empty string.
  const unsigned char* text = sqlite3_column_text(raw, 0);
  return std::string(text ? reinterpret_cast<const char*>(text) : "");
}

// Copies every page of source into target, waiting out the agent's write locks.
Status copyPages(const Context& ctx, sqlite3* source, sqlite3* target) {
  sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
  if (backup == nullptr) return Fail(sqliteError(target, "failed to start the backup"));
  int rc = SQLITE_OK;
  for (int pauses = 0;; ++pauses) {
    // -1 copies all remaining pages in one step. Cancellation is therefore noticed between locked
    // attempts, not during a copy; rc then still says busy or locked, and the backup fails.
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    if (pauses == kLockedPauses || ctx.done()) break;
    sqlite3_sleep(kLockedPauseMillis);
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return Fail(sqliteError(target, "failed to copy the database"));
  return OkStatus();
}

Status syncPath(const std::string& path, int flags) {
  FileDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) return Fail(osError("open", path, errno));
  if (::fsync(fd.get()) != 0) return Fail(osError("fsync", path, errno));
  return OkStatus();
}

Result<BackupSummary> writeCopy(const Context& ctx, const std::string& dsn,
                                const std::string& temporary) {
  // Without the create flag, a missing database is an error rather than a new empty file.
  TW_ASSIGN_OR_RETURN(DBHandle source, open(dsn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI));
  TW_ASSIGN_OR_RETURN(DBHandle target, open(temporary, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  TW_RETURN_IF_ERROR(copyPages(ctx, source.get(), target.get()));
  source.reset();
  // One file that any SQLite program opens alone.
  TW_ASSIGN_OR_RETURN(std::string mode, queryText(target.get(), "pragma journal_mode = delete"));
  if (mode != "delete") return Fail(errorf("the copy stays in journal mode %s", mode));
  TW_ASSIGN_OR_RETURN(std::string check, queryText(target.get(), "pragma integrity_check"));
  if (check != "ok") return Fail(errorf("the copy fails its integrity check: %s", check));
  TW_ASSIGN_OR_RETURN(std::string count,
                      queryText(target.get(), "select count(*) from recordings"));
  // Closed before the sync, so that SQLite has finished with the file when it is flushed.
  target.reset();
  TW_RETURN_IF_ERROR(syncPath(temporary, O_RDONLY));
  return BackupSummary{std::stoll(count)};
}

}  // namespace

Result<BackupSummary> BackupIndexDatabase(const Context& ctx, const std::string& dsn,
                                          const std::string& destination) {
  namespace fs = std::filesystem;
  const std::string temporary = destination + ".tmp";
  std::error_code ec;
  // A leftover from an interrupted run would otherwise be opened as the target. A missing file is
  // no error here.
  fs::remove(temporary, ec);
  Result<BackupSummary> summary = writeCopy(ctx, dsn, temporary);
  if (!summary.ok()) {
    fs::remove(temporary, ec);
    return Fail(errorf("failed to back up the index database: %w", summary.error()));
  }
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    // errno is captured before the removal can overwrite it.
    Error err = osError("rename", temporary, errno);
    fs::remove(temporary, ec);
    return Fail(errorf("failed to back up the index database: %w", err));
  }
  fs::path dir = fs::path(destination).parent_path();
  // Syncing the directory makes the rename itself survive a power cut. A bare name such as
  // "index.db" has an empty parent, hence ".". If this fails, an error is returned although the
  // new copy is already in place.
  Status synced = syncPath(dir.empty() ? "." : dir.string(), O_RDONLY | O_DIRECTORY);
  if (!synced.ok()) {
    return Fail(errorf("failed to back up the index database: %w", synced.error()));
  }
  return summary;
}

}  // namespace tarnwick::database
