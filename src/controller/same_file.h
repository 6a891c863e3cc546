// One notion of "the same file" for every decision about a recording's file: a file stays
// the recording indexed under its content ID while its size, device, inode and
// modification time stay (storage::sameObject); a chmod, chown, hard link, extended
// attribute or read moves only its change time and changes nothing. Uploads check the
// file when they open it and again after its last byte, so what goes up under a content
// ID is the file indexed under it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "storage/object_store.h"
#include "summary/summary.h"
#include "util/io.h"
#include "util/result.h"

namespace tarnwick::controller {

// What the index holds about a recording's file, as Stats to compare with the store's.
Result<storage::Stats> indexedStats(const database::Recording& rec);

// True when the summary read from a file is the one stored for the recording (time range
// and topics): a file rewritten in place with its length and modification time put back
// shows itself here, as the summary is what its bytes were indexed for.
bool summaryMatches(const database::Recording& rec, const std::vector<database::Topic>& topics,
                    const summary::Summary& read);

// A recording's stream for an upload that checks its source at the end: when a read
// reaches the size the stream had when it was opened, or the end of the stream, and on
// every read after that (a part sent again), check() is asked first, and its error is
// returned in place of the bytes, so the destination never receives a whole object of
// another version. Seeks pass through; in-kernel copies do too, and are checked when the
// copier confirms the end with a read.
class CheckedSource final : public ReadSeekCloser {
 public:
  CheckedSource(ReadSeekCloser& inner, int64_t size, std::function<Status()> check)
      : inner_(inner), size_(size), check_(std::move(check)) {}
  Result<size_t> read(char* buf, size_t n) override;
  Result<int64_t> seek(int64_t offset, Whence whence) override;
  Status close() override { return inner_.close(); }
  std::optional<int64_t> remainingBytes() const override { return inner_.remainingBytes(); }
  int kernelCopySource() const override { return inner_.kernelCopySource(); }
  void kernelCopied(int64_t bytes) override;

 private:
  ReadSeekCloser& inner_;
  const int64_t size_;
  const std::function<Status()> check_;
  int64_t pos_ = 0;
  bool reachedEnd_ = false;
};

}  // namespace tarnwick::controller
