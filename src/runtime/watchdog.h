// The service watchdog: the background loops report each cycle to a LoopMonitor, and the
// watchdog task sends the keep-alive only while no loop has been inside one cycle for
// longer than that loop's allowance. A wedged loop (a lock never released, a peer that
// never answers) thus stops the keep-alive and the service manager restarts the agent.
// LoopMonitor and its entries are safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/context.h"

namespace tarnwick::runtime {

// How long one cycle may take before its loop counts as wedged. An import cycle uploads
// recordings, which on a slow shared link can take hours; every other cycle is a few
// platform requests and database statements.
inline constexpr std::chrono::hours kCycleAllowance{1};
inline constexpr std::chrono::hours kImportCycleAllowance{12};

class LoopMonitor {
 public:
  using Clock = std::chrono::steady_clock;

  // One loop's entry: begin() and end() bracket each of its cycles.
  class Loop {
   public:
    Loop(std::string name, Clock::duration allowance)
        : name_(std::move(name)), allowance_(allowance) {}
    void begin(Clock::time_point now = Clock::now());
    void end();

   private:
    friend class LoopMonitor;
    const std::string name_;
    const Clock::duration allowance_;
    // When the running cycle began (steady clock ticks), or kIdle between cycles.
    static constexpr Clock::rep kIdle = -1;
    std::atomic<Clock::rep> since_{kIdle};
  };

  struct Stall {
    std::string loop;
    Clock::duration inCycle;
  };

  std::shared_ptr<Loop> add(std::string name, Clock::duration allowance = kCycleAllowance);
  // The first loop that has been inside one cycle for longer than its allowance.
  std::optional<Stall> stalled(Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Loop>> loops_;  // guarded by mu_
};

// cycle, bracketed by the loop's begin() and end(); the arguments are passed on.
template <class F>
auto monitoredCycle(std::shared_ptr<LoopMonitor::Loop> loop, F cycle) {
  return [loop = std::move(loop), cycle = std::move(cycle)](auto&&... args) {
    struct End {
      LoopMonitor::Loop& l;
      ~End() { l.end(); }
    } end{*loop};
    loop->begin();
    return cycle(std::forward<decltype(args)>(args)...);
  };
}

// The watchdog task: every `interval` calls keepAlive while no loop is stalled. The first
// stall writes ERROR "The %s loop has been in one cycle for %s; no more watchdog
// keep-alives, the service manager restarts the agent" and ends the keep-alives for good.
std::jthread startWatchdog(Context ctx, std::shared_ptr<const LoopMonitor> monitor,
                           std::chrono::microseconds interval, std::function<void()> keepAlive);

}  // namespace tarnwick::runtime
