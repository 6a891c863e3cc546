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

// The file at a recording's path is no longer the one indexed under its content ID (another
// file, or bytes rewritten): it is not sent under that ID; the file is a new recording.
inline constexpr ErrorKind kRecordingChanged{"recording changed since it was indexed"};
// The recording's file was touched while it was being uploaded (its change time moved) and
// may have been rewritten in place: the upload is given up; a later one can succeed.
inline constexpr ErrorKind kRecordingChangedDuringUpload{
    "recording changed while it was being uploaded"};

// Text of the upload outcome reported for a recording whose file is gone from the store.
inline constexpr char kRecordingNotFoundInStorage[] = "recording not found in storage";

inline Error ErrRecordingAlreadyIndexed(const std::string& bucket, const std::string& path) {
  return Error("recording " + joinPath({bucket, path}) + " is already indexed",
               kRecordingAlreadyIndexed);
}

}  // namespace tarnwick::controller
