/*
 * Puts a recording's index row into a form comparable with file stats and summaries, and wraps its
 * stream to verify the source at the end. In the wrapper, read, seek and kernelCopied all move one
 * position, but only read tests it against the size and runs the check.
 */
#include "controller/same_file.h"

#include <algorithm>

#include "database/migrate.h"
#include "util/format.h"
#include "util/time_text.h"

namespace tarnwick::controller {

Result<storage::Stats> indexedStats(const database::Recording& rec) {
  TW_ASSIGN_OR_RETURN(TimePoint ctime, parseTimestamp(rec.Ctime));
  storage::Stats s{rec.Filesize, ctime, std::nullopt};
  // The identity needs all three columns; if one is absent, File stays nullopt and only size and
  // ctime are filled.
  if (rec.FileDevice && rec.FileInode && rec.Mtime) {
    TW_ASSIGN_OR_RETURN(TimePoint mtime, parseTimestamp(*rec.Mtime));
    s.File = storage::FileIdentity{static_cast<uint64_t>(*rec.FileDevice),
                                   static_cast<uint64_t>(*rec.FileInode), mtime};
  }
  return s;
}

bool summaryMatches(const database::Recording& rec, const std::vector<database::Topic>& topics,
                    const summary::Summary& read) {
  auto text = [](uint64_t nanos) {
    return formatTimestamp(UTCTimeFromUnixNanos(static_cast<int64_t>(nanos)));
  };
  if (text(read.MessageStartTime) != rec.DataStart || text(read.MessageEndTime) != rec.DataEnd) {
    return false;
  }
  std::vector<std::string> stored;
  for (const database::Topic& t : topics) {
    stored.push_back(
        database::topicKey(t.Name, t.Version, t.SchemaName, t.MessageEncoding, t.SchemaEncoding));
  }
  std::vector<std::string> found;
  for (const summary::Topic& t : read.Topics) {
    found.push_back(database::topicKey(t.Name, database::topicVersion(t.SchemaData), t.SchemaName,
                                       t.MessageEncoding, t.SchemaEncoding));
  }
  // Sorting and dropping repeats compares the keys as sets: stored {b, a, a} equals found {a, b}.
  for (auto* keys : {&stored, &found}) {
    std::sort(keys->begin(), keys->end());
    keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
  }
  return stored == found;
}

Result<size_t> CheckedSource::read(char* buf, size_t n) {
  TW_ASSIGN_OR_RETURN(size_t got, inner_.read(buf, n));
  pos_ += static_cast<int64_t>(got);
  // With size 10 and position 6, a read of 4 sets the flag, so the check precedes handing over
  // those last bytes. Seeking back never clears it.
  if (got == 0 || pos_ >= size_) reachedEnd_ = true;
  if (reachedEnd_) TW_RETURN_IF_ERROR(check_());
  return got;
}

Result<int64_t> CheckedSource::seek(int64_t offset, Whence whence) {
  TW_ASSIGN_OR_RETURN(int64_t at, inner_.seek(offset, whence));
  pos_ = at;
  return at;
}

void CheckedSource::kernelCopied(int64_t bytes) {
  // Only counts the bytes; the check waits for the next read.
  pos_ += bytes;
  inner_.kernelCopied(bytes);
}

}  // namespace tarnwick::controller
