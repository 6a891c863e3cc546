// The periodic timer of the background loops and the loop runner. A timer fires every
// interval counted from its creation; when a cycle overruns, the firing that fell due
// meanwhile is delivered at once and any further missed firings are dropped, so a slow
// cycle is followed by exactly one immediate cycle, never by a burst. Loops run on their
// own std::jthread and end when stopped (the agent never stops them). A cycle runs under a
// context that ends as soon as its loop is asked to stop, so a stop cuts the cycle in flight
// short at its next network or database wait instead of waiting for it to finish.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "util/change_signal.h"
#include "util/context.h"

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

// The context of a loop's cycles: base, ended as well once stop is requested. Lives on
// the loop's thread; neither copied nor moved (the stop callback refers to it).
class StopContext {
 public:
  StopContext(const Context& base, std::stop_token stop)
      : StopContext(base.withCancel(), std::move(stop)) {}
  StopContext(const StopContext&) = delete;
  StopContext& operator=(const StopContext&) = delete;

  const Context& get() const { return ctx_; }

 private:
  StopContext(std::pair<Context, CancelFunc> cancellable, std::stop_token stop)
      : ctx_(std::move(cancellable.first)),
        onStop_(std::move(stop), std::move(cancellable.second)) {}

  Context ctx_;
  std::stop_callback<CancelFunc> onStop_;
};

using Cycle = std::function<void(const Context&)>;

// Runs cycle on a thread of its own under a StopContext of ctx: at once and then every
// interval after that cycle ended when immediate, otherwise first after one interval.
// Cycles never overlap.
std::jthread startPeriodicLoop(Context ctx, std::chrono::steady_clock::duration interval,
                               bool immediate, Cycle cycle);

// A loop whose cycles act only on what the index holds: after a cycle that reports it may
// rest (it succeeded, and nothing asks for every cycle to be seen), the loop sleeps through
// its firings until the index changes, or at most `atMost` after that cycle began, and
// then runs at the next firing (at once when one fell due meanwhile). A cycle that rests
// saw the index as it stayed, so running it again would find the same nothing to do.
struct RestUntilChanged {
  std::shared_ptr<ChangeSignal> changes;
  std::chrono::steady_clock::duration atMost{std::chrono::minutes(1)};
};
std::jthread startPeriodicLoop(Context ctx, std::chrono::steady_clock::duration interval,
                               std::function<bool(const Context&)> cycle, RestUntilChanged rest);

}  // namespace tarnwick::runtime
