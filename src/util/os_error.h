// Errors of the operating system: the C library's texts in the system's own style and the
// errors built from them, which keep their errno value so that callers can test for a
// condition at any depth. Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick {

// The C library's text for errnum, beginning in lower case ("no such file or directory")
// unless it begins with an abbreviation ("I/O error").
std::string errnoText(int errnum);

// Detail attached to an operating-system error: its errno value.
struct SysErrno {
  int code = 0;
};
// "op path: text" with a SysErrno detail.
Error osError(std::string_view op, std::string_view path, int errnum);
// True when err, or any error it wraps, is the operating system's errnum condition.
bool wrapsErrno(const Error& err, int errnum);

}  // namespace tarnwick
