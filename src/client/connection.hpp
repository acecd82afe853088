// The WebSocket connection to the daemon on 127.0.0.1: the TCP connection,
// the opening handshake (with an Origin header when one is given), then text
// messages: read one at a time, written from a queue so that no two writes
// overlap, and the closing handshake once the queue is empty. It knows
// nothing of envelopes or calls. Everything runs on one thread; the object
// must outlive every operation started on it (keep it until the event loop
// has returned).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "util/asio.hpp"
#include "util/error.hpp"

namespace mox::client {

class Connection {
 public:
  explicit Connection(Executor executor);

  // Connects and completes the handshake. Errors say what failed, for
  // example "the daemon refused the WebSocket handshake: 403 Forbidden:
  // Origin not allowed".
  Task<Result<void>> open(std::uint16_t port, const std::optional<std::string>& origin);

  // The next text message (binary messages are skipped). An error once the
  // connection has ended or failed; a failed write is reported here too.
  Task<Result<std::string>> read();

  // Queues one text message; `on_written` runs once it has been written.
  // After a failed write, messages are dropped.
  void send(std::string text, std::function<void()> on_written = {});

  // Ends a pending read at once with an error (to leave on a signal).
  void interrupt();

  // Waits for the queued messages to be written, then closes the connection
  // with the closing handshake.
  Task<void> close();

 private:
  struct Outgoing {
    std::string text;
    std::function<void()> on_written;
  };
  void write_next();

  boost::beast::websocket::stream<asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  std::optional<Error> write_error_;
  asio::steady_timer drained_;  // cancelled when the queue has been written
};

}  // namespace mox::client
