// Test helpers for asynchronous code: a runtime, running a coroutine to its
// end from the test thread with a deadline, and waiting for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "util/runtime.hpp"

namespace mox::testing {

inline constexpr auto kDeadline = std::chrono::seconds(10);

// Runs `make()`'s coroutine on its own strand and waits for its result;
// throws when it does not finish within the deadline.
template <class F>
auto run_on(Runtime& rt, F make) {
  auto strand = asio::make_strand(rt.executor());
  auto future = asio::co_spawn(strand, std::move(make), asio::use_future);
  if (future.wait_for(kDeadline) != std::future_status::ready)
    throw std::runtime_error("coroutine did not finish before the deadline");
  return future.get();
}

// Polls `condition` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kDeadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace mox::testing
