#include "util/memory.h"

#include <malloc.h>

#include <list>
#include <mutex>

namespace tarnwick {

namespace {
// Two arenas: threads seldom wait for one (the work they do between allocations is reading
// files and waiting for the index), and a burst leaves free memory in two places only.
constexpr int kMallocArenas = 2;
// Blocks from 1 MiB up (an upload's part buffers) are mapped on their own and unmapped when
// freed, and an arena's free top beyond 128 KiB is given back as it is freed. Set, these
// stay: the allocator's own thresholds would otherwise rise to the largest mapped block
// freed (twice that for the trim), so that after the first part buffer every later one
// came from an arena, and an arena other than the main one kept as much free at its top.
constexpr int kMmapThreshold = 1 << 20;
constexpr int kTrimThreshold = 128 << 10;

struct Shrinkers {
  std::mutex mu;  // held while the shrinkers run, so that none goes while it runs
  std::list<std::function<void()>> all;  // guarded by mu
};

Shrinkers& shrinkers() {
  static Shrinkers* s = new Shrinkers;  // never destroyed: pools may outlive statics
  return *s;
}
}  // namespace

void limitMallocArenas() {
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void giveBackFreeMemory(bool shrinkCaches) {
  if (shrinkCaches) {
    Shrinkers& s = shrinkers();
    std::lock_guard lock(s.mu);
    for (const auto& shrink : s.all)
      shrink();
  }
  ::malloc_trim(0);
}

std::shared_ptr<void> addCacheShrinker(std::function<void()> shrink) {
  Shrinkers& s = shrinkers();
  std::lock_guard lock(s.mu);
  auto it = s.all.insert(s.all.end(), std::move(shrink));
  return std::shared_ptr<void>(nullptr, [it](void*) {
    Shrinkers& s = shrinkers();
    std::lock_guard lock(s.mu);
    s.all.erase(it);
  });
}

}  // namespace tarnwick
