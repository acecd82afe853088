#include "rpc/socket.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "logs/fatal.hpp"
#include "logs/log.hpp"
#include "rpc/ws_frames.hpp"
#include "util/continuation.hpp"
#include "util/debug_text.hpp"

namespace mox {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "server::rpc::socket";
// A batch of queued messages written with one system call stops growing
// at this size.
constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kBatchMessages = 64;
// Escaped payloads from this size on are written from where they are.
constexpr size_t kGatherFrom = 2048;
// What the send loop's buffers keep while it waits for the next message.
constexpr size_t kKeptBytes = 4096;
constexpr size_t kKeptPieces = 16;
// What a refused client may still send before the connection is closed.
constexpr size_t kRefusalDrainBytes = 1 << 20;

}  // namespace

// The upgraded connection: the TCP socket, the reader of the client's
// frames, and the write gate that keeps the two loops' writes whole and in
// order. Used only from the connection's strand.
class WebSocket {
 public:
  WebSocket(tcp::socket socket, std::string name)
      : socket_(std::move(socket)), gate_(socket_.get_executor()), name_(std::move(name)) {
    error_code ignored;
    socket_.non_blocking(true, ignored);  // for the first try of each write
  }

  tcp::socket& socket() { return socket_; }
  ws::FrameReader& reader() { return reader_; }
  const std::string& name() const { return name_; }

  // Logs the socket's status once: the first loop to end reports it.
  void report(std::string_view status) {
    if (!reported_.exchange(true)) LOG_TRACE(kTarget, "[{}] Socket status changed to {}", name_, status);
  }

  // Writes data frames whole, after any write under way; nothing is
  // written once a close frame has been sent. The socket is tried at once:
  // when it takes everything, as it mostly does, the write costs no trip
  // through the reactor and no completion handler.
  template <class Buffers>
  Task<error_code> write_data(const Buffers& buffers) {
    co_await enter_gate();
    error_code ec = asio::error::not_connected;
    if (!close_sent_) {
      beast::buffers_suffix<Buffers> rest(buffers);
      error_code tried;
      rest.consume(socket_.write_some(buffers, tried));
      ec = tried == asio::error::would_block ? error_code() : tried;
      if (!ec && beast::buffer_bytes(rest) > 0) {
        auto [written_ec, n] =
            co_await asio::async_write(socket_, rest, as_continuation(asio::as_tuple(asio::use_awaitable)));
        (void)n;
        ec = written_ec;
      }
    }
    leave_gate();
    co_return ec;
  }

  // Answers a ping with a pong carrying the same bytes.
  Task<void> pong(std::string_view payload) {
    const auto bytes = ws::frame(ws::Opcode::Pong, payload);
    co_await write_data(asio::buffer(bytes));
  }

  // Sends the close frame (once), with `code` when given; a second caller
  // returns once the first one's frame is written.
  Task<void> close(std::optional<std::uint16_t> code) {
    const bool first = !close_sent_;
    close_sent_ = true;  // data writes waiting at the gate are dropped from now on
    co_await enter_gate();
    if (first) {
      const char code_bytes[2] = {static_cast<char>(code.value_or(0) >> 8), static_cast<char>(code.value_or(0))};
      const auto bytes = ws::frame(ws::Opcode::Close, std::string_view(code_bytes, code ? 2 : 0));
      co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    }
    leave_gate();
  }

  // After the close frame: ends the daemon's side of the TCP stream and
  // discards what the client still sends until it closes its side, so that
  // the close frame is not lost to a reset.
  Task<void> drain() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> scratch(ws::FrameReader::kReadSize);
    while (!ec) {
      auto [read_ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      (void)n;
      ec = read_ec;
    }
  }

 private:
  Task<void> enter_gate() {
    while (writing_) {
      gate_.expires_at(asio::steady_timer::time_point::max());
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    writing_ = true;
  }
  void leave_gate() {
    writing_ = false;
    gate_.cancel();
  }

  tcp::socket socket_;
  asio::steady_timer gate_;  // wakes the loop waiting for the other's write
  ws::FrameReader reader_{simdjson::SIMDJSON_PADDING};
  std::string name_;
  std::atomic<bool> reported_{false};
  bool writing_ = false;
  bool close_sent_ = false;
};

bool origin_allowed(std::string_view origin, std::uint16_t port, const std::vector<std::string>& allowed) {
  auto own = [&](std::string_view host) { return origin == fmt::format("http://{}:{}", host, port); };
  if (own("127.0.0.1") || own("localhost")) return true;
  for (const auto& entry : allowed)
    if (origin == entry) return true;
  return false;
}

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port"; nullopt when the
// text has another shape (an empty host, a port that is not a number).
std::optional<std::string_view> host_part(std::string_view authority) {
  std::string_view host = authority;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    rest = authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.size() < 2 || rest.front() != ':') return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return host;
}

