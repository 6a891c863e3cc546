// The saved state of one upload that can resume after the agent restarts: where it goes,
// which source file it reads, and the store's own handle on the unfinished upload (an S3
// upload ID, an Azure block-ID nonce, a Cloud Storage session address). Each state is one
// small JSON file under <vardir>/uploads/, replaced atomically and readable by the agent's
// user only (a session address is a capability). The controller names and hands out the
// files; a store reads and writes the one it is given. An UploadStateFile belongs to one
// upload at a time; the directory functions are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/result.h"
#include "util/time_text.h"

namespace tarnwick::storage {

// How long an unfinished upload is kept for resuming; older ones are aborted and forgotten.
inline constexpr std::chrono::hours kUploadStateRetention{72};

// The source file as the recording store's Stat describes it: a change to either value
// means another file, whose parts cannot be mixed with those already sent.
struct SourceIdentity {
  int64_t size = 0;
  TimePoint changeTime{};
  bool operator==(const SourceIdentity&) const = default;
};

struct UploadState {
  std::string provider;  // the destination store's Scheme()
  std::string bucket;
  std::string key;
  SourceIdentity source;
  // The store's handle on the unfinished upload: S3 upload ID, Azure block-ID nonce or
  // Cloud Storage session address.
  std::string resumeToken;
  // The size of every part, block or chunk but the last; a resumed upload cuts the same way.
  int64_t partSize = 0;
  TimePoint created{};
  bool operator==(const UploadState&) const = default;
};

// The state as stored, and parsed back; a malformed text is an error.
std::string encodeUploadState(const UploadState& state);
Result<UploadState> decodeUploadState(std::string_view text);

// The file name of an upload's state: a digest of the destination and of the recording
// and device it uploads, so the next attempt for the same request finds it.
std::string uploadStateName(const std::string& provider, const std::string& bucket,
                            const std::string& key, const std::string& contentID,
                            const std::string& deviceID);

// One upload's state file. The expected destination and source are fixed when the handle
// is made; a store compares what it loads with them.
class UploadStateFile {
 public:
  UploadStateFile(std::string dir, std::string name, UploadState expected);

  // The stored state; nullopt when there is none. A file that cannot be read or parsed is
  // removed with one WARN line (the upload then starts afresh); so is anything but a
  // regular file (a link is never followed, a FIFO never waited on).
  std::optional<UploadState> load(const Context& ctx) const;
  // True when a loaded state names this upload's destination: the same provider, bucket
  // and object. A state that names anything else is no handle of ours: it is forgotten,
  // and nothing it names (an upload in another bucket, say) is ever touched.
  bool namesDestination(const UploadState& loaded) const;
  // True when a loaded state belongs to this destination and this very source file.
  bool matches(const UploadState& loaded) const;
  // Writes the state atomically (temporary file, fsync, rename, fsync of the folder),
  // mode 0600, creating the folder (0700) when missing.
  Status save(const UploadState& state) const;
  // Forgets the state; a missing file is fine, other failures are logged.
  void remove(const Context& ctx) const;

  // The state a new upload saves: the expected one with the store's token and part size.
  UploadState fresh(std::string resumeToken, int64_t partSize) const;
  const UploadState& expected() const { return expected_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  UploadState expected_;
};

// Every state in dir older than maxAge (by its creation time; unreadable files count as
// expired) is handed to abort (which may be empty, or fail: the state goes anyway; it
// decides whether the state names an upload it may give up) and removed. A missing folder holds
// nothing. Returns how many were removed.
using AbortUpload = std::function<void(const Context&, const UploadState&)>;
int expireUploadStates(const Context& ctx, const std::string& dir, std::chrono::nanoseconds maxAge,
                       const AbortUpload& abort, TimePoint now = nowUTC());

}  // namespace tarnwick::storage
