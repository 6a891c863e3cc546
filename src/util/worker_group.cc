/*
 * Workers, the caller among them, draw task indexes from one shared atomic counter until it passes
 * count.
 */
#include "util/worker_group.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tarnwick {

void runBounded(int64_t limit, size_t count, const std::function<void(size_t)>& task) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
      task(i);
  };
  size_t workers = std::min(static_cast<size_t>(std::max<int64_t>(limit, 1)), count);
  // The pool's destructor joins the threads while next and work, declared earlier, still exist.
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (size_t w = 1; w < workers; ++w)
    pool.emplace_back(work);
  work();
}

}  // namespace tarnwick
