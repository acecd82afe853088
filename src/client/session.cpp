#include "client/session.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "client/output.hpp"
#include "client/terminal.hpp"
#include "rpc/base64.hpp"
#include "rpc/json_read.hpp"
#include "rpc/json_write.hpp"

namespace mox::client {

namespace {

UID uid(std::string_view text) {
  auto parsed = UID::parse(text);
  return parsed ? *parsed : UID();
}

// The text of a failure record: requestError, or the first other text set.
std::string failure_text(const FailureInfo& info) {
  for (const auto* text : {&info.request_error, &info.validation_error, &info.security_error,
                           &info.authentication_error, &info.transport_error})
    if (*text) return **text;
  return "failed without a reason";
}

// The message of an FsResult failure {"type":"failure","error":{"message":M,...}}.
std::optional<std::string> fs_failure(simdjson::dom::element result) {
  std::string_view type, message;
  if (result["type"].get(type) != simdjson::SUCCESS || type != "failure") return std::nullopt;
  if (result["error"]["message"].get(message) != simdjson::SUCCESS) return std::string("failed without a message");
  return std::string(message);
}

std::string compact(simdjson::dom::element value) {
  std::string out;
  json::append_value(out, value);
  return out;
}

std::string base64_json(std::string_view bytes) {
  std::string out = "\"";
  base64_encode(out, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  out += '"';
  return out;
}

Result<std::string> decode_bytes(simdjson::dom::element item) {
  std::string_view text;
  if (item.get(text) != simdjson::SUCCESS)
    return Error(fmt::format("expected base64 text, got {}", json::describe(item)));
  auto bytes = base64_decode(text);
  if (!bytes) return std::move(bytes).error();
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Session::Session(Executor executor, Connection& connection, const ClientOptions& options, CallPlan plan)
    : executor_(std::move(executor)),
      connection_(connection),
      options_(options),
      plan_(std::move(plan)),
      self_(uid(fmt::format("mox-client-{}", UID::random()))),
      daemon_(uid(options.instance)),
      request_id_(uid("r-1")) {
  for (const auto& stream : plan_.streams) {
    if (flows_to_daemon(stream.use))
      outbound_.emplace(stream.stream_id, Outbound{uid(stream.stream_id)});
    else
      inbound_.emplace(stream.stream_id, Inbound{stream.use});
  }
}

Task<Session::End> Session::run() {
  std::string payload;
  append_call_request(payload, request_id_, options_.service, options_.method, plan_.args_json);
  send_rpc(payload);
  start_input();
  if (outbound(StreamUse::Control)) {
    signals_.emplace(executor_, SIGINT, SIGTERM, SIGHUP);
    if (options_.pty) signals_->add(SIGWINCH);
    wait_for_signal();
  }

  while (!finished()) {
    auto frame = co_await connection_.read();
    if (stopped_by_signal_) break;
    if (!frame) {
      fail(std::move(frame).error().text());
      break;
    }
    handle_frame(*frame);
  }
  input_.reset();
  if (signals_) signals_->cancel();
  co_await connection_.close();

  if (stopped_by_signal_) co_return End{128 + *stopped_by_signal_, std::nullopt};
  if (failure_) co_return End{1, failure_};
  if (has_stream(StreamUse::ExitStatus)) {
    if (!exit_reported_) co_return End{1, "the daemon did not report how the command ended"};
    if (!exit_code_) co_return End{1, "the command ended without an exit status (ended by a signal)"};
    co_return End{*exit_code_, std::nullopt};
  }
  co_return End{};
}

bool Session::finished() const {
  if (failure_) return true;
  if (!result_received_) return false;
  for (const auto& [id, stream] : inbound_)
    if (!stream.closed) return false;
  return true;
}

void Session::fail(std::string text) {
  if (!failure_) failure_ = std::move(text);
}

void Session::send_rpc(const std::string& payload, std::function<void()> on_written) {
  std::string text;
  append_envelope(text, daemon_, self_, payload);
  connection_.send(std::move(text), std::move(on_written));
}

// --- Messages from the daemon ----------------------------------------------

void Session::handle_frame(const std::string& text) {
  auto message = transport_from_json(text, transport_parser_);
  if (!message) return fail(fmt::format("undecodable message from the daemon: {}", message.error().text()));
  const auto* envelope = std::get_if<Envelope>(&*message);
  if (!envelope) return;  // greeting and route notices
  auto rpc = rpc_from_json(envelope->payload.text(), rpc_parser_);
  if (!rpc) return fail(fmt::format("undecodable message from the daemon: {}", rpc.error().text()));
  handle_rpc(*rpc);
}

void Session::handle_rpc(const RpcMessage& message) {
  if (const auto* result = std::get_if<CallResult>(&message)) {
    if (result->request_id == request_id_) on_result(result->result);
  } else if (const auto* failure = std::get_if<Failure>(&message)) {
    if (failure->request_id == request_id_) fail(failure_text(failure->error));
  } else if (const auto* data = std::get_if<StreamData>(&message)) {
    if (auto it = inbound_.find(data->stream_id.as_text()); it != inbound_.end() && !it->second.closed)
      on_item(it->second, data->data);
  } else if (const auto* paused = std::get_if<StreamPaused>(&message)) {
    // Every item sent before the pause has been written out by now.
    if (inbound_.contains(paused->stream_id.as_text())) {
      std::string payload;
      append_stream_resumed(payload, paused->stream_id);
      send_rpc(payload);
    }
  } else if (const auto* resumed = std::get_if<StreamResumed>(&message)) {
    if (auto it = outbound_.find(resumed->stream_id.as_text()); it != outbound_.end()) {
      it->second.budget += kStreamBudget;
      it->second.pause_sent = false;
      pump(it->second);
    }
  } else if (const auto* closed = std::get_if<StreamClosed>(&message)) {
    if (auto it = inbound_.find(closed->stream_id.as_text()); it != inbound_.end()) {
      it->second.closed = true;
      if (closed->error) fail(failure_text(*closed->error));
    } else if (auto out = outbound_.find(closed->stream_id.as_text()); out != outbound_.end()) {
      // The daemon ended a stream this client feeds (an item it could not
      // read, or a full buffer).
      out->second.closed = true;
      out->second.pending.clear();
      if (closed->error) fail(failure_text(*closed->error));
    }
  }
}

void Session::on_result(simdjson::dom::element result) {
  result_received_ = true;
  if (plan_.fs_result) {
    if (auto message = fs_failure(result)) return fail(std::move(*message));
  }
  if (plan_.prints_result) {
    if (auto written = write_all(STDOUT_FILENO, compact(result) + "\n"); !written)
      fail(fmt::format("cannot write standard output: {}", written.error().text()));
  }
}

void Session::on_item(Inbound& stream, simdjson::dom::element item) {
  Result<void> written;
  switch (stream.use) {
    case StreamUse::FileChunks: {
      if (auto message = fs_failure(item)) return fail(std::move(*message));
      simdjson::dom::element value;
      if (item["value"].get(value) != simdjson::SUCCESS)
        return fail(fmt::format("unexpected item from the daemon: {}", compact(item)));
      auto bytes = decode_bytes(value);
      if (!bytes) return fail(fmt::format("unreadable chunk from the daemon: {}", bytes.error().text()));
      written = write_all(STDOUT_FILENO, *bytes);
      break;
    }
    case StreamUse::StdoutBytes:
    case StreamUse::StderrBytes: {
      auto bytes = decode_bytes(item);
      if (!bytes) return fail(fmt::format("unreadable chunk from the daemon: {}", bytes.error().text()));
      written = write_all(stream.use == StreamUse::StdoutBytes ? STDOUT_FILENO : STDERR_FILENO, *bytes);
      break;
    }
    case StreamUse::ExitStatus: {
      exit_reported_ = true;
      std::int64_t code = 0;
      if (item["exitCode"].get(code) == simdjson::SUCCESS) exit_code_ = static_cast<int>(code);
      break;
    }
    case StreamUse::Events:
      written = write_all(STDOUT_FILENO, compact(item) + "\n");
      break;
    case StreamUse::StdinBytes:
    case StreamUse::Control:
      break;  // streams to the daemon carry nothing back
  }
  if (!written) fail(fmt::format("cannot write standard output: {}", written.error().text()));
}

// --- Streams to the daemon ---------------------------------------------------

bool Session::has_stream(StreamUse use) const {
  for (const auto& stream : plan_.streams)
    if (stream.use == use) return true;
  return false;
}

Session::Outbound* Session::outbound(StreamUse use) {
  for (const auto& stream : plan_.streams)
    if (stream.use == use) return &outbound_.find(stream.stream_id)->second;
  return nullptr;
}

void Session::push(Outbound& stream, std::string item_json, std::function<void()> on_written) {
  if (stream.closed || stream.close_requested) return;
  stream.pending.push_back(Outbound::Item{std::move(item_json), std::move(on_written)});
  pump(stream);
}

void Session::finish(Outbound& stream, std::optional<FailureInfo> error) {
  if (stream.closed || stream.close_requested) return;
  stream.close_requested = true;
  stream.close_error = std::move(error);
  pump(stream);
}

// Sends what the budget allows; with items left over, announces the pause
// once and waits for the daemon's StreamResumed.
void Session::pump(Outbound& stream) {
  while (!stream.closed && !stream.pending.empty() && stream.budget > 0) {
    auto item = std::move(stream.pending.front());
    stream.pending.pop_front();
    --stream.budget;
    std::string payload;
    append_stream_data(payload, stream.id, item.json);
    send_rpc(payload, std::move(item.on_written));
  }
  if (stream.closed) return;
  if (!stream.pending.empty()) {
    if (!stream.pause_sent) {
      stream.pause_sent = true;
      std::string payload;
      append_stream_paused(payload, stream.id);
      send_rpc(payload);
    }
    return;
  }
  if (stream.close_requested) {
    stream.closed = true;
    std::string payload;
    append_stream_closed(payload, stream.id, stream.close_error ? &*stream.close_error : nullptr);
    send_rpc(payload);
  }
}

void Session::start_input() {
  if (!outbound(StreamUse::StdinBytes)) return;
  auto reader = InputReader::start(executor_, STDIN_FILENO, kInputChunkSize,
                                   [this](Result<std::string> chunk) { on_input(std::move(chunk)); });
  if (!reader) return fail(reader.error().text());
  input_ = std::move(reader).value();
  input_->request();
}

void Session::on_input(Result<std::string> chunk) {
  Outbound& stream = *outbound(StreamUse::StdinBytes);
  if (!chunk) {
    const auto text = fmt::format("cannot read standard input: {}", chunk.error().text());
    finish(stream, FailureInfo::request(text));
    return fail(text);
  }
  if (chunk->empty()) return finish(stream);
  // The next read starts once this chunk is on its way, so no more than one
  // chunk waits here whatever the daemon's pace.
  push(stream, base64_json(*chunk), [this] {
    if (input_) input_->request();
  });
}

// --- Signals (exec) ------------------------------------------------------------

void Session::wait_for_signal() {
  signals_->async_wait([this](error_code ec, int number) {
    if (ec) return;  // cancelled: the session is over
    on_signal(number);
    if (!stopped_by_signal_) wait_for_signal();
  });
}

void Session::on_signal(int number) {
  Outbound& control = *outbound(StreamUse::Control);
  if (number == SIGINT) {
    // The first asks the command to stop, the next ones end it.
    push(control, ++interrupts_ == 1 ? R"({"type":"Interrupt"})" : R"({"type":"Kill"})");
  } else if (number == SIGWINCH) {
    if (auto size = terminal_size(STDIN_FILENO))
      push(control, fmt::format(R"({{"type":"Resize","rows":{},"cols":{}}})", size->rows, size->cols));
  } else {
    // SIGTERM, SIGHUP: ask the command to stop too, and leave without
    // waiting for it (the terminal is put back on the way out).
    stopped_by_signal_ = number;
    if (control.closed || control.close_requested) return connection_.interrupt();
    push(control, R"({"type":"Interrupt"})", [this] { connection_.interrupt(); });
  }
}

}  // namespace mox::client
