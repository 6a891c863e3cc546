/*
 * Asks the condition before looking at the clock, so it is tested at least once, and once more
 * after the last pause.
 */
#include "testing/eventually.h"

#include <thread>

namespace tarnwick::testing {

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds pause) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tarnwick::testing
