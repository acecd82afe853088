// The hand-off from the accept loop to a connection task: everything a
// connection needs, and the task that serves it until the client goes or the
// server lifetime ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "rpc/service.hpp"
#include "rpc/uid.hpp"
#include "util/asio.hpp"
#include "util/lifetime.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"

namespace mox {

inline constexpr std::chrono::steady_clock::duration kHandshakeLimit = std::chrono::seconds(10);

// Daemon-wide state shared by every connection (read-only once serving).
struct ServerContext {
  UID instance_uid;
  std::shared_ptr<const ServiceRegistry> services;
  BlockingPool* blocking = nullptr;          // where blocking method bodies run
  std::uint16_t port = 0;                    // the port actually bound
  std::vector<std::string> allowed_origins;  // besides the daemon's own address
  // A connection that has not completed its WebSocket handshake by then is
  // closed, so that half-sent requests cannot hold descriptors for ever.
  std::chrono::steady_clock::duration handshake_limit = kHandshakeLimit;
};

struct Connection {
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint peer;
  Scope scope;                  // main > server > {peer} connection
  LifetimeRef server_lifetime;  // every connection stops when it terminates
  std::shared_ptr<const ServerContext> context;
};

// "127.0.0.1:53412"
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// Serves one accepted connection to its end: the WebSocket handshake
// (within the context's handshake limit), the greeting, then the call executor until the client goes or the server
// lifetime ends.
Task<void> serve_connection(Connection connection);

}  // namespace mox
