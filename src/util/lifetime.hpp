// Lifetime: a one-way termination token (alive, then terminated once) with
// callbacks and asynchronous waits. `Lifetime` owns the token and terminates
// it when dropped; `LifetimeRef` only observes (and may terminate
// explicitly). Every operation is safe from any thread; callbacks and wakeups
// run with no lock held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "util/asio.hpp"
#include "util/error.hpp"
#include "util/waiter.hpp"

namespace mox {

namespace detail {

struct LifetimeState : std::enable_shared_from_this<LifetimeState> {
  using WaitHandler = PendingHandler<error_code>;

  std::mutex mutex;
  std::optional<std::vector<std::function<void()>>> alive{std::in_place};
  WaitList<std::monostate, AbortWithError, error_code> waiters;  // guarded by mutex
  std::atomic<bool> terminated{false};

  void terminate();
  void on_terminate(std::function<void()> callback);
  void start_wait(WaitHandler handler);
};

}  // namespace detail

class LifetimeRef {
 public:
  // A lifetime that never ends, for work that no call can stop: it is never
  // terminated, and only is_terminated() may be asked of it.
  LifetimeRef() = default;

  void terminate() const { state_->terminate(); }
  bool is_terminated() const { return state_ && state_->terminated.load(std::memory_order_acquire); }

  // Registers a one-shot callback; runs it at once, on this thread, when the
  // lifetime is already terminated.
  void on_terminate(std::function<void()> callback) const { state_->on_terminate(std::move(callback)); }

  // Completes when the lifetime is terminated (at once if it already is),
  // on the handler's executor or else on `executor`. Cancellable through the
  // handler's cancellation slot.
  template <class Token>
  auto async_wait(const Executor& executor, Token&& token) const {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<detail::LifetimeState> state, Executor ex) {
          state->start_wait(detail::LifetimeState::WaitHandler(std::move(handler), ex));
        },
        token, state_, executor);
  }

  // Awaits termination; throws operation_aborted when the waiter is cancelled.
  Task<void> terminated() const;

  bool same_as(const LifetimeRef& other) const { return state_ == other.state_; }

 protected:
  explicit LifetimeRef(std::shared_ptr<detail::LifetimeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::LifetimeState> state_;
};

// What blocking work returns when it stops early because its lifetime
// ended (the call was cancelled, or its client went): nobody reads it.
inline Error stopped_error() { return Error("stopped: the call has ended"); }

class Lifetime : public LifetimeRef {
 public:
  Lifetime() : LifetimeRef(std::make_shared<detail::LifetimeState>()) {}
  ~Lifetime() {
    if (state_) state_->terminate();
  }
  Lifetime(Lifetime&&) noexcept = default;
  Lifetime& operator=(Lifetime&& other) noexcept {
    if (this != &other) {
      if (state_) state_->terminate();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  LifetimeRef ref() const { return LifetimeRef(*this); }
};

}  // namespace mox
