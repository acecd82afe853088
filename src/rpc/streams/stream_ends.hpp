// Stream ends inside messages. On the wire an end is its stream id; reading
// a Sender<T> or Receiver<T> out of a call's arguments or a stream item
// creates the method's queue (kMethodQueueCapacity items) and records the
// stream in the thread's call context, for the executor to join to the
// connection once the whole value is read:
//   - a Receiver (the client produces): the inbound endpoint owns the
//     1024-entry receive buffer, which takes items, pause markers and a
//     failure without ever waiting; the relay job moves entries to the method
//     in order and answers each pause marker with StreamResumed;
//   - a Sender (the daemon produces): the pump job (join.hpp) takes the
//     method's items and writes them as JSON.
// Log target: server::rpc::executor.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "logs/log.hpp"
#include "rpc/base64.hpp"
#include "rpc/executor.hpp"
#include "rpc/json_read.hpp"
#include "rpc/json_write.hpp"
#include "rpc/service.hpp"
#include "rpc/streams/channels.hpp"
#include "rpc/streams/inbound.hpp"
#include "rpc/streams/serialization_context.hpp"
#include "util/lifetime.hpp"

namespace mox {

// Item capacities: the method's side of either direction holds a few
// items, so that a burst (a file read's chunks, a pipe read's, the items a
// client sent in one frame batch) passes between the method and its pump or
// relay with one wake-up each way rather than one per item; the budget still
// counts every item sent, and the receive buffer of a stream the client
// produces holds up to 1024 entries.
inline constexpr std::size_t kMethodQueueCapacity = 8;
inline constexpr std::size_t kReceiveBufferCapacity = 1024;

// How an item type is written as JSON; by default through its write_json.
template <class T>
struct JsonWrite {
  static Result<void> write(std::string& out, const T& value) {
    json::JsonWriter writer(out);
    value.write_json(writer);
    return {};
  }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct JsonWrite<T> {
  static Result<void> write(std::string& out, T value) {
    json::JsonWriter writer(out);
    if constexpr (std::is_signed_v<T>)
      writer.number(static_cast<std::int64_t>(value));
    else
      writer.number(static_cast<std::uint64_t>(value));
    return {};
  }
};

template <>
struct JsonWrite<std::string> {
  static Result<void> write(std::string& out, const std::string& value) {
    json::append_string(out, value);
    return {};
  }
};

namespace detail {

struct PauseMarker {};
template <class T>
using InboundEntry = std::variant<T, PauseMarker, FailureInfo>;

// Sends StreamResumed for `stream_id` to `route`; false when the connection
// is gone.
Task<bool> send_stream_resumed(const ExecutorContext& context, const UID& route, const UID& stream_id);

// Reads the stream id of an end: a string holding a UID.
Result<UID> read_stream_id(json::Element value);

// Why a stream from remote ended early; written by the endpoint before it
// closes the buffer, read by the relay after it saw the buffer end (the
// queue's lock orders the two).
using AbandonReason = std::shared_ptr<std::optional<std::string>>;

template <class T>
Task<void> relay_stream(std::shared_ptr<ExecutorContext> context, UID route, UID stream_id,
                        QueueReceiver<InboundEntry<T>> buffer, QueueSender<StreamItem<T>> method, Lifetime lifetime,
                        AbandonReason abandoned) {
  // Values handed to co_await are named locals: g++ 12 mishandles class
  // temporaries inside a co_await expression.
  for (;;) {
    auto entry = co_await buffer.receive();
    if (!entry) {  // closed for writing and drained
      if (*abandoned) {
        StreamItem<T> failed(Error(std::move(**abandoned)));
        co_await method.send(std::move(failed));
      }
      break;
    }
    if (auto* item = std::get_if<T>(&*entry)) {
      StreamItem<T> next(std::move(*item));
      const bool handed = co_await method.send(std::move(next));
      if (!handed) break;  // the method's Receiver is gone
    } else if (std::holds_alternative<PauseMarker>(*entry)) {
      const bool resumed = co_await send_stream_resumed(*context, route, stream_id);
      if (!resumed) break;
    } else {
      StreamItem<T> failed(stream_failure_error(std::get<FailureInfo>(*entry)));
      co_await method.send(std::move(failed));
      break;
    }
  }
  lifetime.terminate();
}

template <class T>
class RemoteInbound final : public InboundEndpoint {
 public:
  RemoteInbound(UID stream_id, QueueSender<StreamItem<T>> method) : stream_id_(stream_id) {
    auto [tx, rx] = make_queue<InboundEntry<T>>(kReceiveBufferCapacity);
    buffer_ = std::move(tx);
    relay_ = Relay{std::move(rx), std::move(method)};
  }

  void start_relay(const std::shared_ptr<ExecutorContext>& context, const UID& route, Lifetime lifetime) override {
    if (!relay_) return;
    auto job = relay_stream<T>(context, route, stream_id_, std::move(relay_->buffer), std::move(relay_->method),
                               std::move(lifetime), abandoned_);
    relay_.reset();
    context->scope.launch_named(fmt::format("relay {}", stream_id_),
                                [job = std::move(job)]() mutable -> Task<void> { co_await std::move(job); });
  }

