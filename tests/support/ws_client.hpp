// A synchronous WebSocket client for tests and benchmarks: connects to the
// daemon on 127.0.0.1, speaks envelopes, makes calls and carries streams.
// Every read gives up after a deadline (the test then fails) so a missing
// reply never hangs the suite.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mox::testing {

// One decoded frame from the daemon.
struct Frame {
  std::string text;                          // the frame exactly as received
  std::string type;                          // transport type: greeting, envelope, ...
  std::string destination;                   // envelope only
  std::string origin;                        // envelope only
  std::string payload;                       // envelope only: the inner message text
  std::string kind;                          // inner "type": call_result, call_failure, stream_data, ...
  std::string id;                            // inner requestId or streamId
  std::string value;                         // call_result "result" / stream_data "data", as compact JSON
  std::optional<std::string> request_error;  // call_failure / stream_closed error.requestError
  bool closed_with_error = false;            // stream_closed whose "error" is not null
};

class WsClient {
 public:
  static constexpr const char* kClientId = "c0ffee00-0000-4000-8000-000000000001";
  static constexpr const char* kDaemonId = "test-instance";

  struct Options {
    std::string origin;  // sent as the Origin header when not empty
    std::chrono::milliseconds read_deadline = std::chrono::seconds(10);
    // When set, the socket's receive buffer (a small one keeps the daemon's
    // writes from completing at once).
    int receive_buffer_bytes = 0;
  };

  explicit WsClient(std::uint16_t port) : WsClient(port, Options{}) {}
  WsClient(std::uint16_t port, Options options);  // throws when the handshake fails
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Raw frames.
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void ping();
  void close();  // close handshake: returns once the daemon answered
  Frame read();  // next frame (throws at the deadline)
  // The next frame's text into `out`, undecoded (for benchmarks).
  void read_text(std::string& out);
  bool connection_closed();  // true when the daemon has closed the connection

  // Envelopes from kClientId to the daemon.
  void send_rpc(const std::string& payload);
  // A call request with a fresh request id; returns the id.
  std::string call(const std::string& service, const std::string& method, const std::string& args_json);
  // Reads frames until the reply to `request_id`; other frames are kept for `next_stream_frame`.
  Frame reply(const std::string& request_id);
  // A call and its reply.
  Frame call_and_wait(const std::string& service, const std::string& method, const std::string& args_json);
  // The next frame about stream `stream_id` (kept or newly read).
  Frame stream_frame(const std::string& stream_id);

  // Stream messages from the client.
  void send_stream_data(const std::string& stream_id, const std::string& data_json);
  void send_stream_paused(const std::string& stream_id);
  void send_stream_resumed(const std::string& stream_id);
  void send_stream_closed(const std::string& stream_id, const std::string& error_json = "null");

  // Everything the daemon sent on one stream until its StreamClosed, keeping
  // to the Pause/Resume convention: each StreamPaused is counted and answered.
  struct Drained {
    std::vector<std::string> items;  // each "data" as compact JSON
    int pauses = 0;
    std::vector<std::size_t> pause_at;  // items received before each pause
    std::optional<std::string> error;   // requestError of a failed close
    bool failed = false;                // StreamClosed carried an error
  };
  Drained drain_stream(const std::string& stream_id);

  // Sends `items` as StreamData, pausing after every `pause_every` items
  // (0: never) and waiting for the daemon's StreamResumed before going on;
  // then StreamClosed with `close_error` (JSON). Frames of other streams are
  // kept.
  void produce_stream(const std::string& stream_id, const std::vector<std::string>& items, std::size_t pause_every,
                      const std::string& close_error = "null");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::deque<Frame> pending_;
  std::uint64_t next_request_ = 0;
};

// Builds a JSON string literal (quotes and escapes).
std::string json_string(const std::string& text);
// {"components":[...],"root":"/"} for an absolute local path.
std::string json_path(const std::string& local_path);

}  // namespace mox::testing
