// The server routine: builds the daemon's scopes and services, binds the
// loopback listener, accepts connections until told to stop, then shuts
// everything down in order. Runs on the main thread's own executor; the
// accept loop and the connections run on the runtime's workers.
// Log target: server.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "main/cli.hpp"
#include "server/connection.hpp"
#include "server/peer_check.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"
#include "util/termination.hpp"

namespace mox {

// A listening socket on 127.0.0.1:port: non-blocking, close-on-exec, address
// reuse on, backlog 1024. The error is "failed to bind tcp listener" caused
// by the OS error.
Result<asio::ip::tcp::acceptor> bind_listener(Executor executor, std::uint16_t port);

// Spawns the accept loop as a runtime task: it accepts connections into
// child scopes of `server_scope` (which it owns) and serves each that
// `peer_check` lets through with `context`, until `lifetime` terminates.
// Accept errors never end it.
TaskHandle spawn_accept_loop(Executor executor, asio::ip::tcp::acceptor acceptor, LifetimeRef lifetime,
                             Scope server_scope, std::shared_ptr<const ServerContext> context, PeerCheck peer_check);

// Serves until a termination message arrives (or every sender is gone), then
// shuts down: returns once the temporary directories are disposed and every
// job of the daemon's scopes has unwound (1 s at most).
Task<void> run_server(Runtime& runtime, Opts opts, TerminationReceiver termination);

}  // namespace mox