// The host of an origin "scheme://host[:port]".
std::optional<std::string_view> origin_host(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  return host_part(origin.substr(scheme_end + 3));
}

}  // namespace

bool host_allowed(std::string_view host_header, const std::vector<std::string>& allowed_origins) {
  const auto host = host_part(host_header);
  if (!host) return false;
  for (std::string_view loopback : {"127.0.0.1", "localhost", "[::1]"})
    if (equals_ignoring_case(*host, loopback)) return true;
  for (const auto& origin : allowed_origins) {
    const auto allowed = origin_host(origin);
    if (allowed && equals_ignoring_case(*host, *allowed)) return true;
  }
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

namespace {

// Answers a refused handshake with `status` and `reason`, then closes. What
// the client still sends is read and dropped until it closes its side (at
// most kRefusalDrainBytes, and within the handshake's time limit): closing
// with bytes unread would reset the connection, and the reset can destroy
// the answer before the client has read it.
Task<void> refuse_handshake(tcp::socket& socket, http::status status, unsigned version, std::string_view reason) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "text/plain");
  response.body() = std::string(reason) + "\n";
  response.keep_alive(false);
  response.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
  (void)written;
  error_code ec = write_ec;
  if (!ec) socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> scratch;
  for (size_t drained = 0; !ec && drained < kRefusalDrainBytes;) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    ec = read_ec;
    drained += n;
  }
}

}  // namespace

Task<Result<std::shared_ptr<WebSocket>>> accept_websocket(tcp::socket socket, std::string connection_name,
                                                          std::uint16_t port,
                                                          const std::vector<std::string>& allowed_origins) {
  // Beast performs the opening handshake; the frames that follow are the
  // daemon's own, so that queued messages can share one write.
  websocket::stream<tcp::socket> stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_ec, read_n] =
      co_await http::async_read(stream.next_layer(), buffer, request, asio::as_tuple(asio::use_awaitable));
  (void)read_n;
  if (!read_ec && !websocket::is_upgrade(request)) read_ec = websocket::error::no_connection_upgrade;
  if (read_ec) {
    LOG_ERROR_LIMITED("server", "ws error: {}", read_ec.message());
    // A request too large to read still gets an answer that says why.
    if (read_ec == http::error::header_limit) {
      co_await refuse_handshake(stream.next_layer(), http::status::request_header_fields_too_large, 11,
                                "Request header too large");
    }
    co_return Error(read_ec.message());
  }
  // A page in the user's browser could otherwise reach the user's files:
  // browsers always send Origin, native clients usually do not. A second
  // Origin or Host header could make two readers see two different values,
  // so a request with more than one is refused as a whole.
  const size_t origins = request.count(http::field::origin);
  const size_t hosts = request.count(http::field::host);
  if (origins > 1 || hosts > 1) {
    LOG_WARN_LIMITED("server", "[{}] Refused WebSocket handshake with {} Origin and {} Host headers", connection_name,
                     origins, hosts);
    co_await refuse_handshake(stream.next_layer(), http::status::forbidden, request.version(),
                              "Repeated Origin or Host header");
    co_return Error("repeated Origin or Host header");
  }
  auto origin = request[http::field::origin];
  if (!origin.empty() && !origin_allowed(origin, port, allowed_origins)) {
    LOG_WARN_LIMITED("server", "[{}] Refused WebSocket handshake from origin {}", connection_name,
                     debug_quoted(origin));
    co_await refuse_handshake(stream.next_layer(), http::status::forbidden, request.version(), "Origin not allowed");
    co_return Error("origin not allowed");
  }
  // A page that reaches the loopback port under a name of its own (a name
  // its owner made resolve to 127.0.0.1) still names that host in its
  // requests: a second guard beside the Origin, which a browser sends but a
  // proxy or plug-in relaying the page's request might not.
  auto host = request[http::field::host];
  if (!host_allowed(host, allowed_origins)) {
    LOG_WARN_LIMITED("server", "[{}] Refused WebSocket handshake for host {}", connection_name, debug_quoted(host));
    co_await refuse_handshake(stream.next_layer(), http::status::forbidden, request.version(), "Host not allowed");
    co_return Error("host not allowed");
  }
  auto [accept_ec] = co_await stream.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) {
    LOG_ERROR_LIMITED("server", "ws error: {}", accept_ec.message());
    co_return Error(accept_ec.message());
  }
  auto ws = std::make_shared<WebSocket>(std::move(stream.next_layer()), std::move(connection_name));
  // Frames the client sent right behind its request.
  const auto early = buffer.data();
  ws->reader().append(std::string_view(static_cast<const char*>(early.data()), early.size()));
  co_return ws;
}

