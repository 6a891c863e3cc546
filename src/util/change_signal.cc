#include "util/change_signal.h"

namespace tarnwick {

void ChangeSignal::notify() {
  generation_.fetch_add(1);
  // Writers call this for every change: without a waiter it costs one atomic load.
  if (waiters_.load() == 0) return;
  { std::lock_guard lock(mu_); }  // a waiter between its check and its wait sees the change
  cv_.notify_all();
}

bool ChangeSignal::waitChange(uint64_t seen, Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  waiters_.fetch_add(1);
  bool changed = cv_.wait_until(lock, stop, deadline, [&] { return generation() != seen; });
  waiters_.fetch_sub(1);
  return changed;
}

}  // namespace tarnwick
