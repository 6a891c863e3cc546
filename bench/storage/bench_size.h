// The object size of the storage benchmarks: TARNWICK_BENCH_SIZE_MIB mebibytes (a whole
// number above 0), 1 GiB when the variable is unset. Read once, at start-up.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace tarnwick::bench {

inline int64_t benchObjectBytes() {
  const char* text = std::getenv("TARNWICK_BENCH_SIZE_MIB");
  long long mib = text != nullptr ? std::atoll(text) : 0;
  return (mib > 0 ? mib : 1024) * int64_t{1024 * 1024};
}

}  // namespace tarnwick::bench
