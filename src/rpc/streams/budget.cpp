#include "rpc/streams/budget.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace mox {

bool Budget::try_take() {
  auto units = units_.load(std::memory_order_acquire);
  while (units > 0) {
    if (units_.compare_exchange_weak(units, units - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

Task<bool> Budget::take() {
  for (;;) {
    co_await throw_if_cancelled();
    if (try_take()) co_return true;
    auto executor = co_await asio::this_coro::executor;
    auto initiate = [this, &executor](auto handler) {
      PendingHandler<error_code> pending(std::move(handler), executor);
      Waiting& w = *waiting_;
      std::unique_lock lock(w.mutex);
      if (w.closed || units_.load(std::memory_order_acquire) > 0) {
        lock.unlock();
        pending.complete(error_code{});  // re-check in the loop
        return;
      }
      w.waiter.park(std::move(pending), waiting_, w.mutex);
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(initiate, token);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    std::lock_guard lock(waiting_->mutex);
    if (waiting_->closed && units_.load(std::memory_order_acquire) <= 0) co_return false;
  }
}

std::int64_t Budget::refill() {
  std::optional<PendingHandler<error_code>> woken;
  std::int64_t before;
  {
    std::lock_guard lock(waiting_->mutex);
    before = units_.load(std::memory_order_acquire);
    if (before > 0) return before;  // not paused: the resume breaks the convention
    units_.fetch_add(kRefillUnits, std::memory_order_acq_rel);
    woken = waiting_->waiter.take();
  }
  if (woken) woken->complete(error_code{});
  return before;
}

void Budget::close() {
  std::optional<PendingHandler<error_code>> woken;
  {
    std::lock_guard lock(waiting_->mutex);
    waiting_->closed = true;
    woken = waiting_->waiter.take();
  }
  if (woken) woken->complete(error_code{});
}

}  // namespace mox
