/*
 * Builds errors as shared constant records: each with... method copies the record, changes one
 * field and wraps the copy, so errors already handed out keep their content.
 */
#include "util/error.h"

namespace tarnwick {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, {}, {}})) {}

Error::Error(std::string message, const ErrorKind& kind)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), &kind, {}, {}})) {}

Error Error::withCause(const Error& cause) const {
  Rep r = *rep_;
  r.causes.push_back(cause);
  return Error(std::make_shared<const Rep>(std::move(r)));
}

Error Error::withKind(const ErrorKind& kind) const {
  Rep r = *rep_;
  r.kind = &kind;
  return Error(std::make_shared<const Rep>(std::move(r)));
}

Error Error::withDetail(std::any detail) const {
  Rep r = *rep_;
  r.detail = std::move(detail);
  return Error(std::make_shared<const Rep>(std::move(r)));
}

bool isKind(const Error& err, const ErrorKind& kind) {
  // Compares addresses, not names: two kinds with the same text stay distinct.
  if (err.kind() == &kind) return true;
  for (const Error& c : err.causes()) {
    if (isKind(c, kind)) return true;
  }
  return false;
}

Error wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  // The new error has no kind of its own; isKind finds the cause's kind through the cause list.
  return Error(std::move(msg)).withCause(cause);
}

}  // namespace tarnwick
