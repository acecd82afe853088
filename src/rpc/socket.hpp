// The connection socket: the WebSocket server handshake on an accepted TCP
// stream, then a send loop and a receive loop that translate between text
// frames and transport messages through the connection's two queues. The
// socket knows nothing of calls or streams. Both loops run on the
// connection's strand and share the socket's write side through a gate:
// the receive loop writes pongs and close answers, the send loop writes
// every message already queued in one gathered write.
// Log target: server::rpc::socket (the handshake error: server).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "rpc/protocol.hpp"
#include "util/asio.hpp"
#include "util/error.hpp"
#include "util/queue.hpp"

namespace mox {

constexpr size_t kConnectionQueueCapacity = 1024;

// The origins a browser page may connect from: none but the daemon's own
// address, plus those listed (comma-separated) in MOX_ALLOWED_ORIGINS.
inline constexpr const char* kAllowedOriginsVariable = "MOX_ALLOWED_ORIGINS";
bool origin_allowed(std::string_view origin, std::uint16_t port, const std::vector<std::string>& allowed);
// The hosts a request may name in its Host header (with any port, since a
// client may come through a forwarded port): 127.0.0.1, localhost, [::1],
// and the host of each allowed origin. Anything else is a page that reached
// the loopback port under a name of its own.
bool host_allowed(std::string_view host_header, const std::vector<std::string>& allowed_origins);
std::vector<std::string> allowed_origins_from_environment();

class WebSocket;

// Completes the server handshake on `socket` (whose executor must be the
// connection's strand). Errors are the handshake's, already logged.
Task<Result<std::shared_ptr<WebSocket>>> accept_websocket(asio::ip::tcp::socket socket, std::string connection_name,
                                                          std::uint16_t port,
                                                          const std::vector<std::string>& allowed_origins);

// Starts the send and receive loops on the socket's strand; returns at once.
// The first loop to end logs the socket's status.
void start_socket(std::shared_ptr<WebSocket> socket, QueueReceiver<OutgoingMessage> outgoing,
                  QueueSender<IncomingMessage> incoming);

}  // namespace mox
