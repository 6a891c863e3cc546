// CloseSilencingError: closes a resource on a way out where a close failure cannot
// change the outcome any more; the failure is only logged as a warning.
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

}  // namespace tarnwick
