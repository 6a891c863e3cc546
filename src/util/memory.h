// The process's heap after bursts of work. glibc's allocator gives each thread that
// allocates while another holds an arena an arena of its own, up to eight per core, and
// keeps what is freed in them for reuse: after a burst on many threads (64 request
// workers registering at once) the process keeps tens of MiB it no longer uses. The
// runtime bounds the arenas at start-up; the owners of bursts (the request workers of an
// HTTP server once they all ended, the collection and reconciliation passes) give the
// freed memory back when they are done. Safe to call from any thread.
#pragma once

namespace tarnwick {

// Bounds the allocator's arenas (call once, before threads start).
void limitMallocArenas();

// Returns the free memory of every arena to the kernel.
void giveBackFreeMemory();

}  // namespace tarnwick
