#include "util/lifetime.hpp"

#include <boost/asio/error.hpp>

namespace mox::detail {

void LifetimeState::terminate() {
  std::optional<std::vector<std::function<void()>>> callbacks;
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex);
    if (!alive) return;
    callbacks.swap(alive);
    // The flag is set before anyone is woken or called back, so every
    // woken task and callback already sees the lifetime terminated.
    terminated.store(true, std::memory_order_release);
    woken.swap(waiters);
    for (auto& waiter : woken) waiter->linked = false;
  }
  for (auto& waiter : woken) waiter->handler.complete(error_code{});
  for (auto& callback : *callbacks) callback();
}

void LifetimeState::on_terminate(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex);
    if (alive) {
      alive->push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void LifetimeState::start_wait(WaitHandler handler) {
  auto slot = handler.slot();
  std::unique_lock lock(mutex);
  if (!alive) {
    lock.unlock();
    handler.complete(error_code{});
    return;
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->handler = std::move(handler);
  waiter->position = waiters.insert(waiters.end(), waiter);
  waiter->linked = true;
  if (slot.is_connected()) {
    // The slot handler may run on another thread than terminate(); whoever
    // unlinks the waiter under the lock completes it, exactly once.
    slot.assign([self = weak_from_this(), w = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
      auto state = self.lock();
      auto cancelled = w.lock();
      if (!state || !cancelled) return;
      {
        std::lock_guard guard(state->mutex);
        if (!cancelled->linked) return;
        cancelled->linked = false;
        state->waiters.erase(cancelled->position);
      }
      cancelled->handler.complete(error_code(asio::error::operation_aborted));
    });
  }
}

}  // namespace mox::detail

namespace mox {

Task<void> LifetimeRef::terminated() const {
  co_await async_wait(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace mox
