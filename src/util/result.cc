#include "util/result.h"

namespace tarnwick::detail {

void uncheckedErrorAbort(const Error& err) {
  std::fprintf(stderr, "error result dropped without being checked: %s\n", err.message().c_str());
  std::abort();
}

}  // namespace tarnwick::detail
