/*
 * Builds errors that carry their errno as a typed detail, and finds that value again by searching
 * an error and its causes.
 */
#include "util/os_error.h"

#include <any>
#include <cstring>

#include "util/format.h"

namespace tarnwick {

std::string errnoText(int errnum) {
  // The C library capitalises its texts; ours begin in lower case.
  std::string text = std::strerror(errnum);
  // "No such file" is lowered because its second letter is small; in "I/O error" the slash sorts
  // below 'Z', so the capital stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error osError(std::string_view op, std::string_view path, int errnum) {
  return Error(sprintf("%s %s: %s", op, path, errnoText(errnum))).withDetail(SysErrno{errnum});
}

bool wrapsErrno(const Error& err, int errnum) {
  // The pointer form of any_cast gives null for another detail type instead of throwing.
  if (const auto* e = std::any_cast<SysErrno>(&err.detail()); e && e->code == errnum) {
    return true;
  }
  for (const Error& c : err.causes()) {
    if (wrapsErrno(c, errnum)) return true;
  }
  return false;
}

}  // namespace tarnwick
