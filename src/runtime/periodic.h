// The periodic timer of the background loops and the loop runner. A timer fires every
// interval counted from its creation; when a cycle overruns, the firing that fell due
// meanwhile is delivered at once and any further missed firings are dropped, so a slow
// cycle is followed by exactly one immediate cycle, never by a burst. Loops run on their
// own std::jthread and end when stopped (the agent never stops them).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "util/change_signal.h"

namespace tarnwick::runtime {

class PeriodicTimer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PeriodicTimer(Clock::duration interval, Clock::time_point start = Clock::now());

  // Waits for the next firing; false when stop was requested first.
  bool wait(std::stop_token stop);

  // The firing wait() would deliver next, and advancing past it as of `now` (for tests).
  Clock::time_point nextFiring() const { return start_ + interval_ * next_; }
  void consume(Clock::time_point now);

 private:
  Clock::duration interval_;
  Clock::time_point start_;
  int64_t next_ = 1;  // index of the firing to deliver next
};

// Runs cycle on a thread of its own: at once and then every interval after that cycle
// ended when immediate, otherwise first after one interval. Cycles never overlap.
std::jthread startPeriodicLoop(std::chrono::steady_clock::duration interval, bool immediate,
                               std::function<void()> cycle);

// A loop whose cycles act only on what the index holds: after a cycle that reports it may
// rest (it succeeded, and nothing asks for every cycle to be seen), the loop sleeps through
// its firings until the index changes, or at most `atMost` after that cycle began, and
// then runs at the next firing (at once when one fell due meanwhile). A cycle that rests
// saw the index as it stayed, so running it again would find the same nothing to do.
struct RestUntilChanged {
  std::shared_ptr<ChangeSignal> changes;
  std::chrono::steady_clock::duration atMost{std::chrono::minutes(1)};
};
std::jthread startPeriodicLoop(std::chrono::steady_clock::duration interval,
                               std::function<bool()> cycle, RestUntilChanged rest);

}  // namespace tarnwick::runtime
