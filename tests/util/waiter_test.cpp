#include "util/waiter.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace mox {
namespace {

// Handlers parked by hand on an io_context this test runs itself, each with
// a cancellation signal of its own; `outcomes` records how each completed.
class WaiterTest : public ::testing::Test {
 protected:
  using Handler = PendingHandler<error_code>;

  Handler handler(const std::string& name, asio::cancellation_signal& signal) {
    auto record = [this, name](error_code ec) { outcomes.push_back(name + (ec ? ": aborted" : ": woken")); };
    return Handler(asio::bind_cancellation_slot(signal.slot(), record), io.get_executor());
  }

  void run() {
    io.restart();
    io.run();
  }

  asio::io_context io;
  std::vector<std::string> outcomes;
};

struct SlotOwner {
  std::mutex mutex;
  WaitSlot<AbortWithError, error_code> slot;
};

struct ListOwner {
  std::mutex mutex;
  WaitList<int, AbortWithError, error_code> list;
};

// A cancel that comes after its handler was taken must not take the one
// parked after it in the same slot.
TEST_F(WaiterTest, ALateCancelOfASlotLeavesTheNextHandlerParked) {
  auto owner = std::make_shared<SlotOwner>();
  asio::cancellation_signal first, second;
  std::optional<Handler> taken;
  {
    std::lock_guard lock(owner->mutex);
    owner->slot.park(handler("first", first), owner, owner->mutex);
    taken = owner->slot.take();
    owner->slot.park(handler("second", second), owner, owner->mutex);
  }
  taken->complete(error_code{});
  first.emit(asio::cancellation_type::all);
  run();
  EXPECT_EQ(outcomes, std::vector<std::string>{"first: woken"});
  EXPECT_TRUE(owner->slot.occupied());

  second.emit(asio::cancellation_type::all);
  run();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"first: woken", "second: aborted"}));
  EXPECT_FALSE(owner->slot.occupied());
}

// A cancel takes its own handler out of the list and no other; the rest are
// taken in the order they were parked, with their values.
TEST_F(WaiterTest, ACancelUnlinksOnlyItsOwnHandlerFromAList) {
  auto owner = std::make_shared<ListOwner>();
  asio::cancellation_signal signals[3];
  const char* names[3] = {"a", "b", "c"};
  {
    std::lock_guard lock(owner->mutex);
    for (int i = 0; i < 3; ++i) owner->list.park(i, handler(names[i], signals[i]), owner, owner->mutex);
  }
  signals[1].emit(asio::cancellation_type::all);
  std::vector<int> extras;
  {
    std::lock_guard lock(owner->mutex);
    for (auto& woken : owner->list.take_all()) {
      extras.push_back(woken.extra);
      woken.handler.complete(error_code{});
    }
    EXPECT_TRUE(owner->list.empty());
  }
  signals[0].emit(asio::cancellation_type::all);  // taken already: nothing happens
  run();
  EXPECT_EQ(extras, (std::vector<int>{0, 2}));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"b: aborted", "a: woken", "c: woken"}));
}

// Once the owner is gone (its parked handlers with it), a cancel does
// nothing: it touches no freed lock or list.
TEST_F(WaiterTest, ACancelAfterTheOwnerIsGoneDoesNothing) {
  asio::cancellation_signal in_slot, in_list;
  {
    auto slot_owner = std::make_shared<SlotOwner>();
    auto list_owner = std::make_shared<ListOwner>();
    std::lock_guard slot_lock(slot_owner->mutex);
    std::lock_guard list_lock(list_owner->mutex);
    slot_owner->slot.park(handler("slot", in_slot), slot_owner, slot_owner->mutex);
    list_owner->list.park(7, handler("list", in_list), list_owner, list_owner->mutex);
  }
  in_slot.emit(asio::cancellation_type::all);
  in_list.emit(asio::cancellation_type::all);
  run();
  EXPECT_TRUE(outcomes.empty());
}

}  // namespace
}  // namespace mox
