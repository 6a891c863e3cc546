// A bounded group of workers for a known list of independent tasks: the deletions of a
// retention pass, the part copies of a large S3 copy. The tasks report their own
// outcome (and check their own context), so one that fails stops no other one; the
// caller learns the outcomes from what the tasks recorded. Safe to call from any thread;
// the tasks must be safe to run concurrently with each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tarnwick {

// Runs task(i) for every i in [0, count), started in order of i, at most `limit` at once
// (a limit below 1 counts as 1), and returns once every task has returned. The calling
// thread is one of the workers.
void runBounded(int64_t limit, size_t count, const std::function<void(size_t)>& task);

}  // namespace tarnwick
