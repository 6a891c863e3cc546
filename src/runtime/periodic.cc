/*
 * Turns a fixed interval into numbered firings and runs cycles on them, each loop on its own
 * thread. Both runners build a StopContext for the cycles, then alternate between waiting on the
 * timer and running one. The second runner may first sleep on a change signal while firings pass.
 */
#include "runtime/periodic.h"

#include <condition_variable>
#include <mutex>

namespace tarnwick::runtime {

PeriodicTimer::PeriodicTimer(Clock::duration interval, Clock::time_point start)
    : interval_(interval), start_(start) {}

void PeriodicTimer::consume(Clock::time_point now) {
  // Firings between the delivered one and now found the single slot full: dropped.
  int64_t elapsed = (now - start_) / interval_;
  // With a 1 second interval, firing 2 picked up late at 4.5 seconds gives max(3, 5), so firings 3
  // and 4 are dropped and 5 is next.
  next_ = std::max(next_ + 1, elapsed + 1);
}

bool PeriodicTimer::wait(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  Clock::time_point due = nextFiring();
  // Nothing notifies this condition variable: only the deadline or a stop ends the wait, and a
  // stop wins over a due firing.
  if (cv.wait_until(lock, stop, due, [] { return false; }), stop.stop_requested()) return false;
  consume(Clock::now());
  return true;
}

std::jthread startPeriodicLoop(Context ctx, std::chrono::steady_clock::duration interval,
                               bool immediate, Cycle cycle) {
  return std::jthread(
      [ctx = std::move(ctx), interval, immediate, cycle = std::move(cycle)](std::stop_token stop) {
        StopContext cycleCtx(ctx, stop);
        if (immediate) cycle(cycleCtx.get());
        PeriodicTimer timer(interval);
        while (timer.wait(stop))
          cycle(cycleCtx.get());
      });
}

std::jthread startPeriodicLoop(Context ctx, std::chrono::steady_clock::duration interval,
                               std::function<bool(const Context&)> cycle, RestUntilChanged rest) {
  return std::jthread([ctx = std::move(ctx), interval, cycle = std::move(cycle),
                       rest = std::move(rest)](std::stop_token stop) {
    StopContext cycleCtx(ctx, stop);
    PeriodicTimer timer(interval);
    bool resting = false;
    uint64_t seen = 0;
    PeriodicTimer::Clock::time_point began{};
    for (;;) {
      // If a 1 second loop rests from second 10 and the index changes at 25.3, the overdue firing
      // 11 is delivered at once and 26 follows.
      if (resting) rest.changes->waitChange(seen, began + rest.atMost, stop);
      if (!timer.wait(stop)) return;
      // Read before the cycle: a change made while it runs, its own writes included, wakes
      // the loop for the next firing.
      seen = rest.changes->generation();
      began = PeriodicTimer::Clock::now();
      resting = cycle(cycleCtx.get());
    }
  });
}

}  // namespace tarnwick::runtime
