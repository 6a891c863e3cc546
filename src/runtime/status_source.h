// The agent's status for GET /v1/status and the backlog gauges: gathered on each request
// from what the runtime's components keep in memory (the platform contact log, the uploads
// in progress, retention's state) and from a few indexed counts of the index, so that an
// answer costs the same whatever the index holds. Safe for concurrent use; it keeps no
// state of its own beyond what is fixed at start-up and the watch's state.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "controller/imports.h"
#include "controller/retention.h"
#include "database/database.h"
#include "platform/contact_log.h"
#include "server/status.h"
#include "util/context.h"

namespace tarnwick::runtime {

// Who the agent is, as start-up learnt it.
struct StatusIdentity {
  std::string mode;  // "hosted" or "self-managed"
  std::optional<std::string> deviceId, deviceName;
  std::optional<std::string> siteId;
};

class StatusSource {
 public:
  // Failed deletions listed at most (the count says how many there are).
  static constexpr size_t kMaxListedDeletions = 20;
  // The unreported recordings an answer counts at most: the count walks the rows past the
  // last-reported mark, and an answer must cost the same whatever the backlog. The gauge
  // counts them all (at each scrape).
  static constexpr int64_t kMaxCountedUnreported = 1000;

  enum class WatchState { kOff, kWatching, kStopped };

  // What the answer is gathered from.
  struct Parts {
    std::shared_ptr<database::DB> db;
    std::shared_ptr<const controller::Imports> imports;
    std::shared_ptr<const controller::Retention> retention;
    std::shared_ptr<platform::ContactLog> contacts;
    StatusIdentity identity;
    std::string storageRoot;  // absolute, or empty
    std::string vardir;
    TimePoint startedAt{};
    std::chrono::steady_clock::time_point startedSteady{};
  };
  explicit StatusSource(Parts parts) : p_(std::move(parts)) {}

  server::AgentStatus snapshot(const Context& ctx) const;
  // Sets the backlog gauges from the index's counts (run before each scrape).
  void refreshGauges(const Context& ctx) const;
  void setWatchState(WatchState state) { watch_.store(state); }

 private:
  const Parts p_;
  std::atomic<WatchState> watch_{WatchState::kOff};
};

}  // namespace tarnwick::runtime
