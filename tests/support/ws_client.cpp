/*
 * Drives a WebSocket connection synchronously and turns incoming messages into Frame values.
 * Requests are assembled as JSON text, wrapped in an envelope by send_rpc and written at once.
 * Incoming messages pass through Impl::read_message, which adds the deadline, and read() decodes
 * the envelope and then the message inside it. Waiting for one reply or stream sets unrelated
 * frames aside in `pending_`, which reply and stream_frame search before they read from the
 * socket.
 */
#include "support/ws_client.hpp"

#include <stdexcept>

#include <simdjson.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "rpc/json_write.hpp"

namespace mox::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  simdjson::dom::parser parser;
  // Separate from `parser` because a simdjson parser's next parse invalidates the elements of its
  // previous document.
  simdjson::dom::parser inner_parser;
  std::chrono::milliseconds deadline{};
  bool closed = false;

  // The next message into `buffer`. A synchronous read cannot be given a
  // deadline (the socket layer waits for readiness without a timeout), so
  // the read runs asynchronously with the deadline as the run's limit; at
  // the deadline the read is cancelled and the connection is unusable.
  beast::error_code read_message() {
    // async_read appends to the buffer, so an earlier message would otherwise stay in front of
    // this one.
    buffer.clear();
    beast::error_code result;
    bool done = false;
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    // A run that ended for lack of work leaves the context stopped, and without a restart the next
    // run would return at once.
    io.restart();
    io.run_for(deadline);
    if (done) return result;
    beast::error_code ignored;
    ws.next_layer().cancel(ignored);
    // The cancelled handler still has to run: it writes to `result` and `done` by reference, so it
    // must finish before this function returns.
    io.restart();
    io.run();
    return asio::error::timed_out;
  }
};

namespace {

// A missing key, a value that is not a string, or an `object` that is no JSON object gives an
// empty string.
std::string get_string(simdjson::dom::element object, const char* key) {
  std::string_view out;
  if (object[key].get(out) == simdjson::SUCCESS) return std::string(out);
  return {};
}

}  // namespace

std::string json_string(const std::string& text) {
  std::string out = "\"";
  json::append_escaped(out, text);
  out += '"';
  return out;
}

// Repeated and trailing slashes add no component: "/a//b/" gives ["a","b"] and "/" gives an empty
// list. The root is written as "/" whatever the path begins with.
std::string json_path(const std::string& local_path) {
  std::string out = "{\"components\":[";
  bool first = true;
  size_t i = 0;
  while (i < local_path.size()) {
    while (i < local_path.size() && local_path[i] == '/') ++i;
    size_t j = local_path.find('/', i);
    if (j == std::string::npos) j = local_path.size();
    if (j > i) {
      if (!first) out += ',';
      out += json_string(local_path.substr(i, j - i));
      first = false;
    }
    i = j;
  }
  out += "],\"root\":\"/\"}";
  return out;
}

WsClient::WsClient(std::uint16_t port, Options options) : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  // Opened by hand rather than by connect, so that the receive buffer size is in place before the
  // TCP handshake, where window scaling is agreed.
  ws.next_layer().open(tcp::v4());
  if (options.receive_buffer_bytes > 0)
    ws.next_layer().set_option(asio::socket_base::receive_buffer_size(options.receive_buffer_bytes));
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ws.next_layer().set_option(tcp::no_delay(true));
  impl_->deadline = options.read_deadline;
  // 256 MiB, well above Beast's default limit, so that large replies do not fail the read.
  ws.read_message_max(256u * 1024 * 1024);
  if (!options.origin.empty()) {
    ws.set_option(websocket::stream_base::decorator(
        [origin = options.origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  }
  ws.handshake("127.0.0.1:" + std::to_string(port), "/");
}

// Drops the socket without a closing handshake, so destruction never waits for the daemon; a close
// error is ignored.
WsClient::~WsClient() {
  beast::error_code ec;
  if (!impl_->closed) impl_->ws.next_layer().close(ec);
}

void WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

void WsClient::ping() { impl_->ws.ping({}); }

void WsClient::close() {
  // Completes once the daemon's answering close frame has arrived.
  impl_->ws.close(websocket::close_code::normal);
  // Reached only when the handshake succeeded, since the call above throws on failure.
  impl_->closed = true;
}

Frame WsClient::read() {
  auto& impl = *impl_;
  const beast::error_code ec = impl.read_message();
  if (ec) {
    // A deadline leaves the flag unset, which is how connection_closed tells a silent connection
    // from an ended one.
    if (ec == websocket::error::closed || ec == asio::error::eof) impl.closed = true;
    throw std::runtime_error("read failed: " + ec.message());
  }
  Frame frame;
  frame.text = beast::buffers_to_string(impl.buffer.data());
  simdjson::dom::element outer;
  // Text that is not JSON is no failure here: the frame comes back with just `text` set. The early
  // returns below likewise keep whatever was decoded so far.
  if (impl.parser.parse(frame.text).get(outer) != simdjson::SUCCESS) return frame;
  frame.type = get_string(outer, "type");
  if (frame.type != "envelope") return frame;
  frame.destination = get_string(outer, "destination");
  frame.origin = get_string(outer, "origin");
  frame.payload = get_string(outer, "payload");
  simdjson::dom::element inner;
  if (impl.inner_parser.parse(frame.payload).get(inner) != simdjson::SUCCESS) return frame;
  frame.kind = get_string(inner, "type");
  // The kind's prefix picks the key: "stream_data" takes its id from "streamId", "call_result"
  // from "requestId".
  frame.id = get_string(inner, frame.kind.starts_with("stream") ? "streamId" : "requestId");
  simdjson::dom::element value;
  if (inner["result"].get(value) == simdjson::SUCCESS || inner["data"].get(value) == simdjson::SUCCESS)
    frame.value = simdjson::minify(value);
  simdjson::dom::element error;
  // "error":null on a stream_closed marks an ordinary end, so null must not count as a failure.
  if (inner["error"].get(error) == simdjson::SUCCESS && !error.is_null()) {
    frame.closed_with_error = true;
    std::string_view text;
    if (error["requestError"].get(text) == simdjson::SUCCESS) frame.request_error = std::string(text);
  }
  return frame;
}

// Neither looks at `pending_` nor decodes. The flat buffer holds the message in one contiguous
// piece, so a single assign copies it.
void WsClient::read_text(std::string& out) {
  auto& impl = *impl_;
  const beast::error_code ec = impl.read_message();
  if (ec) throw std::runtime_error("read failed: " + ec.message());
  auto data = impl.buffer.cdata();
  out.assign(static_cast<const char*>(data.data()), data.size());
}

// Reads until read() throws, keeping the frames for later calls. On a connection that stays open
// this lasts until the deadline, returns false and leaves the connection unusable, so ask this
// last.
bool WsClient::connection_closed() {
  if (impl_->closed) return true;
  try {
    for (;;) pending_.push_back(read());
  } catch (const std::exception&) {
    return impl_->closed;
  }
}

// The payload is itself JSON but travels as a string inside the envelope, hence the escaping.
void WsClient::send_rpc(const std::string& payload) {
  std::string text = "{\"type\":\"envelope\",\"destination\":\"";
  text += kDaemonId;
  text += "\",\"origin\":\"";
  text += kClientId;
  text += "\",\"payload\":\"";
  json::append_escaped(text, payload);
  text += "\"}";
  send_text(text);
}

// Does not wait, so several calls can be outstanding; their ids run "r-1", "r-2" and so on.
// `args_json` is inserted unescaped and must already be valid JSON.
std::string WsClient::call(const std::string& service, const std::string& method, const std::string& args_json) {
  std::string id = "r-" + std::to_string(++next_request_);
  send_rpc("{\"type\":\"call\",\"requestId\":\"" + id + "\",\"service\":" + json_string(service) +
           ",\"method\":" + json_string(method) + ",\"args\":" + args_json + "}");
  return id;
}

// Kept frames come first, because an earlier wait may already have read this reply. If it never
// arrives, the exception from read() ends the loop.
Frame WsClient::reply(const std::string& request_id) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if ((it->kind == "call_result" || it->kind == "call_failure") && it->id == request_id) {
      Frame f = std::move(*it);
      pending_.erase(it);
      return f;
    }
  }
  for (;;) {
    Frame f = read();
    if ((f.kind == "call_result" || f.kind == "call_failure") && f.id == request_id) return f;
    pending_.push_back(std::move(f));
  }
}

