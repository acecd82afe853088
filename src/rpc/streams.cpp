#include "rpc/streams.hpp"

#include "logs/log.hpp"

namespace mox {

namespace {
constexpr std::string_view kTarget = "server::rpc::executor";
}

void register_stream_records(const std::shared_ptr<ExecutorContext>& context, const UID& route,
                             std::vector<StreamRecord> records) {
  for (auto& record : records) {
    if (record.direction == StreamRecord::Direction::FromRemote) {
      record.inbound->start_relay(context, route);
      context->registry->register_stream_from_remote(record.stream_id, route, std::move(record.inbound));
      continue;
    }
    auto budget = std::make_shared<Budget>();
    // The pump's first step waits for an item from the method, which has not
    // started yet, so the stream is registered before the pump can end.
    auto pump = context->scope.launch([job = pump_stream(context, route, record.stream_id, std::move(record.outbound),
                                                         budget, std::move(record.lifetime))]() mutable -> Task<void> {
      co_await std::move(job);
    });
    pump.abort_on_drop();
    context->registry->register_stream_to_remote(record.stream_id, route, std::move(budget), std::move(pump));
  }
}

Task<void> pump_stream(std::shared_ptr<ExecutorContext> context, UID route, UID stream_id,
                       std::unique_ptr<OutboundSource> source, std::shared_ptr<Budget> budget, Lifetime lifetime) {
  auto send = [&](std::string payload) -> Task<bool> {
    co_return co_await context->outgoing.send(into_envelope(std::move(payload), route, context->instance));
  };
  for (;;) {
    auto item = co_await source->next();
    std::string payload;
    if (!item) {
      append_stream_closed(payload, stream_id, nullptr);
      co_await send(std::move(payload));
      break;
    }
    if (!*item) {
      FailureInfo failure = FailureInfo::request(item->error().text());
      append_stream_closed(payload, stream_id, &failure);
      co_await send(std::move(payload));
      break;
    }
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
    append_stream_data(payload, stream_id, item->value());
    if (!co_await send(std::move(payload))) break;
  }
  context->registry->unregister_stream_to_remote(stream_id);
  lifetime.terminate();
}

}  // namespace mox
