// Data helpers of the object store tests: reproducible object contents, and a whole
// stream read into memory (every read must succeed).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "util/io.h"

namespace tarnwick::storage::testing {

// n bytes of a fixed pseudo-random sequence (no repeating block for uploads to hide in).
inline std::string pattern(size_t n, uint8_t seed = 7) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

inline std::string readAll(Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace tarnwick::storage::testing
