// Asynchronous FIFO queues between tasks: bounded (senders wait while full)
// or unbounded, with many senders and one receiver. The queue closes for the
// receiver when the last QueueSender is dropped (buffered items are still
// delivered first), and for senders when the QueueReceiver is dropped
// (buffered items are discarded). try_send / try_receive complete without a
// scheduler round trip; the awaiting forms suspend only when they must.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "util/asio.hpp"
#include "util/waiter.hpp"

namespace mox {

enum class TrySend { Sent, Full, Closed };

namespace detail {

template <class T>
struct QueueState : std::enable_shared_from_this<QueueState<T>> {
  using ReceiveHandler = PendingHandler<error_code, std::optional<T>>;
  using SendHandler = PendingHandler<error_code>;

  struct AbortReceive {
    void operator()(ReceiveHandler& handler) const {
      handler.complete(error_code(asio::error::operation_aborted), std::optional<T>());
    }
  };

  explicit QueueState(size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const size_t capacity;  // 0: unbounded
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_alive = true;
  WaitList<T, AbortWithError, error_code> send_waiters;                 // each with the item it brings
  WaitSlot<AbortReceive, error_code, std::optional<T>> receive_waiter;  // single receiver
  std::function<void()> receiver_gone;                                  // called once, when the receiver drops

  bool full() const { return capacity != 0 && items.size() >= capacity; }

  // Caller holds the lock. Moves one waiting sender's item into the buffer
  // (after a receive made room) and returns its handler to complete.
  std::optional<SendHandler> admit_waiting_sender() {
    if (send_waiters.empty() || full()) return std::nullopt;
    auto waiter = send_waiters.take_first();
    items.push_back(std::move(waiter->extra));
    return std::move(waiter->handler);
  }

  TrySend try_send(T& item) {
    std::optional<ReceiveHandler> woken;
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return TrySend::Closed;
      woken = receive_waiter.take();
      if (!woken) {
        if (full() || !send_waiters.empty()) return TrySend::Full;
        items.push_back(std::move(item));
        return TrySend::Sent;
      }
    }
    woken->complete(error_code{}, std::optional<T>(std::move(item)));
    return TrySend::Sent;
  }

  // nullopt with `closed` false: empty; with `closed` true: ended.
  std::optional<T> try_receive(bool& closed) {
    std::optional<SendHandler> admitted;
    std::optional<T> out;
    {
      std::lock_guard lock(mutex);
      closed = false;
      if (items.empty()) {
        closed = senders == 0;
        return std::nullopt;
      }
      out.emplace(std::move(items.front()));
      items.pop_front();
      admitted = admit_waiting_sender();
    }
    if (admitted) admitted->complete(error_code{});
    return out;
  }

  void start_send(T item, SendHandler handler) {
    {
      std::unique_lock lock(mutex);
      if (receiver_alive && !receive_waiter.occupied() && (full() || !send_waiters.empty())) {
        send_waiters.park(std::move(item), std::move(handler), this->weak_from_this(), mutex);
        return;
      }
    }
    TrySend result = try_send(item);
    if (result == TrySend::Full) {  // lost a race with another sender: queue up
      start_send(std::move(item), std::move(handler));
      return;
    }
    handler.complete(result == TrySend::Sent ? error_code{} : error_code(asio::error::broken_pipe));
  }

  void start_receive(ReceiveHandler handler) {
    std::optional<SendHandler> admitted;
    std::optional<T> out;
    {
      std::lock_guard lock(mutex);
      if (!items.empty()) {
        out.emplace(std::move(items.front()));
        items.pop_front();
        admitted = admit_waiting_sender();
      } else if (senders != 0) {
        receive_waiter.park(std::move(handler), this->weak_from_this(), mutex);
        return;
      }
    }
    if (admitted) admitted->complete(error_code{});
    if (out) {
      handler.complete(error_code{}, std::move(out));
      return;
    }
    handler.complete(error_code(asio::error::eof), std::optional<T>());  // no sender is left
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  void drop_sender() {
    std::optional<ReceiveHandler> woken;
    {
      std::lock_guard lock(mutex);
      if (--senders != 0) return;
      woken = receive_waiter.take();  // a waiting receiver has an empty buffer
    }
    if (woken) woken->complete(error_code(asio::error::eof), std::optional<T>());
  }

  void drop_receiver() {
    decltype(send_waiters.take_all()) failed;
    std::deque<T> discarded;
    std::function<void()> gone;
    {
      std::lock_guard lock(mutex);
      receiver_alive = false;
      failed = send_waiters.take_all();
      discarded.swap(items);
      gone.swap(receiver_gone);
    }
    for (auto& w : failed) w.handler.complete(error_code(asio::error::broken_pipe));
    if (gone) gone();
  }

  void watch_receiver(std::function<void()> callback) {
    {
      std::lock_guard lock(mutex);
      if (receiver_alive) {
        receiver_gone = std::move(callback);
        return;
      }
    }
    if (callback) callback();
  }
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { reset(); }

  void reset() {
    if (auto s = std::move(state_)) s->drop_sender();
  }
  explicit operator bool() const { return state_ != nullptr; }

  TrySend try_send(T& item) const { return state_->try_send(item); }

  // Calls `callback` once the receiving half is dropped (at once if it
  // already is), on the thread that drops it: for a sender that waits on
  // something else and must learn that nobody will take its items. One
  // callback per queue; a second one (or an empty one) replaces the first.
  void on_receiver_gone(std::function<void()> callback) const { state_->watch_receiver(std::move(callback)); }

  // Completes with success once the item is queued, broken_pipe when the
  // receiver is gone, operation_aborted when cancelled (the item is lost).
  template <class Token>
  auto async_send(const Executor& executor, T item, Token&& token) const {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<detail::QueueState<T>> state, Executor ex, T value) {
          state->start_send(std::move(value), typename detail::QueueState<T>::SendHandler(std::move(handler), ex));
        },
        token, state_, executor, std::move(item));
  }

  // Queues `item`, waiting while the queue is full. Returns false when the
  // receiver is gone; throws operation_aborted when the caller is aborted.
  Task<bool> send(T item) const {
    co_await throw_if_cancelled();
    switch (state_->try_send(item)) {
      case TrySend::Sent:
        co_return true;
      case TrySend::Closed:
        co_return false;
      case TrySend::Full:
        break;
    }
    auto [ec] =
        co_await async_send(co_await asio::this_coro::executor, std::move(item), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return !ec;
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    reset();
    state_ = std::move(other.state_);
    return *this;
  }
  ~QueueReceiver() { reset(); }

  void reset() {
    if (auto s = std::move(state_)) s->drop_receiver();
  }
  explicit operator bool() const { return state_ != nullptr; }

  std::optional<T> try_receive(bool& closed) const { return state_->try_receive(closed); }

  template <class Token>
  auto async_receive(const Executor& executor, Token&& token) const {
    return asio::async_initiate<Token, void(error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<detail::QueueState<T>> state, Executor ex) {
          state->start_receive(typename detail::QueueState<T>::ReceiveHandler(std::move(handler), ex));
        },
        token, state_, executor);
  }

  // The next item, or nullopt once every sender is gone and the buffer is
  // empty. Throws operation_aborted when the caller is aborted.
  Task<std::optional<T>> receive() const {
    co_await throw_if_cancelled();
    bool closed = false;
    if (auto item = state_->try_receive(closed)) co_return item;
    if (closed) co_return std::nullopt;
    auto [ec, item] = co_await async_receive(co_await asio::this_coro::executor, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return std::move(item);
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

// capacity 0 makes an unbounded queue.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace mox
