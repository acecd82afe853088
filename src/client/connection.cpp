#include "client/connection.hpp"

#include <chrono>

#include <fmt/format.h>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace mox::client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Larger than anything the daemon sends (its stream items are chunks of
// 8 KiB) but room for a big listing or process table.
constexpr std::size_t kReadMessageLimit = 256u * 1024 * 1024;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

const auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

Connection::Connection(Executor executor) : ws_(executor), drained_(executor) {}

Task<Result<void>> Connection::open(std::uint16_t port, const std::optional<std::string>& origin) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [connect_ec] = co_await ws_.next_layer().async_connect(endpoint, kUseAwaitable);
  if (connect_ec)
    co_return Error(fmt::format("cannot connect to 127.0.0.1:{}: {} (is the daemon running on that port?)", port,
                                connect_ec.message()));
  ws_.next_layer().set_option(tcp::no_delay(true));
  ws_.read_message_max(kReadMessageLimit);
  // One frame per message: the daemon reassembles fragments, but each one
  // costs it a header and a pass.
  ws_.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  if (origin) {
    ws_.set_option(websocket::stream_base::decorator(
        [value = *origin](websocket::request_type& request) { request.set(beast::http::field::origin, value); }));
  }
  websocket::response_type response;
  auto [handshake_ec] = co_await ws_.async_handshake(response, fmt::format("127.0.0.1:{}", port), "/", kUseAwaitable);
  if (handshake_ec == websocket::error::upgrade_declined) {
    std::string body = response.body();
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    co_return Error(fmt::format("the daemon refused the WebSocket handshake: {} {}{}{}", response.result_int(),
                                std::string_view(response.reason()), body.empty() ? "" : ": ", body));
  }
  if (handshake_ec) co_return Error(fmt::format("WebSocket handshake failed: {}", handshake_ec.message()));
  co_return Result<void>{};
}

Task<Result<std::string>> Connection::read() {
  for (;;) {
    buffer_.clear();
    auto [ec, size] = co_await ws_.async_read(buffer_, kUseAwaitable);
    (void)size;
    if (write_error_) co_return *write_error_;
    if (ec == websocket::error::closed) co_return Error("the daemon closed the connection");
    if (ec) co_return Error(fmt::format("connection to the daemon lost: {}", ec.message()));
    if (ws_.got_text()) co_return beast::buffers_to_string(buffer_.data());
  }
}

void Connection::send(std::string text, std::function<void()> on_written) {
  if (write_error_) return;
  queue_.push_back(Outgoing{std::move(text), std::move(on_written)});
  if (!writing_) write_next();
}

void Connection::write_next() {
  if (queue_.empty() || write_error_) {
    writing_ = false;
    drained_.cancel();
    return;
  }
  writing_ = true;
  ws_.text(true);
  ws_.async_write(asio::buffer(queue_.front().text), [this](error_code ec, std::size_t) {
    if (ec) {
      write_error_ = Error(fmt::format("cannot write to the daemon: {}", ec.message()));
      queue_.clear();
      error_code ignored;
      ws_.next_layer().cancel(ignored);  // the pending read reports the failure
    } else {
      auto done = std::move(queue_.front().on_written);
      queue_.pop_front();
      if (done) done();
    }
    write_next();
  });
}

void Connection::interrupt() {
  error_code ignored;
  ws_.next_layer().cancel(ignored);
}

Task<void> Connection::close() {
  while (writing_) {
    drained_.expires_at(asio::steady_timer::time_point::max());
    co_await drained_.async_wait(kUseAwaitable);
  }
  if (write_error_ || !ws_.is_open()) co_return;
  co_await ws_.async_close(websocket::close_code::normal, kUseAwaitable);
}

}  // namespace mox::client
