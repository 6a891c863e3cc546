// Context: handed first to every operation that can block. It carries the log tags of
// AddTags (an immutable list shared by derived contexts), cancellation, an optional
// deadline and, for an upload, the observer of the bytes it sends. Deriving never changes the
// parent; cancelling a parent cancels every context derived from it. Contexts are cheap to copy and
// safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"

namespace tarnwick {

using TagValue = std::variant<std::string, int64_t>;
using Tags = std::vector<std::pair<std::string, TagValue>>;

class Context;
using CancelFunc = std::function<void()>;

// Told how many request body bytes the operations run under a context have handed to the
// network (or, for a local destination, written): what an upload's progress counts. Bytes
// sent again after a failure are told again. Called from any thread.
class SendObserver {
 public:
  virtual ~SendObserver() = default;
  virtual void sent(int64_t bytes) = 0;
  // The upload resumes an earlier one whose first bytes the destination holds already:
  // they are not sent again.
  virtual void resumed(int64_t /*bytesHeld*/) {}
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no tags, no deadline.
  static Context background();

  // A context with the parent's tags followed by extra; cancellation is shared.
  Context withTags(Tags extra) const;
  const Tags& tags() const;

  // A context whose operations tell observer the bytes they send; contexts derived from it
  // keep it. The context shares its ownership.
  Context withSendObserver(std::shared_ptr<SendObserver> observer) const;
  // The observer of the bytes sent, or nullptr.
  SendObserver* sendObserver() const { return sendObserver_.get(); }

  // A child that ends when cancel() is called or the parent ends.
  std::pair<Context, CancelFunc> withCancel() const;
  // A child that also ends after timeout; cancel() releases it early.
  std::pair<Context, CancelFunc> withTimeout(Clock::duration timeout) const;

  bool done() const;
  // Why the context ended (kCancelled or kDeadlineExceeded), or nullopt while it runs.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for d or until the context ends; false when the context ended first.
  bool sleepFor(Clock::duration d) const;

  struct CancelNode;

 private:
  std::shared_ptr<const Tags> tags_;
  std::shared_ptr<CancelNode> node_;
  std::shared_ptr<SendObserver> sendObserver_;
};

}  // namespace tarnwick
