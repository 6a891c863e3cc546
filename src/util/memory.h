// The process's heap after bursts of work. glibc's allocator gives each thread that
// allocates while another holds an arena an arena of its own, up to eight per core, and
// keeps what is freed in them for reuse: after a burst on many threads (64 request
// workers registering at once) the process keeps tens of MiB it no longer uses. The
// runtime bounds the arenas at start-up, and fixes the thresholds the allocator would
// otherwise raise after each large block freed; the owners of bursts (the request workers
// of an HTTP server once they all ended, the collection and reconciliation passes, the
// imports once none is left) give the freed memory back when they are done, and after a
// burst the caches kept for reuse (the index's idle connections) are asked to shrink too.
// Safe to call from any thread.
#pragma once

#include <functional>
#include <memory>

namespace tarnwick {

// Bounds the allocator's arenas and fixes its thresholds for mapping large blocks and for
// giving back an arena's free top (call once, before threads start).
void limitMallocArenas();

// Returns the free memory of every arena to the kernel; with shrinkCaches, after asking
// every registered cache to shrink first (when a burst of concurrent work has ended: a
// periodic pass would only fill them again).
void giveBackFreeMemory(bool shrinkCaches = false);

// Registers shrink, which frees what a cache keeps for reuse, for every giveBackFreeMemory
// while the returned handle lives; shrink runs on the thread that gives memory back and
// must not call giveBackFreeMemory.
[[nodiscard]] std::shared_ptr<void> addCacheShrinker(std::function<void()> shrink);

}  // namespace tarnwick
