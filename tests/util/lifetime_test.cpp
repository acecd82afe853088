#include "util/lifetime.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "support/async.hpp"
#include "util/race.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;

// The second callback records 2 only if it already sees the terminated flag, and -2 otherwise. The
// single comparison with {1, 2} thus checks order, flag and the absence of a second run.
TEST(Lifetime, TerminateRunsCallbacksOnceInOrderAndSecondCallDoesNothing) {
  Lifetime lifetime;
  std::vector<int> calls;
  lifetime.on_terminate([&] { calls.push_back(1); });
  lifetime.on_terminate([&] {
    // The flag is already set when callbacks run.
    calls.push_back(lifetime.is_terminated() ? 2 : -2);
  });
  EXPECT_FALSE(lifetime.is_terminated());
  lifetime.terminate();
  lifetime.terminate();
  EXPECT_TRUE(lifetime.is_terminated());
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

// A late registration is not lost: the callback has run by the time on_terminate returns, on the
// caller's own thread.
TEST(Lifetime, CallbackAfterTerminationRunsSynchronously) {
  Lifetime lifetime;
  lifetime.terminate();
  bool ran = false;
  lifetime.on_terminate([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Lifetime, CallbackMayRegisterOnAndTerminateTheSameLifetime) {
  Lifetime lifetime;
  int nested = 0;
  lifetime.on_terminate([&] {
    lifetime.terminate();                      // no deadlock, no second run
    lifetime.on_terminate([&] { ++nested; });  // runs at once
  });
  lifetime.terminate();
  EXPECT_EQ(nested, 1);
}

TEST(Lifetime, DroppingOwnerTerminatesButDroppingRefDoesNot) {
  // Declared outside the block so that it outlives the owner and can still be queried afterwards.
  std::optional<LifetimeRef> observer;
  int called = 0;
  {
    Lifetime owner;
    observer = owner.ref();
    { LifetimeRef copy = owner.ref(); }
    EXPECT_FALSE(observer->is_terminated());
    observer->on_terminate([&] { ++called; });
  }
  EXPECT_TRUE(observer->is_terminated());
  EXPECT_EQ(called, 1);
}

// Four threads compete to terminate one lifetime with ten callbacks. The count must be 10, not up
// to 40, and the 50 rounds give the threads more chances to overlap.
TEST(Lifetime, ConcurrentTerminationRunsCallbacksOnce) {
  for (int round = 0; round < 50; ++round) {
    Lifetime lifetime;
    std::atomic<int> calls{0};
    for (int i = 0; i < 10; ++i) lifetime.on_terminate([&] { ++calls; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { lifetime.terminate(); });
    // Joining first ensures that no callback is still running when the counter is read and the
    // lifetime destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 10);
  }
}

class LifetimeAsync : public ::testing::Test {
 protected:
  Runtime rt{2};
};

TEST_F(LifetimeAsync, WaiterIsWokenFromAnotherThreadAndSeesTermination) {
  Lifetime lifetime;
  auto ref = lifetime.ref();
  // The pause gives the waiter time to suspend first, so that it is really woken from another
  // thread. The expected result is the same if termination comes earlier.
  std::thread terminator([&] {
    std::this_thread::sleep_for(20ms);
    lifetime.terminate();
  });
  bool seen = testing::run_on(rt, [ref]() -> Task<bool> {
    co_await ref.terminated();
    co_return ref.is_terminated();
  });
  terminator.join();
  EXPECT_TRUE(seen);
}

TEST_F(LifetimeAsync, WaitAfterTerminationCompletesAtOnce) {
  Lifetime lifetime;
  lifetime.terminate();
  auto ref = lifetime.ref();
  EXPECT_NO_THROW(testing::run_on(rt, [ref]() -> Task<void> { co_await ref.terminated(); }));
}

TEST_F(LifetimeAsync, UntilTerminatedReportsWhichCameFirst) {
  Lifetime lifetime;
  auto ref = lifetime.ref();
  auto value = testing::run_on(rt, [ref]() -> Task<std::optional<int>> {
    // The computation finishes without waiting, so its value 7 comes back inside the optional; an
    // empty optional would mean that termination won.
    co_return co_await until_terminated(ref, []() -> Task<int> { co_return 7; }());
  });
  EXPECT_EQ(value, 7);

  // A computation that would wait for ever is dropped when termination wins:
  // by the time the race reports, its frame (and what it holds) is gone.
  std::thread terminator([&] {
    std::this_thread::sleep_for(20ms);
    lifetime.terminate();
  });
  auto [outcome, released] = testing::run_on(rt, [ref]() -> Task<std::pair<std::optional<int>, bool>> {
    auto forever = [](std::shared_ptr<int> held) -> Task<int> {
      // The one-hour timer cannot finish during the test, so the race ends only if termination
      // cancels this wait.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
      co_return *held;
    };
    // Ownership moves into the coroutine and the test keeps just a weak pointer. That pointer can
    // expire only when the coroutine's copy has been destroyed.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    auto result = co_await until_terminated(ref, forever(std::move(held)));
    co_return std::make_pair(result, watch.expired());
  });
  terminator.join();
  EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(released);
}

TEST_F(LifetimeAsync, CancelledWaitLeavesNoWaiterBehind) {
  // Many timeouts against a long-lived lifetime must not accumulate waiters
  // (each race unregisters its wait when the other side wins).
  Lifetime lifetime;
  auto ref = lifetime.ref();
  int completed = testing::run_on(rt, [ref]() -> Task<int> {
    int done = 0;
    for (int i = 0; i < 200; ++i) {
      // The computation returns nothing, so the result only tells who won: true when the
      // computation finished first. All 200 rounds must count.
      if (co_await until_terminated(ref, []() -> Task<void> { co_return; }())) ++done;
    }
    co_return done;
  });
  EXPECT_EQ(completed, 200);
  // Terminating now must find no stale waiter with a dangling handler.
  lifetime.terminate();
}

}  // namespace
}  // namespace mox
