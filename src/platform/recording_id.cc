/*
 * Tests a recording ID for emptiness, length, first character and then each byte, and reports the
 * first rule it breaks; every refusal goes through one helper that quotes the ID and sets the
 * error kind.
 */
#include "platform/recording_id.h"

#include "util/format.h"

namespace tarnwick::platform {
namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Enough of the ID to recognise it in a log line, never the whole of a huge one.
std::string_view shown(std::string_view id) {
  constexpr size_t kShown = 64;
  return id.size() > kShown ? id.substr(0, kShown) : id;
}

Error refused(std::string_view id, std::string_view why) {
  std::string quoted = sprintf("%q", shown(id));
  // The dots mark a cut and stand outside the quotes: 64 bytes are quoted whole, 65 lose the last
  // one.
  if (id.size() > shown(id).size()) quoted += "...";
  return Error(sprintf("recording ID %s is refused: %s", quoted, why), kInvalidRecordingID);
}

}  // namespace

Status checkRecordingID(std::string_view id) {
  if (id.empty()) return Fail(refused(id, "it is empty"));
  if (id.size() > kMaxRecordingIDLength) {
    return Fail(
        refused(id, sprintf("it is %d bytes long, more than %d", static_cast<int64_t>(id.size()),
                            static_cast<int64_t>(kMaxRecordingIDLength))));
  }
  // allowed() accepts a dot, so the first place needs its own test; front() relies on the empty
  // check above.
  if (id.front() == '.') return Fail(refused(id, "it begins with \".\""));
  for (char c : id) {
    if (!allowed(c)) {
      return Fail(
          refused(id, "only ASCII letters, digits, \"-\", \"_\" and \".\" may appear in it"));
    }
  }
  return OkStatus();
}

}  // namespace tarnwick::platform
