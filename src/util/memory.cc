#include "util/memory.h"

#include <malloc.h>

namespace tarnwick {

namespace {
// Two arenas: threads seldom wait for one (the work they do between allocations is reading
// files and waiting for the index), and a burst leaves free memory in two places only.
constexpr int kMallocArenas = 2;
}  // namespace

void limitMallocArenas() {
  ::mallopt(M_ARENA_MAX, kMallocArenas);
}

void giveBackFreeMemory() {
  ::malloc_trim(0);
}

}  // namespace tarnwick
