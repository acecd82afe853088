#include "rpc/executor.hpp"

#include <chrono>

#include <fmt/format.h>

#include "logs/log.hpp"
#include "rpc/base64.hpp"
#include "rpc/streams/join.hpp"
#include "rpc/streams/serialization_context.hpp"

namespace mox {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "server::rpc::executor";
// A starting size for reserve(), not a limit: longer payloads grow the string.
constexpr size_t kPayloadCapacity = 128;
constexpr std::string_view kOverflowText =
    "Receiver's buffer is overflown, perhaps producer does not respect Pause/Resume convention";

TransportMessage envelope(std::string payload, const UID& route, const UID& instance) {
  return into_envelope(std::move(payload), route, instance);
}

std::string failure_payload(const UID& request_id, std::string text) {
  std::string payload;
  payload.reserve(kPayloadCapacity);
  append_failure(payload, request_id, FailureInfo::request(std::move(text)));
  return payload;
}

// The reply to a finished call: its result or its failure. The result is
// taken, so that its text is gone before the reply is written out. An
// escaped result becomes the reply's payload where it lies: the head of the
// call_result goes in front of it (a move within its spare capacity) and
// the closing brace after it.
TransportMessage reply(const UID& request_id, std::string_view service, std::string_view method, MethodResult result,
                       const UID& route, const UID& instance) {
  if (!result) {
    auto text = result.error().text();
    LOG_TRACE(kTarget, "Call to {}/{} has failed: {}", service, method, text);
    return envelope(failure_payload(request_id, std::move(text)), route, instance);
  }
  if (logs::maybe_enabled(logs::Level::Trace)) {
    LOG_TRACE(kTarget, "Call to {}/{} succeeds, result: {}", service, method,
              result.is_escaped() ? Payload::escaped(result.value()).json() : result.value());
  }
  if (result.is_escaped()) {
    std::string payload = std::move(result).value();
    std::string head;
    append_call_result_head_escaped(head, request_id);
    payload.insert(0, head);
    payload += '}';
    return Envelope{route, instance, Payload::escaped(std::move(payload))};
  }
  std::string payload;
  payload.reserve(kPayloadCapacity);
  append_call_result(payload, request_id, result.value());
  return envelope(std::move(payload), route, instance);
}

// The first thing to look at when an editor feels slow: how long each call
// took, from its request to its reply.
void log_duration(const UID& request_id, std::string_view service, std::string_view method,
                  Clock::time_point received) {
  if (!logs::maybe_enabled(logs::Level::Trace)) return;
  const std::chrono::duration<double, std::milli> took = Clock::now() - received;
  LOG_TRACE(kTarget, "Request {} to {}/{} took {:.3f} ms", request_id, service, method, took.count());
}

// Runs a body of any kind to its end on behalf of the call's job: an
// inline body here, a blocking one on the pool, an async one as it waits,
// a cached-else-blocking one here when it can answer, else on the pool.
Task<MethodResult> run_body(MethodBody body, BlockingPool* pool) {
  if (auto* task = std::get_if<MethodTask>(&body)) co_return co_await std::move(*task);
  if (auto* now = std::get_if<MethodInline>(&body)) co_return (*now)();
  if (auto* cached = std::get_if<MethodCachedOrBlocking>(&body)) {
    if (auto result = cached->attempt()) co_return std::move(*result);
    MethodBlocking otherwise = std::move(cached->otherwise);
    body = std::move(otherwise);
  }
  // `alive` ends with this frame: when the job is aborted, the work on the
  // pool sees it at its next check and stops.
  Lifetime alive;
  auto work = [method = std::move(std::get<MethodBlocking>(body)), ref = alive.ref()] { return method(ref); };
  co_return co_await pool->run(std::move(work));
}

// Runs the method body, then delivers its result or failure. The request's
// registry entry (holding this job's scope) is kept until the reply is
// queued, so a full outgoing queue delays the reply without aborting it.
Task<void> call_job(MethodBody body, UID request_id, std::uint64_t ticket, UID route, std::string service,
                    std::string method, std::shared_ptr<Registry> registry, OutgoingSender outgoing, UID instance,
                    BlockingPool* pool, Clock::time_point received) {
  MethodResult result = co_await run_body(std::move(body), pool);
  auto entry = registry->unregister_request(request_id, ticket);
  log_duration(request_id, service, method, received);
  co_await outgoing.send(reply(request_id, service, method, std::move(result), route, instance));
}

class CallExecutor {
 public:
  CallExecutor(OutgoingSender outgoing, std::shared_ptr<const ServiceRegistry> services, Scope scope, UID instance,
               BlockingPool* blocking)
      : context_(std::make_shared<ExecutorContext>(ExecutorContext{std::move(services), std::move(scope),
                                                                   std::move(outgoing), instance,
                                                                   std::make_shared<Registry>(), blocking})) {}
  // However the executor ends (the client closed, the socket failed, the
  // daemon stops), nothing more can pass between the client and the calls
  // and streams of this connection: release them all.
  ~CallExecutor() { context_->registry->close(); }
  CallExecutor(const CallExecutor&) = delete;
  CallExecutor& operator=(const CallExecutor&) = delete;

