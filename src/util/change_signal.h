// ChangeSignal: a count of changes to some shared state (the index database) and a wait for
// the next one, so that a task with nothing to do can sleep until there may be something,
// instead of looking again on a timer. Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace tarnwick {

class ChangeSignal {
 public:
  using Clock = std::chrono::steady_clock;

  // The number of changes so far.
  uint64_t generation() const { return generation_.load(); }

  // Counts one change and wakes every waiter.
  void notify();

  // Waits until the generation differs from seen, deadline passes or stop is requested;
  // true when it changed.
  bool waitChange(uint64_t seen, Clock::time_point deadline, std::stop_token stop);

 private:
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> waiters_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace tarnwick
