// The rule for the recording IDs the platform assigns: they become part of inbox object
// names ("recordingId=<id>/<path>"), so an ID is checked the moment it arrives from the
// platform, and one that fails the check is never stored nor used in a name. The rule is
// deliberately narrow: ASCII letters, digits, "-" and "_" anywhere, "." anywhere but first,
// at most kMaxRecordingIDLength bytes; so no ID can hold a separator, climb with "..", hide
// as a dot file or carry bytes that a store refuses. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.h"
#include "util/result.h"

namespace tarnwick::platform {

inline constexpr size_t kMaxRecordingIDLength = 128;

// A recording ID that breaks the rule above.
inline constexpr ErrorKind kInvalidRecordingID{"invalid recording ID"};

// Success when id follows the rule; otherwise a kInvalidRecordingID error that quotes the
// ID (cut short when long) and says what is wrong with it.
Status checkRecordingID(std::string_view id);

}  // namespace tarnwick::platform
