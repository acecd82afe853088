// Budget: the producer's side of the Pause/Resume convention for one stream
// the daemon sends. A new budget holds 100 units; each StreamData takes one;
// when none is left the producer announces a pause and waits until a
// StreamResumed adds 100 more. Shared by the stream's registry entry (which
// refills it) and its pump job (which withdraws); one withdrawer at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "util/asio.hpp"
#include "util/waiter.hpp"

namespace mox {

class Budget {
 public:
  static constexpr std::int64_t kInitialUnits = 100;
  static constexpr std::int64_t kRefillUnits = 100;

  // Takes one unit if one is available and the budget is open.
  bool try_take();
  // Waits until a unit can be taken and takes it; false once close() has
  // been called and no unit is left (the daemon never closes a budget: its
  // pump ends when the stream does). Throws operation_aborted when the
  // waiter is aborted.
  Task<bool> take();
  // Adds the refill amount and wakes the waiter, when no unit is left.
  // Returns the units that were available before; a budget that still had
  // some is left as it is (the consumer broke the convention).
  std::int64_t refill();
  void close();
  std::int64_t available() const { return units_.load(std::memory_order_acquire); }

 private:
  // What a waiting take() shares with its cancellation slot, which may
  // outlive the budget.
  struct Waiting {
    std::mutex mutex;  // guards `closed` and `waiter`
    bool closed = false;
    WaitSlot<AbortWithError, error_code> waiter;
  };

  std::atomic<std::int64_t> units_{kInitialUnits};
  std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
};

}  // namespace mox
