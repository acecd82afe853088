/*
 * Covers computations without a value: both functions pair one with a deferred wait in
 * detail::race_against.
 */
#include "util/race.hpp"

namespace mox {

Task<bool> until_terminated(LifetimeRef lifetime, Task<void> computation) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await detail::race_against(std::move(computation), lifetime.async_wait(ex, asio::deferred));
}

Task<bool> with_timeout(std::chrono::steady_clock::duration limit, Task<void> computation) {
  // Kept in this coroutine's frame, so the timer outlives the awaited race.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_return co_await detail::race_against(std::move(computation), timer.async_wait(asio::deferred));
}

}  // namespace mox
