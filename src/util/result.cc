/*
 * Ends the process when a result is misused: each function writes a message to stderr, then
 * aborts, so control never returns to the caller.
 */
#include "util/result.h"

namespace tarnwick::detail {

void uncheckedErrorAbort(const Error& err) {
  std::fprintf(stderr, "error result dropped without being checked: %s\n", err.message().c_str());
  std::abort();
}

void overwrittenErrorAbort(const Error& err) {
  std::fprintf(stderr, "error result overwritten without being checked: %s\n",
               err.message().c_str());
  std::abort();
}

void missingErrorAbort() {
  std::fprintf(stderr, "error of a successful result asked for\n");
  std::abort();
}

// err is null when the result holds neither a value nor an error.
void missingValueAbort(const Error* err) {
  std::fprintf(stderr, "value of a failed result used: %s\n",
               err ? err->message().c_str() : "(no error either: moved from)");
  std::abort();
}

}  // namespace tarnwick::detail
