// The waiting side of the daemon's own awaitables (queues, lifetimes, stream
// budgets, the blocking pool's bridge): completion handlers parked under the
// lock of the object they wait on, and the cancellation protocol that goes
// with them. A handler parked with a connected cancellation slot is
// unlinked by a cancel under that same lock and completed with the aborted
// outcome. Whoever unlinks a handler completes it, exactly once, outside the
// lock (PendingHandler posts, never runs inline). A cancel holds only weak
// references: once the owner is gone it does nothing.
//
// WaitSlot holds at most one handler and costs no allocation; WaitList holds
// any number, each with an `Extra` value (a queued item, say). Both are
// guarded by the owner's mutex: every member is called with it held, and
// what take() returns is completed after it is released.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>

#include "util/asio.hpp"

namespace mox {

// `Abort` is a stateless callable that completes a handler with the
// aborted outcome: `Abort{}(handler)`.
template <class Abort, class... Args>
class WaitSlot {
 public:
  using Handler = PendingHandler<Args...>;

  bool occupied() const { return handler_.has_value(); }

  // Parks `handler`; the slot must be empty. `owner` keeps `mutex` (which
  // the caller holds) and this slot alive.
  void park(Handler handler, std::weak_ptr<const void> owner, std::mutex& mutex) {
    auto slot = handler.slot();
    handler_.emplace(std::move(handler));
    const std::uint64_t parked = ++parked_;
    if (!slot.is_connected()) return;
    slot.assign([owner = std::move(owner), mutex = &mutex, self = this, parked](asio::cancellation_type) {
      auto alive = owner.lock();
      if (!alive) return;
      std::optional<Handler> cancelled;
      {
        std::lock_guard lock(*mutex);
        // Another handler may have been parked since: only this one goes.
        if (self->parked_ == parked) cancelled = self->take();
      }
      if (cancelled) Abort{}(*cancelled);
    });
  }

  // Unlinks the parked handler, if any, for the caller to complete.
  std::optional<Handler> take() {
    std::optional<Handler> out;
    out.swap(handler_);
    return out;
  }

 private:
  std::optional<Handler> handler_;
  std::uint64_t parked_ = 0;  // counts parks, so a late cancel knows its own
};

template <class Extra, class Abort, class... Args>
class WaitList {
 public:
  using Handler = PendingHandler<Args...>;
  struct Woken {
    Extra extra;
    Handler handler;
  };

  bool empty() const { return nodes_.empty(); }

  // Parks `handler` with `extra` at the end of the list; `owner` keeps
  // `mutex` (which the caller holds) and this list alive.
  void park(Extra extra, Handler handler, std::weak_ptr<const void> owner, std::mutex& mutex) {
    auto slot = handler.slot();
    auto node = std::make_shared<Node>(Node{std::move(extra), std::move(handler), {}, true});
    node->position = nodes_.insert(nodes_.end(), node);
    if (!slot.is_connected()) return;
    slot.assign([owner = std::move(owner), mutex = &mutex, self = this,
                 weak = std::weak_ptr<Node>(node)](asio::cancellation_type) {
      auto alive = owner.lock();
      auto cancelled = weak.lock();
      if (!alive || !cancelled) return;
      {
        std::lock_guard lock(*mutex);
        if (!cancelled->linked) return;
        self->unlink(*cancelled);
      }
      Abort{}(cancelled->handler);
    });
  }

  // Unlinks the first parked handler, if any, for the caller to complete.
  std::optional<Woken> take_first() {
    if (nodes_.empty()) return std::nullopt;
    Node& node = *nodes_.front();
    Woken woken{std::move(node.extra), std::move(node.handler)};
    unlink(node);
    return woken;
  }

  // Unlinks every parked handler, in order.
  std::list<Woken> take_all() {
    std::list<Woken> all;
    while (auto woken = take_first()) all.push_back(std::move(*woken));
    return all;
  }

 private:
  struct Node {
    Extra extra;
    Handler handler;
    typename std::list<std::shared_ptr<Node>>::iterator position;
    bool linked;
  };

  void unlink(Node& node) {
    node.linked = false;
    nodes_.erase(node.position);  // may drop the last reference to `node`
  }

  std::list<std::shared_ptr<Node>> nodes_;
};

// The aborted outcomes of the handlers the daemon parks.
struct AbortWithError {
  template <class Handler>
  void operator()(Handler& handler) const {
    handler.complete(error_code(asio::error::operation_aborted));
  }
};

}  // namespace mox
