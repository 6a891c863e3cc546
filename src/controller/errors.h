// Distinguished errors of the recording controller that its callers test for.
#pragma once

#include <string>

#include "database/errors.h"
#include "util/error.h"
#include "util/utils.h"

namespace tarnwick::controller {

// A recording with this bucket and path (and creation time) is already in the index: the
// index's own kind. Any two errors of this kind match, whatever their paths.
using database::kRecordingAlreadyIndexed;

// The index could not store a recording that was read and summarised: the failure lies
// with the agent's own storage, not with the recording or the caller.
inline constexpr ErrorKind kIndexFailure{"failed to store the recording in the index"};

// A recording path that ingestion refuses as it is spelled (a folder, a name that is not
// UTF-8, a path inside the import inbox); the file, if any, is left alone.
inline constexpr ErrorKind kUnacceptablePath{"path cannot name a recording"};

// A recording whose report alone is larger than a submission may be: it cannot be sent.
inline constexpr ErrorKind kSubmissionTooLarge{"recording report too large to submit"};

// doImportRecording found no stored import request.
inline constexpr ErrorKind kNoMoreWork{"no more work"};

// Text of the upload outcome reported for a recording whose file is gone from the store.
inline constexpr char kRecordingNotFoundInStorage[] = "recording not found in storage";

inline Error ErrRecordingAlreadyIndexed(const std::string& bucket, const std::string& path) {
  return Error("recording " + joinPath({bucket, path}) + " is already indexed",
               kRecordingAlreadyIndexed);
}

}  // namespace tarnwick::controller
