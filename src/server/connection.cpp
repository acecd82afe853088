#include "server/connection.hpp"

#include <fmt/format.h>

#include "logs/log.hpp"
#include "rpc/executor.hpp"
#include "rpc/socket.hpp"
#include "util/memory_trim.hpp"
#include "util/race.hpp"

namespace mox {

using asio::ip::tcp;

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

Task<void> serve_connection(Connection connection) {
  // The WebSocket is used only from this task's strand.
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.assign(tcp::v4(), connection.socket.release());
  const auto& context = *connection.context;
  auto name = fmt::format("{} connection", endpoint_text(connection.peer));

  auto handshake = with_timeout(context.handshake_limit,
                                accept_websocket(std::move(socket), name, context.port, context.allowed_origins));
  auto outcome = co_await until_terminated(connection.server_lifetime, std::move(handshake));
  if (!outcome) co_return;  // the daemon is stopping
  if (!*outcome) {
    LOG_WARN_LIMITED("server", "[{}] Closed: no WebSocket handshake within {} ms", name,
                     std::chrono::duration_cast<std::chrono::milliseconds>(context.handshake_limit).count());
    co_return;
  }
  auto& ws = **outcome;
  if (!ws.ok()) co_return;  // refused or failed, and logged

  auto [outgoing, outgoing_rx] = make_queue<OutgoingMessage>(kConnectionQueueCapacity);
  auto [incoming_tx, incoming] = make_queue<IncomingMessage>(kConnectionQueueCapacity);
  start_socket(std::move(ws.value()), std::move(outgoing_rx), std::move(incoming_tx));
  OutgoingMessage greeting(Greeting{});
  (void)outgoing.try_send(greeting);  // the queue is empty: this is the first frame

  co_await until_terminated(connection.server_lifetime,
                            run_executor(std::move(incoming), std::move(outgoing), context.services,
                                         std::move(connection.scope), context.instance_uid, context.blocking));
  request_memory_trim();  // what the connection held is free, or about to be
}

}  // namespace mox