  // False once the outgoing queue is closed: the connection is gone.
  Task<bool> handle(IncomingMessage message) {
    if (auto* bytes = std::get_if<StreamBytes>(&message)) co_return co_await on(*bytes);
    co_return co_await handle(std::move(std::get<TransportMessage>(message)));
  }

 private:
  Task<bool> handle(TransportMessage message) {
    LOG_TRACE(kTarget, "Received {}", debug(message));
    if (auto* closed = std::get_if<RouteClosed>(&message)) {
      context_->registry->drop_route(closed->address);
      LOG_TRACE(kTarget, "Route {} is closed", closed->address);
      co_return true;
    }
    auto* env = std::get_if<Envelope>(&message);
    if (env == nullptr) co_return true;  // greeting, route opened: nothing to do
    auto rpc = rpc_from_json(env->payload.text(), parser_);
    if (!rpc) {
      LOG_ERROR_LIMITED(kTarget, "Failed to deserialize message: {}", rpc.error().text());
      co_return true;
    }
    auto dispatch = [this, &env](auto& m) { return on(m, env->origin); };
    co_return co_await std::visit(dispatch, rpc.value());
  }

  Task<bool> send(std::string payload, const UID& route) {
    co_return co_await context_->outgoing.send(envelope(std::move(payload), route, context_->instance));
  }

  Task<bool> on(CallRequest& call, const UID& route) {
    const auto received = Clock::now();
    auto* provider = context_->services->get(call.service);
    Result<MethodBody> body = Error(fmt::format("No implementation registered for service {}", call.service));
    std::vector<StreamRecord> records;
    if (provider != nullptr) {
      CallContextScope streams;
      body = provider->dispatch(CallData{call.service, call.method, call.args});
      records = streams.leave();
    }
    if (!body) {
      auto text = body.error().text();
      LOG_WARN_LIMITED(kTarget, "Call to {}/{} has failed: {}", call.service, call.method, text);
      log_duration(call.request_id, call.service, call.method, received);
      co_return co_await send(failure_payload(call.request_id, std::move(text)), route);
    }
    LOG_TRACE(kTarget, "Request {} Executing call to {}/{}", call.request_id, call.service, call.method);
    register_stream_records(context_, route, std::move(records));
    auto scope = Scope::child(context_->scope, fmt::format("{}/{}", call.service, call.method));
    // Registered before the job starts, so a call that ends at once finds
    // its own entry to remove.
    const auto ticket = context_->registry->register_request(call.request_id, route, scope);
    scope.launch([job = call_job(std::move(body).value(), call.request_id, ticket, route, std::string(call.service),
                                 std::string(call.method), context_->registry, context_->outgoing, context_->instance,
                                 context_->blocking, received)]() mutable -> Task<void> { co_await std::move(job); });
    co_return true;
  }