namespace {

Task<void> send_loop(std::shared_ptr<WebSocket> ws, QueueReceiver<OutgoingMessage> outgoing) {
  // Every message already queued goes out in the same write, each as one
  // text frame; nothing waits for more to arrive beyond one turn of the
  // worker's queue. A large payload that is ready as it stands
  // (an escaped Payload) is not copied: the write takes it from its
  // message, which is held until the write has ended.
  struct Piece {
    const char* external;  // null: `size` bytes of `bytes` from `offset`
    size_t offset;
    size_t size;
  };
  const auto executor = co_await asio::this_coro::executor;
  std::string bytes;
  std::vector<Piece> layout;
  std::vector<TransportMessage> held;
  std::vector<asio::const_buffer> pieces;
  // Lets go of what a burst grew, so that an idle connection keeps none of it.
  auto release_buffers = [&] {
    if (bytes.capacity() > kKeptBytes) std::string().swap(bytes);
    if (layout.capacity() > kKeptPieces) std::vector<Piece>().swap(layout);
    if (pieces.capacity() > kKeptPieces) std::vector<asio::const_buffer>().swap(pieces);
    if (held.capacity() > 0) std::vector<TransportMessage>().swap(held);
  };
  auto add = [&](Piece piece) {
    Piece* last = layout.empty() ? nullptr : &layout.back();
    if (piece.external == nullptr && last != nullptr && last->external == nullptr &&
        last->offset + last->size == piece.offset) {
      last->size += piece.size;
      return;
    }
    layout.push_back(piece);
  };
  // Writes the header of a text frame of `text_size` bytes right before
  // `text_start` (room was left there) and returns its size.
  auto place_header = [&](size_t text_start, size_t text_size) {
    std::uint8_t header[ws::kMaxHeaderSize];
    const size_t header_size = ws::write_frame_header(header, ws::Opcode::Text, text_size);
    std::memcpy(bytes.data() + text_start - header_size, header, header_size);
    return header_size;
  };
  for (;;) {
    bool ended = false;
    auto message = outgoing.try_receive(ended);
    if (!message && !ended) {
      release_buffers();
      message = co_await outgoing.receive();
    }
    if (!message) {
      LOG_TRACE(kTarget, "[{}] Outgoing rpc stream is closed, closing websocket", ws->name());
      co_await ws->close(std::nullopt);
      ws->report("Stopped");
      co_return;
    }
    // Behind a stream's item, one turn of the worker's queue first, so that
    // the tasks already ready on it (the stream's source and pump) run before
    // the write: on a busy stream the workers then sleep and wake about half
    // as often, and a burst of small items shares a write. Anything else (a
    // reply, a notice) goes out at once.
    if (message->stream_item) co_await asio::defer(executor, asio::use_awaitable);
    bytes.clear();
    layout.clear();
    held.clear();
    size_t batch_bytes = 0;
    size_t batch_messages = 0;
    bool closed = false;
    while (message) {
      // Room for the largest header in front of the JSON text; the header
      // is written right before the text once its length is known.
      bytes.append(ws::kMaxHeaderSize, '\0');
      const size_t text_start = bytes.size();
      const auto* envelope = std::get_if<Envelope>(&message->message);
      size_t text_size = 0;
      size_t header_size = 0;
      if (envelope != nullptr && envelope->payload.is_escaped() && envelope->payload.text().size() >= kGatherFrom) {
        append_envelope_head(bytes, envelope->destination, envelope->origin);
        const size_t head_size = bytes.size() - text_start;
        text_size = head_size + envelope->payload.text().size() + kEnvelopeTail.size();
        LOG_TRACE(kTarget, "[{}] Sending {}{}{}", ws->name(), std::string_view(bytes).substr(text_start),
                  envelope->payload.text(), kEnvelopeTail);
        header_size = place_header(text_start, text_size);
        add({nullptr, text_start - header_size, header_size + head_size});
        held.push_back(std::move(message->message));
        const std::string& payload = std::get<Envelope>(held.back()).payload.text();
        add({payload.data(), 0, payload.size()});
        add({nullptr, bytes.size(), kEnvelopeTail.size()});
        bytes += kEnvelopeTail;
      } else {
        append_json(bytes, message->message);
        text_size = bytes.size() - text_start;
        LOG_TRACE(kTarget, "[{}] Sending {}", ws->name(), std::string_view(bytes).substr(text_start));
        header_size = place_header(text_start, text_size);
        add({nullptr, text_start - header_size, header_size + text_size});
      }
      batch_bytes += header_size + text_size;
      if (batch_bytes >= kBatchBytes || ++batch_messages >= kBatchMessages) break;
      message = outgoing.try_receive(closed);
    }
    pieces.clear();
    for (const Piece& piece : layout) {
      pieces.emplace_back(piece.external != nullptr ? piece.external : bytes.data() + piece.offset, piece.size);
    }
    auto ec = co_await ws->write_data(pieces);
    if (ec) {
      ws->report(fmt::format("SocketFailed({})", ec.message()));
      co_return;
    }
  }
}

Task<void> receive_loop(std::shared_ptr<WebSocket> ws, QueueSender<IncomingMessage> incoming) {
  auto& reader = ws->reader();
  const auto& name = ws->name();
  simdjson::dom::parser parser;
  for (;;) {
    auto next = reader.next();
    if (std::holds_alternative<ws::NeedMore>(next)) {
      // With nothing left to read, the buffer is let go while the client is
      // quiet, and taken again once it has sent something: an idle
      // connection holds no read buffer.
      error_code ec;
      size_t n = 0;
      if (reader.idle()) {
        reader.release();
        auto [wait_ec] = co_await ws->socket().async_wait(tcp::socket::wait_read,
                                                          as_continuation(asio::as_tuple(asio::use_awaitable)));
        ec = wait_ec;
        if (!ec) {
          auto space = reader.prepare();
          n = ws->socket().read_some(asio::buffer(space.data(), space.size()), ec);
          if (ec == asio::error::would_block) continue;  // woken without data
        }
      } else {
        auto space = reader.prepare();
        auto [read_ec, read_n] = co_await ws->socket().async_read_some(
            asio::buffer(space.data(), space.size()), as_continuation(asio::as_tuple(asio::use_awaitable)));
        ec = read_ec;
        n = read_n;
      }
      if (ec == asio::error::eof) {
        LOG_TRACE(kTarget, "[{}] Socket is closed by other side, receiver job shut down", name);
        ws->report("SocketClosed");
        break;
      }
      if (ec) {
        LOG_ERROR_LIMITED(kTarget, "[{}] Websocket error {}", name, ec.message());
        ws->report(fmt::format("SocketFailed({})", ec.message()));
        break;
      }
      reader.commit(n);
      continue;
    }
    if (auto* fault = std::get_if<ws::FrameFault>(&next)) {
      LOG_ERROR_LIMITED(kTarget, "[{}] Websocket error {}", name, fault->text);
      ws->report(fmt::format("SocketFailed({})", fault->text));
      incoming.reset();  // the executor ends now, not when the client has gone
      co_await ws->close(fault->close_code);
      co_await ws->drain();
      break;
    }
    const auto& message = std::get<ws::Message>(next);
    switch (message.kind) {
      case ws::Message::Kind::Text:
        break;
      case ws::Message::Kind::Binary:
        LOG_WARN_LIMITED(kTarget, "[{}] Ignoring received Binary({} bytes)", name, message.payload.size());
        continue;
      case ws::Message::Kind::Pong:
        LOG_WARN_LIMITED(kTarget, "[{}] Ignoring received Pong({} bytes)", name, message.payload.size());
        continue;
      case ws::Message::Kind::Ping:
        LOG_TRACE(kTarget, "[{}] Received Ping", name);
        co_await ws->pong(message.payload);
        continue;
      case ws::Message::Kind::Close:
        LOG_DEBUG(kTarget, "[{}] Received CloseFrame", name);
        ws->report("SocketClosed");
        incoming.reset();  // the executor ends now, not when the client has gone
        co_await ws->close(message.close_code);
        co_await ws->drain();
        co_return;
    }
    const auto text = message.payload;  // followed by the parser's padding
    LOG_TRACE(kTarget, "[{}] Received {}", name, text);
    // A client's stream item of bytes, the bulk of what clients send, is
    // decoded where it lies; every other frame through a JSON document.
    std::optional<IncomingMessage> decoded;
    if (auto bytes = stream_bytes_from_frame(text)) {
      decoded.emplace(std::in_place_type<StreamBytes>, std::move(*bytes));
    } else {
      auto transport = transport_from_buffer(text.data(), text.size(), true, parser);
      if (!transport) {
        LOG_ERROR_LIMITED(kTarget, "Deserialization error:\n response: {},\n error: {}", text,
                          transport.error().text());
        continue;
      }
      decoded.emplace(std::in_place_type<TransportMessage>, std::move(transport).value());
    }
    if (!co_await incoming.send(std::move(*decoded))) {
      LOG_TRACE(kTarget, "Receiver has abandoned this socket, breaking the receiver loop");
      ws->report("Stopped");
      break;
    }
  }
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

void start_socket(std::shared_ptr<WebSocket> ws, QueueReceiver<OutgoingMessage> outgoing,
                  QueueSender<IncomingMessage> incoming) {
  auto executor = ws->socket().get_executor();
  asio::co_spawn(executor, send_loop(ws, std::move(outgoing)), LoopCompletion{});
  asio::co_spawn(executor, receive_loop(ws, std::move(incoming)), LoopCompletion{});
}

}  // namespace mox
