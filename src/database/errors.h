// Distinguished errors of the index that its callers test for, kept apart from the
// database handle so that a caller can name them without depending on it.
#pragma once

#include "util/error.h"

namespace tarnwick::database {

// A recording with this bucket, path and creation time is already in the index. The
// controller and the recordings API test for this one kind from the index up.
inline constexpr ErrorKind kRecordingAlreadyIndexed{"recording already indexed"};
inline constexpr ErrorKind kRecordingNotInIndex{"recording not in index"};

}  // namespace tarnwick::database
