#include "util/queue.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "support/async.hpp"
#include "util/race.hpp"
#include "util/scope.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;

class QueueTest : public ::testing::Test {
 protected:
  Runtime rt{2};
};

TEST_F(QueueTest, BoundedQueueKeepsOrderAndMakesSendersWait) {
  auto [tx, rx] = make_queue<int>(4);
  auto sender = spawn_task(rt.executor(), "producer", [tx = tx]() -> Task<void> {
    for (int i = 0; i < 1000; ++i) co_await tx.send(i);
  });
  // The producer holds its own copy. Without this reset the test's handle would keep the queue
  // open and the receive loop would never end.
  tx.reset();
  auto received = testing::run_on(rt, [rx = std::move(rx)]() -> Task<std::vector<int>> {
    std::vector<int> out;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // An empty optional ends the loop, once the last sender is gone and the buffered items have
    // been taken.
    while (auto item = co_await rx.receive()) {
      out.push_back(*item);
      if (out.size() % 100 == 0) {  // a slow consumer: the producer must wait, not drop
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return out;
  });
  ASSERT_EQ(received.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(received[i], i);
}

TEST_F(QueueTest, TrySendReportsFullAndClosed) {
  auto [tx, rx] = make_queue<int>(1);
  int a = 1, b = 2;
  EXPECT_EQ(tx.try_send(a), TrySend::Sent);
  EXPECT_EQ(tx.try_send(b), TrySend::Full);
  // Starts as true so that the check below proves the call wrote false: the queue is empty but a
  // sender still exists.
  bool closed = true;
  EXPECT_EQ(rx.try_receive(closed), 1);
  EXPECT_FALSE(rx.try_receive(closed).has_value());
  EXPECT_FALSE(closed);
  rx.reset();
  EXPECT_EQ(tx.try_send(b), TrySend::Closed);
}

TEST_F(QueueTest, BufferedItemsOutliveTheLastSender) {
  // With 0 as the argument, two items are accepted although nothing is received in between, so 0
  // does not mean a queue without room.
  auto [tx, rx] = make_queue<std::string>(0);
  std::string s = "a";
  ASSERT_EQ(tx.try_send(s), TrySend::Sent);
  auto copy = tx;
  tx.reset();
  s = "b";
  ASSERT_EQ(copy.try_send(s), TrySend::Sent);
  copy.reset();
  auto items = testing::run_on(rt, [rx = std::move(rx)]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await rx.receive()) out.push_back(*item);
    co_return out;
  });
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
}

TEST_F(QueueTest, WaitingSenderFailsWhenReceiverIsDropped) {
  auto [tx, rx] = make_queue<int>(1);
  int first = 0;
  // Fills the single slot, so the later send has to wait until the receiver is dropped and then
  // returns false.
  ASSERT_EQ(tx.try_send(first), TrySend::Sent);
  std::thread dropper([&rx] {
    std::this_thread::sleep_for(20ms);
    rx.reset();
  });
  bool sent = testing::run_on(rt, [tx = tx]() -> Task<bool> { co_return co_await tx.send(1); });
  dropper.join();
  EXPECT_FALSE(sent);
}

TEST_F(QueueTest, ASenderLearnsOnceThatTheReceiverIsGone) {
  int calls = 0;
  auto [tx, rx] = make_queue<int>(1);
  tx.on_receiver_gone([&calls] { ++calls; });
  EXPECT_EQ(calls, 0);
  rx.reset();
  EXPECT_EQ(calls, 1);

  // Already gone: told at once.
  tx.on_receiver_gone([&calls] { ++calls; });
  EXPECT_EQ(calls, 2);

  // Taken back: not told.
  auto [tx2, rx2] = make_queue<int>(1);
  tx2.on_receiver_gone([&calls] { ++calls; });
  tx2.on_receiver_gone({});
  rx2.reset();
  EXPECT_EQ(calls, 2);
}

TEST_F(QueueTest, CancelledReceiveLeavesQueueUsable) {
  auto [tx, rx] = make_queue<int>(8);
  Lifetime stop;
  auto ref = stop.ref();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.terminate();
  });
  // The outer optional is empty when termination wins; an empty inner one would mean a closed
  // queue. The receiver is captured by reference because it is used again after the race.
  auto got = testing::run_on(rt, [&rx = rx, ref]() -> Task<std::optional<std::optional<int>>> {
    co_return co_await until_terminated(ref, rx.receive());
  });
  stopper.join();
  EXPECT_FALSE(got.has_value());
  int v = 5;
  EXPECT_EQ(tx.try_send(v), TrySend::Sent);
  bool closed = false;
  // The abandoned receive must not swallow the item sent after it was cancelled.
  EXPECT_EQ(rx.try_receive(closed), 5);
}

}  // namespace
}  // namespace mox