  // Answers to calls are not expected from the client: they are logged, and true keeps the
  // connection open.
  Task<bool> on(CallResult& message, const UID&) { co_return unsupported(message); }
  Task<bool> on(Failure& message, const UID&) { co_return unsupported(message); }

  template <class M>
  bool unsupported(M& message) {
    LOG_ERROR_LIMITED(kTarget, "Unsupported RpcMessage: {}", debug(RpcMessage(message)));
    return true;
  }

  Task<bool> on(Cancel& cancel, const UID&) {
    // An id that is unknown or already answered is ignored; in neither case does this handler send
    // a reply.
    if (auto entry = context_->registry->unregister_request(cancel.request_id)) {
      entry.reset();  // ends the call's scope: its job stops where it waits
      LOG_TRACE(kTarget, "Request {} is cancelled", cancel.request_id);
    }
    co_return true;
  }

  Task<bool> on(StreamData& data, const UID& route) {
    auto answer = hand_over(data.stream_id, [&](InboundEndpoint& endpoint) { return endpoint.take_item(data.data); });
    if (!answer) co_return true;
    co_return co_await settle(std::move(*answer), data.stream_id, route);
  }

  // An item of bytes read straight from its frame: the same as its
  // StreamData, without the JSON document.
  Task<bool> on(StreamBytes& item) {
    if (logs::maybe_enabled(logs::Level::Trace)) {
      const TransportMessage as_read = Envelope{item.destination, item.origin, stream_bytes_payload(item)};
      LOG_TRACE(kTarget, "Received {}", debug(as_read));
    }
    auto answer = hand_over(item.stream_id, [&](InboundEndpoint& endpoint) {
      if (auto taken = endpoint.take_bytes(item.bytes)) return std::move(*taken);
      // A stream of other items: the string is read as the JSON it came as.
      std::string text = "\"";
      base64_encode(text, item.bytes);
      text += '"';
      auto element = parser_.parse(text);
      if (element.error() != simdjson::SUCCESS) {  // cannot happen: base64 is always a valid string
        return InboundEndpoint::Answer{
            InboundEndpoint::Outcome::DecodeError, {}, simdjson::error_message(element.error())};
      }
      return endpoint.take_item(element.value_unsafe());
    });
    if (!answer) co_return true;
    co_return co_await settle(std::move(*answer), item.stream_id, item.origin);
  }

  // Hands an item to the endpoint of stream `stream_id` with `take` under
  // the registry's lock; nullopt when no such stream is registered.
  template <class Take>
  std::optional<InboundEndpoint::Answer> hand_over(const UID& stream_id, Take&& take) {
    std::optional<InboundEndpoint::Answer> answer;
    bool found = context_->registry->with_stream_from_remote(
        stream_id, [&](InboundEndpoint& endpoint) { answer.emplace(take(endpoint)); });
    if (!found) LOG_TRACE(kTarget, "No stream registered for id {}", stream_id);
    return answer;
  }

  // What follows an item's hand-over: streams it carried registered, or the
  // stream dropped or closed.
  Task<bool> settle(InboundEndpoint::Answer answer, UID stream_id, UID route) {
    switch (answer.outcome) {
      case InboundEndpoint::Outcome::Accepted:
        register_streams(route, std::move(answer.new_streams), stream_id);
        co_return true;
      case InboundEndpoint::Outcome::ReceiverGone:
        LOG_TRACE(kTarget, "Receiver [{}] is dead, dropping rpc message", stream_id);
        context_->registry->unregister_stream_from_remote(stream_id);
        co_return true;
      case InboundEndpoint::Outcome::BufferFull:
        LOG_WARN_LIMITED(kTarget, "Receiver's buffer is overflown, closing stream {}", stream_id);
        co_return co_await abandon_stream(stream_id, route, std::string(kOverflowText));
      case InboundEndpoint::Outcome::DecodeError:
        LOG_ERROR_LIMITED(kTarget, "Deserialization error: {}", answer.error);
        co_return co_await abandon_stream(stream_id, route, std::move(answer.error));
    }
    co_return true;
  }

