// The answer of GetRecordings read as a stream: item by item, in memory bounded by one
// item, whatever the length of the list. The platform may list far more recordings than
// the agent holds, in an answer far larger than any body the agent keeps whole. The same
// rules as decodeRecordings: unknown members are skipped, missing or null members read as
// empty, a member of the wrong type is refused. Pure functions; the reader belongs to the
// caller.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/messages.h"
#include "util/io.h"
#include "util/result.h"

namespace tarnwick::platform {

// The most bytes one token of the answer (a text, a number) may take.
inline constexpr size_t kMaxStreamedToken = 64 * 1024;

// Reads a GetRecordingsResponse from body and hands each item of `data` to onItem, in
// order; stops at onItem's first error and returns it. A body that is not such a JSON
// object fails with the place it went wrong.
Status streamRecordings(Reader& body,
                        const std::function<Status(GetRecordingsResponseItem&&)>& onItem);

}  // namespace tarnwick::platform
