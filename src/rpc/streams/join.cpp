#include "rpc/streams/join.hpp"

#include "logs/log.hpp"
#include "rpc/streams/channels.hpp"
#include "rpc/streams/stream_ends.hpp"

namespace mox {

namespace {

constexpr std::string_view kTarget = "server::rpc::executor";
// Room in an item's message beyond its head and the item's own size: for
// the closing bytes, and for a small item of unknown size.
constexpr std::size_t kStreamDataOverhead = 96;

}  // namespace

Error stream_failure_error(const FailureInfo& failure) {
  for (const auto* text : {&failure.request_error, &failure.validation_error, &failure.transport_error,
                           &failure.security_error, &failure.authentication_error}) {
    if (*text) return Error(**text);
  }
  return Error(failure.debug());
}

namespace detail {

Task<bool> send_stream_resumed(const ExecutorContext& context, const UID& route, const UID& stream_id) {
  std::string payload;
  append_stream_resumed(payload, stream_id);
  TransportMessage message = into_envelope(std::move(payload), route, context.instance);
  co_return co_await context.outgoing.send(std::move(message));
}

Result<UID> read_stream_id(json::Element value) {
  auto text = json::read_string(value);
  if (!text) return std::move(text).error();
  UidParseResult id = UID::parse(*text);
  if (!id) return Error(id.error().text());
  return *id;
}

}  // namespace detail

void register_stream_records(const std::shared_ptr<ExecutorContext>& context, const UID& route,
                             std::vector<StreamRecord> records) {
  for (auto& record : records) {
    if (record.direction == StreamRecord::Direction::FromRemote) {
      record.inbound->start_relay(context, route, std::move(record.lifetime));
      context->registry->register_stream_from_remote(record.stream_id, route, std::move(record.inbound));
      continue;
    }
    auto budget = std::make_shared<Budget>();
    // The pump's first step waits for an item from the method, which has not
    // started yet, so the stream is registered before the pump can end.
    // Launched like any job of the connection ("anonymous"), as log readers
    // expect; the registry lines name its stream.
    auto pump = context->scope.launch(
        [job = pump_stream(context, route, record.stream_id, std::move(record.outbound), budget,
                           std::move(record.lifetime))]() mutable -> Task<void> { co_await std::move(job); });
    pump.abort_on_drop();
    context->registry->register_stream_to_remote(record.stream_id, route, std::move(budget), std::move(pump));
  }
}

Task<void> pump_stream(std::shared_ptr<ExecutorContext> context, UID route, UID stream_id,
                       std::unique_ptr<OutboundSource> source, std::shared_ptr<Budget> budget, Lifetime lifetime) {
  auto send = [&](std::string payload) -> Task<bool> {
    TransportMessage message = into_envelope(std::move(payload), route, context->instance);
    co_return co_await context->outgoing.send(std::move(message));
  };
  // The StreamData head is the same for every item: written once, in both
  // forms.
  std::string head, escaped_head;
  append_stream_data_head(head, stream_id);
  append_stream_data_head_escaped(escaped_head, stream_id);
  for (;;) {
    std::string payload;
    if (!co_await source->wait_next()) {
      append_stream_closed(payload, stream_id, nullptr);
      co_await send(std::move(payload));
      break;
    }
    // The item is written straight into its StreamData message; bulk items
    // (file and output chunks) as the envelope will carry the message, so
    // that it is not escaped a second time on its way out.
    payload.reserve(escaped_head.size() + source->next_escaped_size() + kStreamDataOverhead);
    payload += escaped_head;
    const bool escaped = source->write_next_escaped(payload);
    if (!escaped) {
      payload.assign(head);
      Result<void> written;
      std::vector<StreamRecord> records;
      {
        CallContextScope streams;
        written = source->write_next(payload);
        if (written) records = streams.leave();
      }
      if (!written) {
        payload.clear();
        FailureInfo failure = FailureInfo::request(written.error().text());
        append_stream_closed(payload, stream_id, &failure);
        co_await send(std::move(payload));
        break;
      }
      if (!records.empty()) register_stream_records(context, route, std::move(records));
    }
    payload += '}';
    LOG_TRACE(kTarget, "Withdrawing budget for stream {}, {} available", stream_id, budget->available());
    if (!budget->try_take()) {
      std::string paused;
      append_stream_paused(paused, stream_id);
      if (!co_await send(std::move(paused))) break;
      if (!co_await budget->take()) {
        LOG_TRACE(kTarget, "failed to acquire budget");
        break;
      }
    }
    OutgoingMessage data(Envelope{route, context->instance,
                                  escaped ? Payload::escaped(std::move(payload)) : Payload(std::move(payload))},
                         true);
    if (!co_await context->outgoing.send(std::move(data))) break;
  }
  context->registry->unregister_stream_to_remote(stream_id);
  lifetime.terminate();
}

}  // namespace mox
