// Races between a computation and an event: run until a lifetime terminates
// (`until_terminated`) or until a time limit (`with_timeout`). Whichever ends
// first decides; the loser is cancelled and dropped at its current
// suspension point. Both sides run on the caller's executor (its strand).
#pragma once

#include <chrono>
#include <optional>

#include "util/asio.hpp"
#include "util/lifetime.hpp"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

namespace mox {

namespace detail {

template <class T>
Task<std::optional<T>> as_optional(Task<T> computation) {
  co_return std::optional<T>(co_await std::move(computation));
}

template <class T, class Op>
Task<std::optional<T>> race_against(Task<T> computation, Op event) {
  auto ex = co_await asio::this_coro::executor;
  // Spawned results must be default-constructible: carry the value in an optional.
  auto spawned = asio::co_spawn(ex, as_optional(std::move(computation)), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(spawned), std::move(event));
  auto [order, error, value, event_ec] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)event_ec;
  co_await throw_if_cancelled();
  if (order[0] != 0) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::move(value);
}

template <class Op>
Task<bool> race_against(Task<void> computation, Op event) {
  auto ex = co_await asio::this_coro::executor;
  auto spawned = asio::co_spawn(ex, std::move(computation), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(spawned), std::move(event));
  auto [order, error, event_ec] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)event_ec;
  co_await throw_if_cancelled();
  if (order[0] != 0) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace detail

// The computation's value, or nullopt when the lifetime terminated first.
template <class T>
Task<std::optional<T>> until_terminated(LifetimeRef lifetime, Task<T> computation) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await detail::race_against(std::move(computation), lifetime.async_wait(ex, asio::deferred));
}

// True when the computation completed, false when the lifetime terminated first.
Task<bool> until_terminated(LifetimeRef lifetime, Task<void> computation);

// True when the computation completed within `limit`.
Task<bool> with_timeout(std::chrono::steady_clock::duration limit, Task<void> computation);

// The computation's value, or nullopt when `limit` passed first.
template <class T>
Task<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> computation) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_return co_await detail::race_against(std::move(computation), timer.async_wait(asio::deferred));
}

}  // namespace mox
