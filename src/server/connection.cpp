#include "server/connection.hpp"

#include <boost/asio/read.hpp>

#include "util/race.hpp"

namespace mox {

// Holds the connection open until the client closes it or the server
// lifetime ends; the protocol spoken on it is added by the RPC layer.
Task<void> serve_connection(Connection connection) {
  auto drain = [](asio::ip::tcp::socket& socket) -> Task<void> {
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  co_await until_terminated(connection.server_lifetime, drain(connection.socket));
}

}  // namespace mox
