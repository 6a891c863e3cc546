// Shared memory of the write-ahead log that a full disk cannot turn into a crash. The
// engine extends the log's shared index (the memory-mapped -shm file) by writing one byte
// per 4 KiB, which leaves holes on a file system of smaller blocks; when the disk is full,
// the first store into such a hole kills the process with SIGBUS. Installed here, the
// engine's mmap call allocates the disk blocks of every writable shared mapping first and
// fails as the disk does (ENOSPC), which the engine reports as an I/O error.
//
// Done through the engine's own system-call table rather than a file of ours: opening and
// closing the -shm file from this process would drop the engine's locks on it (POSIX locks
// belong to the process, and any close releases them). Installed once, before the first
// connection; safe for concurrent use.
#pragma once

namespace tarnwick::database::sql {

// Installs the allocating mmap into the engine's file layer (once; later calls do nothing).
void installBackedSharedMemory();

}  // namespace tarnwick::database::sql
