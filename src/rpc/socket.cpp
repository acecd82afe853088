#include "rpc/socket.hpp"

#include <atomic>
#include <cstdlib>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "logs/fatal.hpp"
#include "logs/log.hpp"
#include "util/debug_text.hpp"

namespace mox {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "server::rpc::socket";
constexpr size_t kWriteBufferBytes = 64 * 1024;

}  // namespace

class WebSocket {
 public:
  WebSocket(tcp::socket socket, std::string name) : stream_(std::move(socket)), name_(std::move(name)) {}

  websocket::stream<tcp::socket>& stream() { return stream_; }
  const std::string& name() const { return name_; }

  // The status task: the first loop to end reports the socket's status.
  void report(std::string_view status) {
    if (!reported_.exchange(true)) LOG_TRACE(kTarget, "[{}] Socket status changed to {}", name_, status);
  }

 private:
  websocket::stream<tcp::socket> stream_;
  std::string name_;
  std::atomic<bool> reported_{false};
};

bool origin_allowed(std::string_view origin, std::uint16_t port, const std::vector<std::string>& allowed) {
  auto own = [&](std::string_view host) { return origin == fmt::format("http://{}:{}", host, port); };
  if (own("127.0.0.1") || own("localhost")) return true;
  for (const auto& entry : allowed)
    if (origin == entry) return true;
  return false;
}

std::vector<std::string> allowed_origins_from_environment() {
  std::vector<std::string> out;
  const char* value = std::getenv(kAllowedOriginsVariable);
  if (value == nullptr) return out;
  std::string_view rest(value);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Task<Result<std::shared_ptr<WebSocket>>> accept_websocket(tcp::socket socket, std::string connection_name,
                                                          std::uint16_t port,
                                                          const std::vector<std::string>& allowed_origins) {
  auto ws = std::make_shared<WebSocket>(std::move(socket), std::move(connection_name));
  auto& stream = ws->stream();
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_ec, read_n] =
      co_await http::async_read(stream.next_layer(), buffer, request, asio::as_tuple(asio::use_awaitable));
  (void)read_n;
  if (!read_ec && !websocket::is_upgrade(request)) read_ec = websocket::error::no_connection_upgrade;
  if (read_ec) {
    LOG_ERROR("server", "ws error: {}", read_ec.message());
    co_return Error(read_ec.message());
  }
  // A page in the user's browser could otherwise reach the user's files:
  // browsers always send Origin, native clients usually do not.
  auto origin = request[http::field::origin];
  if (!origin.empty() && !origin_allowed(origin, port, allowed_origins)) {
    LOG_WARN("server", "[{}] Refused WebSocket handshake from origin {}", ws->name(), debug_quoted(origin));
    http::response<http::string_body> response{http::status::forbidden, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = "Origin not allowed\n";
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(stream.next_layer(), response, asio::as_tuple(asio::use_awaitable));
    error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    co_return Error("origin not allowed");
  }
  stream.read_message_max(kWebSocketMessageLimit);
  stream.auto_fragment(false);
  stream.write_buffer_bytes(kWriteBufferBytes);
  auto [accept_ec] = co_await stream.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) {
    LOG_ERROR("server", "ws error: {}", accept_ec.message());
    co_return Error(accept_ec.message());
  }
  co_return ws;
}

namespace {

Task<void> send_loop(std::shared_ptr<WebSocket> ws, QueueReceiver<TransportMessage> outgoing) {
  auto& stream = ws->stream();
  std::string frame;
  for (;;) {
    auto message = co_await outgoing.receive();
    if (!message) {
      LOG_TRACE(kTarget, "[{}] Outgoing rpc stream is closed, closing websocket", ws->name());
      co_await stream.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
      ws->report("Stopped");
      co_return;
    }
    frame.clear();
    append_json(frame, *message);
    LOG_TRACE(kTarget, "[{}] Sending {}", ws->name(), frame);
    stream.text(true);
    auto [ec, n] = co_await stream.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      ws->report(fmt::format("SocketFailed({})", ec.message()));
      co_return;
    }
  }
}

Task<void> receive_loop(std::shared_ptr<WebSocket> ws, QueueSender<TransportMessage> incoming) {
  auto& stream = ws->stream();
  const auto& name = ws->name();
  stream.control_callback([&name](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) {
      LOG_TRACE(kTarget, "[{}] Received Ping", name);
    } else if (kind == websocket::frame_type::pong) {
      LOG_WARN(kTarget, "[{}] Ignoring received Pong({} bytes)", name, payload.size());
    }
  });
  beast::flat_buffer buffer;
  simdjson::dom::parser parser;
  for (;;) {
    auto [ec, n] = co_await stream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == websocket::error::closed) {
      LOG_DEBUG(kTarget, "[{}] Received CloseFrame", name);
      ws->report("SocketClosed");
      break;
    }
    if (ec == asio::error::eof) {
      LOG_TRACE(kTarget, "[{}] Socket is closed by other side, receiver job shut down", name);
      ws->report("SocketClosed");
      break;
    }
    if (ec) {
      LOG_ERROR(kTarget, "[{}] Websocket error {}", name, ec.message());
      ws->report(fmt::format("SocketFailed({})", ec.message()));
      break;
    }
    if (!stream.got_text()) {
      LOG_WARN(kTarget, "[{}] Ignoring received Binary({} bytes)", name, buffer.size());
      buffer.consume(buffer.size());
      continue;
    }
    // Room for the parser's padding after the frame lets it parse in place.
    buffer.prepare(simdjson::SIMDJSON_PADDING);
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    LOG_TRACE(kTarget, "[{}] Received {}", name, text);
    auto message = transport_from_buffer(text.data(), text.size(), true, parser);
    if (!message) {
      LOG_ERROR(kTarget, "Deserialization error:\n response: {},\n error: {}", text, message.error().text());
      buffer.consume(buffer.size());
      continue;
    }
    buffer.consume(buffer.size());
    if (!co_await incoming.send(std::move(message).value())) {
      LOG_TRACE(kTarget, "Receiver has abandoned this socket, breaking the receiver loop");
      ws->report("Stopped");
      break;
    }
  }
  stream.control_callback();
}

// The loops report their own status; an exception that escapes one is a
// broken invariant and ends that loop only.
struct LoopCompletion {
  void operator()(std::exception_ptr error) const {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const FatalError&) {
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) report_fatal(e.what(), std::source_location::current());
    } catch (const std::exception& e) {
      report_fatal(e.what(), std::source_location::current());
    }
  }
};

}  // namespace

void start_socket(std::shared_ptr<WebSocket> ws, QueueReceiver<TransportMessage> outgoing,
                  QueueSender<TransportMessage> incoming) {
  auto executor = ws->stream().get_executor();
  asio::co_spawn(executor, send_loop(ws, std::move(outgoing)), LoopCompletion{});
  asio::co_spawn(executor, receive_loop(ws, std::move(incoming)), LoopCompletion{});
}

}  // namespace mox
