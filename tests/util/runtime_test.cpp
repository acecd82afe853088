#include "util/runtime.hpp"

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace mox {
namespace {

using namespace std::chrono_literals;

// A worker that runs one handler for long must not stop the others. The
// long handler here is a timer's completion, so the worker that polled the
// reactor runs it and leaves the reactor unpolled; a second timer armed
// inside it can only fire if another worker is brought in to poll.
TEST(Runtime, AWorkerHeldByALongHandlerDoesNotHoldTheOthers) {
  for (int round = 0; round < 5; ++round) {
    Runtime rt{2};
    std::promise<void> fired;
    auto fired_future = fired.get_future();
    std::promise<bool> outcome;
    auto first = std::make_shared<asio::steady_timer>(rt.executor(), 1ms);
    auto second = std::make_shared<asio::steady_timer>(rt.executor(), 5ms);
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

// The watchdog relieves only a worker that is inside a handler: after a
// burst of short handlers, one that throws and one that ran long, an idle
// runtime gets no more relief posts.
TEST(Runtime, TheWatchdogPostsNothingWhileTheWorkersAreIdle) {
  Runtime rt{2};
  std::promise<void> done;
  asio::post(rt.executor(), [&done] {
    std::this_thread::sleep_for(20ms);
    done.set_value();
  });
  done.get_future().wait();
  std::this_thread::sleep_for(10ms);
  EXPECT_GT(rt.watchdog().relief_posts(), 0u) << "a handler 20 ms long went unnoticed";

  for (int i = 0; i < 1000; ++i) asio::post(rt.executor(), [] {});
  asio::post(rt.executor(), [] { throw std::runtime_error("handler failure for the test"); });
  std::promise<void> drained;
  asio::post(rt.executor(), [&drained] { drained.set_value(); });
  drained.get_future().wait();
  std::this_thread::sleep_for(10ms);

  const auto before = rt.watchdog().relief_posts();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rt.watchdog().relief_posts(), before);
  rt.shutdown(0ms);
}

}  // namespace
}  // namespace mox