Frame WsClient::call_and_wait(const std::string& service, const std::string& method, const std::string& args_json) {
  return reply(call(service, method, args_json));
}

// `pending_` is filled at the back and searched from the front, so one stream's frames come out in
// the order they arrived.
Frame WsClient::stream_frame(const std::string& stream_id) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->kind.starts_with("stream") && it->id == stream_id) {
      Frame f = std::move(*it);
      pending_.erase(it);
      return f;
    }
  }
  for (;;) {
    Frame f = read();
    if (f.kind.starts_with("stream") && f.id == stream_id) return f;
    pending_.push_back(std::move(f));
  }
}

void WsClient::send_stream_data(const std::string& stream_id, const std::string& data_json) {
  send_rpc("{\"type\":\"stream_data\",\"streamId\":" + json_string(stream_id) + ",\"data\":" + data_json + "}");
}

void WsClient::send_stream_paused(const std::string& stream_id) {
  send_rpc("{\"type\":\"stream_paused\",\"streamId\":" + json_string(stream_id) + "}");
}

void WsClient::send_stream_resumed(const std::string& stream_id) {
  send_rpc("{\"type\":\"stream_resumed\",\"streamId\":" + json_string(stream_id) + "}");
}

void WsClient::send_stream_closed(const std::string& stream_id, const std::string& error_json) {
  send_rpc("{\"type\":\"stream_closed\",\"streamId\":" + json_string(stream_id) + ",\"error\":" + error_json + "}");
}

WsClient::Drained WsClient::drain_stream(const std::string& stream_id) {
  Drained out;
  for (;;) {
    Frame f = stream_frame(stream_id);
    if (f.kind == "stream_data") {
      out.items.push_back(std::move(f.value));
    } else if (f.kind == "stream_paused") {
      ++out.pauses;
      // A pause after the third item records 3, and one before any item records 0.
      out.pause_at.push_back(out.items.size());
      send_stream_resumed(stream_id);
    } else if (f.kind == "stream_closed") {
      out.failed = f.closed_with_error;
      out.error = std::move(f.request_error);
      return out;
    } else {
      throw std::runtime_error("unexpected frame on stream " + stream_id + ": " + f.text);
    }
  }
}

void WsClient::produce_stream(const std::string& stream_id, const std::vector<std::string>& items,
                              std::size_t pause_every, const std::string& close_error) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    send_stream_data(stream_id, items[i]);
    // With `pause_every` 2 and five items, the pauses follow items 2 and 4. With four items the
    // second pause falls between the last item and the close.
    if (pause_every != 0 && (i + 1) % pause_every == 0) {
      send_stream_paused(stream_id);
      Frame f = stream_frame(stream_id);
      if (f.kind != "stream_resumed") throw std::runtime_error("expected stream_resumed, got " + f.text);
    }
  }
  send_stream_closed(stream_id, close_error);
}

}  // namespace mox::testing
