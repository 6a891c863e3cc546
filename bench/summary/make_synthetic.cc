// Writes one large, structurally valid recording for the benchmarks that need a big file
// the agent accepts (uploads, rate caps): make_synthetic_recording mcap|bag PATH MIB.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "synthetic.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s mcap|bag PATH MIB\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const uint64_t bytes = std::strtoull(argv[3], nullptr, 10) << 20;
  try {
    if (kind == "mcap") {
      tarnwick::summary::bench::writeSyntheticMcap(argv[2], bytes);
    } else if (kind == "bag") {
      tarnwick::summary::bench::writeSyntheticBag(argv[2], bytes);
    } else {
      std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
