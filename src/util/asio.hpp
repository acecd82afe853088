// Common Boost.Asio names used across the daemon, and PendingHandler, the
// type-erased completion handler of the daemon's own asynchronous
// operations. It completes only by posting to the handler's associated
// executor, never inline (an inline completion can recurse without bound).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mox {

namespace asio = boost::asio;
using boost::system::error_code;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

template <class... Args>
class PendingHandler {
 public:
  PendingHandler() = default;
  // `fallback` runs the completion when the handler has no executor of its
  // own (as inside a parallel group); it is the initiating side's executor.
  template <class Handler>
  PendingHandler(Handler handler, const Executor& fallback)
      : impl_(std::make_unique<Impl<Handler>>(std::move(handler), fallback)) {}

  explicit operator bool() const { return impl_ != nullptr; }

  asio::cancellation_slot slot() const { return impl_ ? impl_->slot() : asio::cancellation_slot(); }

  // Posts the completion to the handler's executor and empties this.
  void complete(Args... args) {
    auto impl = std::move(impl_);
    impl->post(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args&&... args) = 0;
    virtual asio::cancellation_slot slot() const = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    Impl(Handler h, const Executor& fallback)
        : executor(asio::get_associated_executor(h, fallback)), handler(std::move(h)) {}
    void post(Args&&... args) override {
      // A completion continues the waiting task: it may run on this thread
      // next rather than wake another worker.
      auto target = asio::prefer(executor, asio::execution::blocking.never, asio::execution::relationship.continuation);
      target.execute([h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
    }
    asio::cancellation_slot slot() const override { return asio::get_associated_cancellation_slot(handler); }
    asio::associated_executor_t<Handler, Executor> executor;
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

// Throws operation_aborted when the current coroutine has been cancelled.
// Fast paths that complete without suspending call this so that an aborted
// loop still stops.
Task<void> throw_if_cancelled();

}  // namespace mox
