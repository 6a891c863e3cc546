/*
 * Withholds the keep-alive once a loop overstays its cycle. Each loop stores its cycle's start in
 * its own atomic, and the watchdog thread checks them all through stalled before each keepAlive.
 */
#include "runtime/watchdog.h"

#include "logging/log.h"
#include "runtime/periodic.h"
#include "util/time_text.h"

namespace tarnwick::runtime {

void LoopMonitor::Loop::begin(Clock::time_point now) {
  // Relaxed order is enough: the number stands alone and publishes no other data.
  since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void LoopMonitor::Loop::end() {
  since_.store(kIdle, std::memory_order_relaxed);
}

std::shared_ptr<LoopMonitor::Loop> LoopMonitor::add(std::string name, Clock::duration allowance) {
  auto loop = std::make_shared<Loop>(std::move(name), allowance);
  std::lock_guard lock(mu_);
  loops_.push_back(loop);
  return loop;
}

std::optional<LoopMonitor::Stall> LoopMonitor::stalled(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  for (const auto& loop : loops_) {
    // Read once, so a cycle ending meanwhile cannot slip kIdle into the subtraction below.
    Clock::rep since = loop->since_.load(std::memory_order_relaxed);
    if (since == Loop::kIdle) continue;
    Clock::duration inCycle = now - Clock::time_point(Clock::duration(since));
    if (inCycle > loop->allowance_) return Stall{loop->name_, inCycle};
  }
  return std::nullopt;
}

std::jthread startWatchdog(Context ctx, std::shared_ptr<const LoopMonitor> monitor,
                           std::chrono::microseconds interval, std::function<void()> keepAlive) {
  return std::jthread([ctx, monitor = std::move(monitor), interval,
                       keepAlive = std::move(keepAlive)](std::stop_token stop) {
    // The loop checks before it waits, so the first keep-alive goes out at once and not one
    // interval late.
    PeriodicTimer timer(interval);
    do {
      if (auto stall = monitor->stalled()) {
        logging::Errorf(ctx,
                        "The %s loop has been in one cycle for %s; no more watchdog keep-alives, "
                        "the service manager restarts the agent",
                        stall->loop, formatDuration(stall->inCycle));
        // Leaving the thread makes the stall final, even if the loop recovers.
        return;
      }
      keepAlive();
    } while (timer.wait(stop));
  });
}

}  // namespace tarnwick::runtime
