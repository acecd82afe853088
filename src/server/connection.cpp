/*
 * Takes one accepted socket through the WebSocket handshake, then joins the socket side to the
 * call executor by two bounded queues. Both stages are raced against the server lifetime, so its
 * end stops the connection at either one.
 */
#include "server/connection.hpp"

#include <fmt/format.h>

#include "rpc/executor.hpp"
#include "rpc/socket.hpp"
#include "util/race.hpp"

namespace mox {

using asio::ip::tcp;

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

Task<void> serve_connection(Connection connection) {
  // The WebSocket is used only from this task's strand.
  tcp::socket socket(co_await asio::this_coro::executor);
  // The accepted socket belongs to the acceptor's executor, so its descriptor is released and
  // adopted on this task's own.
  socket.assign(tcp::v4(), connection.socket.release());
  const auto& context = *connection.context;
  auto name = fmt::format("{} connection", endpoint_text(connection.peer));

  auto ws = co_await until_terminated(connection.server_lifetime,
                                      accept_websocket(std::move(socket), std::move(name), context.port,
                                                       context.allowed_origins));
  // Empty when the lifetime ended first, an error when the handshake failed.
  if (!ws || !ws->ok()) co_return;

  auto [outgoing, outgoing_rx] = make_queue<TransportMessage>(kConnectionQueueCapacity);
  auto [incoming_tx, incoming] = make_queue<TransportMessage>(kConnectionQueueCapacity);
  start_socket(std::move(ws->value()), std::move(outgoing_rx), std::move(incoming_tx));
  TransportMessage greeting = Greeting{};
  (void)outgoing.try_send(greeting);  // the queue is empty: this is the first frame

  co_await until_terminated(connection.server_lifetime,
                            run_executor(std::move(incoming), std::move(outgoing), context.services,
                                         std::move(connection.scope), context.instance_uid));
}

}  // namespace mox
