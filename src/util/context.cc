/*
 * Keeps cancellation in a tree of shared nodes: a child owns its parent, a parent refers to its
 * children weakly, and cancel() spreads downwards. Deadlines are not signalled; each node gets its
 * effective one when derived, and err() and sleepFor() compare it with the clock. A context
 * without a node has neither.
 */
#include "util/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnwick {

struct Context::CancelNode {
  std::shared_ptr<CancelNode> parent;
  std::optional<Clock::time_point> deadline;  // effective: min of own and parent's

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;                       // guarded by mu
  std::vector<std::weak_ptr<CancelNode>> kids;  // guarded by mu

  void cancel() {
    std::vector<std::weak_ptr<CancelNode>> k;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      // Taking the list under the lock lets the children be cancelled after it is released, so no
      // two node locks are held together.
      k.swap(kids);
    }
    cv.notify_all();
    for (auto& w : k) {
      if (auto c = w.lock()) c->cancel();
    }
  }

  bool isCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

namespace {
const std::shared_ptr<const Tags>& emptyTags() {
  // Never freed, so the list stays valid while statics are destroyed at exit.
  static const auto* t = new std::shared_ptr<const Tags>(std::make_shared<const Tags>());
  return *t;
}
}  // namespace

Context Context::background() {
  Context c;
  c.tags_ = emptyTags();
  return c;
}

Context Context::withTags(Tags extra) const {
  Context c = *this;
  auto t = std::make_shared<Tags>(*tags_);
  for (auto& kv : extra)
    t->push_back(std::move(kv));
  c.tags_ = std::move(t);
  return c;
}

Context Context::withSendObserver(std::shared_ptr<SendObserver> observer) const {
  Context c = *this;
  c.sendObserver_ = std::move(observer);
  return c;
}

const Tags& Context::tags() const {
  return *tags_;
}

std::pair<Context, CancelFunc> Context::withTimeout(Clock::duration timeout) const {
  auto node = std::make_shared<CancelNode>();
  node->parent = node_;
  auto own = Clock::now() + timeout;
  auto parentDeadline = deadline();
  node->deadline = parentDeadline && *parentDeadline < own ? *parentDeadline : own;
  if (node_) {
    // Checking and registering under one lock means a concurrent cancel either finds the child in
    // the list or is seen here.
    std::unique_lock lock(node_->mu);
    if (node_->cancelled) {
      lock.unlock();
      node->cancel();
    } else {
      // Keeps a long-lived parent's list from growing with every finished child.
      std::erase_if(node_->kids, [](const auto& w) { return w.expired(); });
      node_->kids.push_back(node);
    }
  }
  Context c = *this;
  c.node_ = node;
  // The cancel function does not keep the node alive; once the node is gone it does nothing.
  std::weak_ptr<CancelNode> weak = node;
  return {c, [weak] {
            if (auto n = weak.lock()) n->cancel();
          }};
}

std::pair<Context, CancelFunc> Context::withCancel() const {
  // Half the maximum keeps now + timeout from overflowing; the parent's deadline, or none, then
  // replaces the result.
  auto [c, cancel] = withTimeout(Clock::duration::max() / 2);
  c.node_->deadline = deadline();
  return {c, cancel};
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

std::optional<Error> Context::err() const {
  // Looks at the ancestors too, as a cancel may not have reached this node yet. Cancellation wins
  // over a passed deadline.
  for (auto* n = node_.get(); n; n = n->parent.get()) {
    if (n->isCancelled()) return Error::of(kCancelled);
  }
  if (node_ && node_->deadline && Clock::now() >= *node_->deadline) {
    return Error::of(kDeadlineExceeded);
  }
  return std::nullopt;
}

bool Context::done() const {
  return err().has_value();
}

bool Context::sleepFor(Clock::duration d) const {
  if (!node_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  auto until = Clock::now() + d;
  // With the deadline 2 s away, a 5 s sleep ends after 2 s and returns false; a 1 s sleep returns
  // true.
  bool cut = node_->deadline && *node_->deadline < until;
  if (cut) until = *node_->deadline;
  std::unique_lock lock(node_->mu);
  if (node_->cv.wait_until(lock, until, [&] { return node_->cancelled; })) return false;
  return !cut;
}

}  // namespace tarnwick
