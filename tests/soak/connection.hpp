// One client connection of the soak test: a Boost.Beast WebSocket on its
// own io_context, driven by the thread that owns it. A read is always
// outstanding and writes are queued, so the client keeps reading while it
// writes, as a real front end does. Every frame is handled as it arrives:
// replies are kept by request id, and each stream the client follows has a
// handler that sees its items, pauses and close in order (a consumer's
// handler answers a pause at once, having taken every earlier item).
//
// Waiting is bounded: each wait gives up after the connection's deadline
// and throws Stuck, so a call the daemon never answers fails the test
// instead of hanging it. The three ways the soak test drops a connection
// mid-stream are here too: a reset, a close handshake, and reads stopped
// for a while before the socket is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <simdjson.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace mox::soak {

// A wait that reached its deadline: the daemon did not answer.
struct Stuck : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The connection ended without the client asking for it.
struct Lost : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Reply {
  bool failed = false;  // call_failure
  std::string result;   // call_result: "result" as compact JSON
  std::string error;    // call_failure: "requestError"
  std::chrono::steady_clock::duration latency{};
};

// One message of a stream, valid while its handler runs.
struct StreamEvent {
  enum class Kind { Data, Paused, Resumed, Closed } kind = Kind::Data;
  simdjson::dom::element data;  // Data
  bool failed = false;          // Closed with an error
  std::string_view error;       // its requestError
};

using StreamHandler = std::function<void(const StreamEvent&)>;

// Calls made and answered, shared by every connection of a run.
struct CallCounters {
  std::atomic<std::uint64_t> made{0};
  std::atomic<std::uint64_t> answered{0};
};

class Connection {
 public:
  // Connects, completes the handshake and reads the greeting; throws Lost
  // or Stuck when that fails. `route` is the client's address (envelope
  // origin).
  Connection(std::uint16_t port, std::string route, std::chrono::milliseconds deadline, CallCounters& counters);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A call request with a fresh request id; returns the id.
  std::string call(std::string_view service, std::string_view method, std::string_view args_json);
  // Waits for the reply to `request_id`.
  Reply reply(const std::string& request_id);
  bool answered(const std::string& request_id) const { return replies_.count(request_id) != 0; }

  // A fresh stream id, and the handler of the messages that name it
  // (replacing any earlier one). Messages of a stream with no handler are
  // counted as stray.
  std::string new_stream_id();
  void follow(const std::string& stream_id, StreamHandler handler);
  void forget(const std::string& stream_id);

  void send_data(const std::string& stream_id, std::string_view data_json);
  void send_paused(const std::string& stream_id);
  void send_resumed(const std::string& stream_id);
  void send_closed(const std::string& stream_id);

  // Runs the connection until `done` holds; throws Stuck at the deadline
  // (naming `what`) and Lost when the connection ended.
  void run_until(const std::function<bool()>& done, std::string_view what);
  // Runs the connection for `duration` (frames are handled meanwhile);
  // throws Lost when the connection ended.
  void run_for(std::chrono::milliseconds duration);
  // Bytes queued for writing and not yet written.
  std::size_t queued_bytes() const { return queued_bytes_; }

  // Drops: a TCP reset (SO_LINGER 0); a close handshake, true when the
  // daemon answered it within the deadline; reads stopped for `stall`,
  // then the socket closed with the daemon's data unread.
  void reset();
  bool close_handshake();
  void stall_then_close(std::chrono::milliseconds stall);

  // Calls sent and not answered.
  std::size_t outstanding() const { return sent_at_.size(); }
  std::uint64_t stray_messages() const { return stray_; }
  std::chrono::steady_clock::duration slowest_reply() const { return slowest_; }

 private:
  void send_rpc(std::string_view payload);
  void send_text(std::string text);
  void start_read();
  void start_write();
  void dispatch(std::string_view text);
  void end_io();

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  boost::beast::flat_buffer buffer_;
  simdjson::dom::parser outer_;
  simdjson::dom::parser inner_;
  std::string route_;
  std::chrono::milliseconds deadline_;
  CallCounters& counters_;
  std::string envelope_head_;

  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool reading_ = false;
  bool stalled_ = false;
  bool closing_ = false;  // the client is ending the connection: errors are expected, nothing more is sent
  bool greeted_ = false;
  std::optional<std::string> lost_;

  std::unordered_map<std::string, StreamHandler> streams_;
  std::unordered_map<std::string, Reply> replies_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> sent_at_;
  std::uint64_t next_request_ = 0;
  std::uint64_t next_stream_ = 0;
  std::uint64_t stray_ = 0;
  std::chrono::steady_clock::duration slowest_{};
};

// A JSON string literal.
std::string json_quoted(std::string_view text);
// {"components":[...],"root":"/"} for an absolute local path.
std::string protocol_path(std::string_view local_path);

}  // namespace mox::soak
