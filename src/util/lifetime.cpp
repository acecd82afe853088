#include "util/lifetime.hpp"

#include <boost/asio/error.hpp>

namespace mox::detail {

void LifetimeState::terminate() {
  std::optional<std::vector<std::function<void()>>> callbacks;
  decltype(waiters.take_all()) woken;
  {
    std::lock_guard lock(mutex);
    if (!alive) return;
    callbacks.swap(alive);
    // The flag is set before anyone is woken or called back, so every
    // woken task and callback already sees the lifetime terminated.
    terminated.store(true, std::memory_order_release);
    woken = waiters.take_all();
  }
  for (auto& waiter : woken) waiter.handler.complete(error_code{});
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
  std::unique_lock lock(mutex);
  if (!alive) {
    lock.unlock();
    handler.complete(error_code{});
    return;
  }
  waiters.park({}, std::move(handler), weak_from_this(), mutex);
}

}  // namespace mox::detail

namespace mox {

Task<void> LifetimeRef::terminated() const {
  co_await async_wait(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace mox
