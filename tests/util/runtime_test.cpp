#include "util/runtime.hpp"

#include <future>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace mox {
namespace {

using namespace std::chrono_literals;

// A worker that runs one handler for long must not stop the others. The
// long handler here is a timer's completion, so the worker that polled the
// reactor runs it; a second timer armed inside it can only fire if another
// worker takes over the polling. (A scheduler that keeps each worker's
// handlers to itself fails this in most rounds.)
TEST(Runtime, AWorkerHeldByALongHandlerDoesNotHoldTheOthers) {
  for (int round = 0; round < 5; ++round) {
    Runtime rt{2};
    std::promise<void> fired;
    auto fired_future = fired.get_future();
    std::promise<bool> outcome;
    auto first = std::make_shared<asio::steady_timer>(rt.executor(), 1ms);
    auto second = std::make_shared<asio::steady_timer>(rt.executor());
    first->async_wait([&, first, second](error_code) {
      second->expires_after(5ms);
      second->async_wait([&fired, second](error_code) { fired.set_value(); });
      // Held here until the second timer's handler ran on another worker.
      outcome.set_value(fired_future.wait_for(5s) == std::future_status::ready);
    });
    auto held = outcome.get_future();
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(held.get()) << "round " << round;
    rt.shutdown(0ms);
  }
}

}  // namespace
}  // namespace mox