  Answer take_item(simdjson::dom::element data) override {
    CallContextScope streams;
    auto value = JsonRead<T>::read(data);
    if (!value) return Answer{Outcome::DecodeError, {}, value.error().text()};
    InboundEntry<T> entry(std::in_place_index<0>, std::move(value).value());
    return offer(entry, streams.leave());
  }

  std::optional<Answer> take_bytes(std::vector<std::uint8_t>& bytes) override {
    if constexpr (std::same_as<T, Base64>) {
      InboundEntry<T> entry(std::in_place_index<0>, Base64{std::move(bytes)});
      return offer(entry, {});
    } else {
      return std::nullopt;
    }
  }

  void take_pause() override {
    InboundEntry<T> entry(std::in_place_index<1>);
    (void)buffer_.try_send(entry);  // dropped when closed or full
  }

  void take_failure(FailureInfo failure) override {
    InboundEntry<T> entry(std::in_place_index<2>, std::move(failure));
    (void)buffer_.try_send(entry);
  }

  void abandon(std::string reason) override { *abandoned_ = std::move(reason); }

 private:
  Answer offer(InboundEntry<T>& entry, std::vector<StreamRecord> records) {
    switch (buffer_.try_send(entry)) {
      case TrySend::Sent:
        return Answer{Outcome::Accepted, std::move(records), {}};
      case TrySend::Full:
        return Answer{Outcome::BufferFull, {}, {}};
      case TrySend::Closed:
        break;
    }
    return Answer{Outcome::ReceiverGone, {}, {}};
  }

  struct Relay {
    QueueReceiver<InboundEntry<T>> buffer;
    QueueSender<StreamItem<T>> method;
  };
  UID stream_id_;
  QueueSender<InboundEntry<T>> buffer_;
  std::optional<Relay> relay_;  // until the relay starts
  AbandonReason abandoned_ = std::make_shared<std::optional<std::string>>();
};

template <class T>
class QueueOutbound final : public OutboundSource {
 public:
  explicit QueueOutbound(QueueReceiver<StreamItem<T>> queue) : queue_(std::move(queue)) {}

  Task<bool> wait_next() override {
    current_ = co_await queue_.receive();
    co_return current_.has_value();
  }

  Result<void> write_next(std::string& out) override {
    StreamItem<T> item = std::move(*current_);
    current_.reset();
    if (!item) return std::move(item).error();
    return JsonWrite<T>::write(out, item.value());
  }

  bool write_next_escaped(std::string& out) override {
    if constexpr (json::EscapedWritable<T>) {
      if (current_ && *current_ && current_->value().write_json_escaped(out)) {
        current_.reset();
        return true;
      }
    }
    return false;
  }

  std::size_t next_escaped_size() const override {
    if constexpr (requires(const T& v) { v.escaped_size(); }) {
      if (current_ && *current_) return current_->value().escaped_size();
    }
    return 0;
  }

 private:
  QueueReceiver<StreamItem<T>> queue_;
  std::optional<StreamItem<T>> current_;
};

// A Sender<T> read from its stream id, its stream recorded in the current
// call context. `gone`, when given, receives a handle on the stream's
// lifetime, which ends when the stream's pump ends (the client's route or
// connection is gone).
template <class T>
Result<Sender<T>> read_sender(json::Element value, LifetimeRef* gone = nullptr) {
  auto id = read_stream_id(value);
  if (!id) return std::move(id).error();
  auto* context = CallContext::current();
  if (context == nullptr) return Error("Sender can only be deserialized in presense of call context");
  auto [tx, rx] = make_queue<StreamItem<T>>(kMethodQueueCapacity);
  Lifetime lifetime;
  if (gone != nullptr) *gone = lifetime.ref();
  context->record(StreamRecord{StreamRecord::Direction::ToRemote, *id, std::move(lifetime), nullptr,
                               std::make_unique<QueueOutbound<T>>(std::move(rx))});
  return Sender<T>(std::move(tx));
}

}  // namespace detail

// A Sender<T> read from its stream id: the daemon sends T items to the client.
template <class T>
struct JsonRead<Sender<T>> {
  static Result<Sender<T>> read(json::Element value) { return detail::read_sender<T>(value); }
};

// A Receiver<T> read from its stream id: the client sends T items.
template <class T>
struct JsonRead<Receiver<T>> {
  static Result<Receiver<T>> read(json::Element value) {
    auto id = detail::read_stream_id(value);
    if (!id) return std::move(id).error();
    auto [tx, rx] = make_queue<StreamItem<T>>(kMethodQueueCapacity);
    auto endpoint = std::make_unique<detail::RemoteInbound<T>>(*id, std::move(tx));
    Lifetime lifetime;
    auto* context = CallContext::current();
    if (context == nullptr) return Error("Receiver can only be deserialized in presense of call context");
    context->record(
        StreamRecord{StreamRecord::Direction::FromRemote, *id, std::move(lifetime), std::move(endpoint), nullptr});
    return Receiver<T>(std::move(rx));
  }
};

}  // namespace mox
