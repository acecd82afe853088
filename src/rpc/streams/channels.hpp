// Typed stream ends: Sender<T> and Receiver<T>, the two halves of a bounded
// FIFO queue. A method that streams items to the client holds a Sender; one
// that consumes the client's items holds a Receiver. Either end may be a
// purely local queue or be joined to the connection (see stream_ends.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logs/fatal.hpp"
#include "rpc/protocol.hpp"
#include "util/error.hpp"
#include "util/queue.hpp"

namespace mox {

inline constexpr std::string_view kReceiverDropped = "Corresponding receiver is dropped";
inline constexpr std::string_view kBrokenReceiver =
    "This Receiver is broken. Contents of receiver are moved out on serialization, this is as if ownership of "
    "receiver itself is passed to connection. Cannot be expressed in types because of Serialize signature";

// The error that ends a sequence which the client closed with a failure:
// the first text the failure carries, or its debug form when it has none.
Error stream_failure_error(const FailureInfo& failure);

// What travels through the queue: an item, or the error that ends the
// sequence (a client's failed stream).
template <class T>
using StreamItem = Result<T>;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(QueueSender<StreamItem<T>> queue) : queue_(std::move(queue)) {}

  // Queues `item`, waiting while the queue is full. Fails with "Corresponding
  // receiver is dropped" when the receiving half is gone.
  // (No co_await inside || or &&: g++ 12 miscompiles it.)
  Task<Result<void>> send(T item) const {
    if (!queue_) co_return dropped();
    const bool queued = co_await queue_.send(StreamItem<T>(std::move(item)));
    if (!queued) co_return dropped();
    co_return Result<void>();
  }
  // Ends the sequence with `error` after the items already queued.
  Task<Result<void>> fail(Error error) const {
    if (!queue_) co_return dropped();
    const bool queued = co_await queue_.send(StreamItem<T>(std::move(error)));
    if (!queued) co_return dropped();
    co_return Result<void>();
  }

  // Ends this sender's part of the sequence.
  void reset() { queue_.reset(); }

  // Calls `callback` once nobody can receive this sender's items any more
  // (at once if that is already so), on whichever thread finds out. An
  // empty callback takes back the one given before.
  void on_receiver_gone(std::function<void()> callback) const {
    if (queue_) {
      queue_.on_receiver_gone(std::move(callback));
    } else if (callback) {
      callback();
    }
  }

 private:
  static Error dropped() { return Error(std::string(kReceiverDropped)); }

  QueueSender<StreamItem<T>> queue_;
};

template <class T>
class Receiver {
 public:
  // A broken receiver: its contents were handed elsewhere.
  Receiver() = default;
  explicit Receiver(QueueReceiver<StreamItem<T>> queue) : queue_(std::move(queue)) {}

  // The next item; nullopt at the end of the sequence; an error when the
  // producer ended the sequence with a failure (nothing follows it).
  Task<std::optional<Result<T>>> receive() {
    if (!queue_) fatal(std::string(kBrokenReceiver));
    co_return co_await queue_.receive();
  }

  bool is_broken() const { return !queue_; }
  // Hands the contents over and leaves this receiver broken.
  QueueReceiver<StreamItem<T>> take() { return std::move(queue_); }

 private:
  QueueReceiver<StreamItem<T>> queue_;
};

// A local channel of `capacity` items (0: unbounded).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto [tx, rx] = make_queue<StreamItem<T>>(capacity);
  return {Sender<T>(std::move(tx)), Receiver<T>(std::move(rx))};
}

}  // namespace mox