  Task<bool> on(StreamPaused& paused, const UID& route) {
    bool found = context_->registry->with_stream_from_remote(paused.stream_id,
                                                             [](InboundEndpoint& endpoint) { endpoint.take_pause(); });
    if (!found)
      LOG_TRACE(kTarget, "No stream registered for id {}", paused.stream_id);
    else
      register_streams(route, {}, paused.stream_id);
    co_return true;
  }

  Task<bool> on(StreamClosed& closed, const UID&) {
    auto entry = context_->registry->unregister_stream_from_remote(closed.stream_id);
    if (!entry) {
      LOG_TRACE(kTarget, "No stream registered for id {}", closed.stream_id);
      co_return true;
    }
    // Must precede the reset: the failure has to reach the endpoint before the sequence is closed.
    // Without an error the sequence simply ends.
    if (closed.error) entry->endpoint->take_failure(std::move(*closed.error));
    entry.reset();  // closes the stream for the local receiving side
    LOG_TRACE(kTarget, "Stream {} is closed", closed.stream_id);
    co_return true;
  }

  Task<bool> on(StreamResumed& resumed, const UID&) {
    LOG_TRACE(kTarget, "Resuming stream {}", resumed.stream_id);
    auto before = context_->registry->resume_stream(resumed.stream_id);
    if (!before)
      LOG_TRACE(kTarget, "No stream registered for id {}", resumed.stream_id);
    else if (*before > 0)
      LOG_WARN_LIMITED(kTarget, "Budget is not empty: ignoring resume of stream {}", resumed.stream_id);
    co_return true;
  }

  // Closes a stream from remote that cannot go on: the method sees its
  // sequence fail (not end normally) and the client gets StreamClosed.
  Task<bool> abandon_stream(const UID& stream_id, const UID& route, std::string text) {
    // The method's side is failed first, while `text` is still intact; the next line moves it
    // away. StreamClosed goes out even if the entry was already gone.
    if (auto entry = context_->registry->unregister_stream_from_remote(stream_id)) entry->endpoint->abandon(text);
    co_return co_await close_stream(stream_id, route, std::move(text));
  }

  Task<bool> close_stream(const UID& stream_id, const UID& route, std::string text) {
    std::string payload;
    payload.reserve(kPayloadCapacity);
    FailureInfo failure = FailureInfo::request(std::move(text));
    append_stream_closed(payload, stream_id, &failure);
    co_return co_await send(std::move(payload), route);
  }

  void register_streams(const UID& route, std::vector<StreamRecord> records, const UID& stream_id) {
    // The id list is built only when tracing is on; ids x and y come out as "x, y". The
    // registration below happens either way.
    if (logs::maybe_enabled(logs::Level::Trace)) {
      std::string ids;
      for (const auto& r : records) ids += fmt::format("{}{}", ids.empty() ? "" : ", ", r.stream_id);
      LOG_TRACE(kTarget, "Accepted message to {}, registered new streams: [{}]", stream_id, ids);
    }
    register_stream_records(context_, route, std::move(records));
  }

  std::shared_ptr<ExecutorContext> context_;
  // Reused for each message. simdjson elements point into their parser and last until its next
  // parse, so one message must be finished before another is decoded.
  simdjson::dom::parser parser_;
};

}  // namespace

Task<void> run_executor(IncomingReceiver incoming, OutgoingSender outgoing,
                        std::shared_ptr<const ServiceRegistry> services, Scope scope, UID instance,
                        BlockingPool* blocking) {
  CallExecutor executor(std::move(outgoing), std::move(services), std::move(scope), instance, blocking);
  for (;;) {
    auto message = co_await incoming.receive();
    if (!message) {
      LOG_TRACE(kTarget, "Receiver job shut down");
      co_return;
    }
    if (!co_await executor.handle(std::move(*message))) co_return;
  }
}

}  // namespace mox
