#include "util/runtime.hpp"

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "support/async.hpp"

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

// Work held for good (a lock never released, a hung mount) on every thread
// the pool starts at once must not keep later work waiting: the pool starts
// more threads for it. At shutdown the held threads are abandoned, and
// shutdown says so instead of waiting for them.
TEST(BlockingPool, HeldThreadsNeitherBlockLaterWorkNorShutdown) {
  BlockingPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const size_t held = 3 * BlockingPool::kMinCoreThreads + Runtime::available_cpus();
  for (size_t i = 0; i < held; ++i) pool.submit([released] { released.wait(); });
  std::promise<void> ran;
  auto later = ran.get_future();
  pool.submit([&ran] { ran.set_value(); });
  EXPECT_EQ(later.wait_for(10s), std::future_status::ready);
  EXPECT_GT(pool.thread_count(), held);

  EXPECT_FALSE(pool.shutdown(50ms));
  release.set_value();  // the abandoned threads end on their own
}

// A broken invariant in pool work is raised again in the coroutine that
// awaited it, which is not left waiting.
TEST(BlockingPool, AnExceptionInTheWorkReachesItsCaller) {
  Runtime rt{1};
  auto outcome = testing::run_on(rt, [&]() -> Task<std::string> {
    auto work = []() -> int { throw std::logic_error("broken in the pool"); };
    try {
      co_await rt.blocking().run(std::move(work));
    } catch (const std::logic_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no exception");
  });
  EXPECT_EQ(outcome, "broken in the pool");
  rt.shutdown(0ms);
}

}  // namespace
}  // namespace mox
