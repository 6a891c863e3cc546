// The engine's file layer as every connection of the index uses it: the operating system's
// own, except that each region of a write-ahead log's shared index (the memory-mapped -shm
// file) has its disk blocks allocated before the engine touches it. The engine extends that
// file by writing one byte per 4 KiB, which leaves holes on a file system of smaller blocks;
// when the disk is full, the first store into such a hole kills the process with SIGBUS.
// With the blocks allocated first, a full disk is an ordinary I/O error instead.
// Registration is done once and is safe for concurrent use.
#pragma once

namespace tarnwick::database::sql {

// The name of the file layer, registered on first use (for sqlite3_open_v2).
const char* backedShmVfsName();

}  // namespace tarnwick::database::sql
