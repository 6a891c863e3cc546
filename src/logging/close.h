// Closing on the way out. CloseSilencingError closes a resource where a close failure
// cannot change the outcome any more; the failure is only logged as a warning.
// ScopedClose does the same when it leaves its scope, on every path out.
#pragma once

#include <string_view>

#include "logging/log.h"
#include "util/io.h"

namespace tarnwick {

template <class C>
void CloseSilencingError(const Context& ctx, C& closable, std::string_view name) {
  Status st = closable.close();
  if (!st.ok()) {
    logging::Warnf(ctx, "closing '%s' resulted in an error: %s", name, st.error());
  }
}

// Closes `closable` (which must outlive it) with CloseSilencingError at the end of its scope.
template <class C>
class ScopedClose {
 public:
  ScopedClose(const Context& ctx, C& closable, std::string_view name)
      : ctx_(ctx), closable_(closable), name_(name) {}
  ~ScopedClose() { CloseSilencingError(ctx_, closable_, name_); }
  ScopedClose(const ScopedClose&) = delete;
  ScopedClose& operator=(const ScopedClose&) = delete;

 private:
  const Context& ctx_;
  C& closable_;
  std::string_view name_;
};

}  // namespace tarnwick
