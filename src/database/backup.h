// A consistent copy of the index database, safe while the agent runs: SQLite's online
// backup copies every committed transaction (those still in the write-ahead log
// included) as of one moment, into one self-contained file (rollback journal mode, no -wal
// or -shm beside it). The copy is written next to the destination, checked
// (integrity_check), synced and renamed into place, so the destination is either what it
// was or the whole new copy. Called by the agent's backup command; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "util/context.h"
#include "util/result.h"

namespace tarnwick::database {

struct BackupSummary {
  int64_t recordings = 0;  // rows of the recordings table in the copy
};

// Copies the database at dsn (the data source name of a connection string, opened as a
// URI; it must exist) to destination.
Result<BackupSummary> BackupIndexDatabase(const Context& ctx, const std::string& dsn,
                                          const std::string& destination);

}  // namespace tarnwick::database
