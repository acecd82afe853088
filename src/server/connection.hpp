// The hand-off from the accept loop to a connection task: everything a
// connection needs, and the task that serves it until the client goes or the
// server lifetime ends.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "rpc/uid.hpp"
#include "util/asio.hpp"
#include "util/lifetime.hpp"
#include "util/scope.hpp"

namespace mox {

// Daemon-wide state shared by every connection (read-only once serving).
struct ServerContext {
  UID instance_uid;
};

struct Connection {
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint peer;
  Scope scope;                  // main > server > {peer} connection
  LifetimeRef server_lifetime;  // every connection stops when it terminates
  std::shared_ptr<const ServerContext> context;
};

// Serves one accepted connection to its end.
Task<void> serve_connection(Connection connection);

}  // namespace mox
