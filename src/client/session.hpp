// One call from request to exit status. It sends the call request, then
// serves the call's streams until the result has come and every stream from
// the daemon has closed: standard input goes to the daemon's input streams
// 100 items per grant (StreamPaused, then wait for StreamResumed), the
// daemon's streams go to standard output and error, and each of its
// StreamPaused is answered with StreamResumed once the items before it are
// written. For exec it relays SIGINT (Interrupt, then Kill) and, under a
// pseudo-terminal, SIGWINCH (Resize) on the control stream; SIGTERM and
// SIGHUP send Interrupt and leave at once. The command's exit status becomes
// the session's. Single-threaded, on the connection's executor; the object
// must outlive the event loop's run.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <simdjson.h>
#include <boost/asio/signal_set.hpp>

#include "client/call_plan.hpp"
#include "client/connection.hpp"
#include "client/input_reader.hpp"
#include "client/options.hpp"
#include "rpc/protocol.hpp"
#include "rpc/uid.hpp"

namespace mox::client {

// Items a producer may send per grant, on either side.
inline constexpr int kStreamBudget = 100;
// Bytes read from standard input per item.
inline constexpr std::size_t kInputChunkSize = 32 * 1024;

class Session {
 public:
  Session(Executor executor, Connection& connection, const ClientOptions& options, CallPlan plan);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // How the call ended: the exit status, and what to tell the user on
  // standard error (the daemon's failure text, say).
  struct End {
    int status = 0;
    std::optional<std::string> message;
  };

  // Runs the call on an open connection.
  Task<End> run();

 private:
  // A stream whose items come from the daemon.
  struct Inbound {
    StreamUse use;
    bool closed = false;
  };
  // A stream whose items this client produces.
  struct Outbound {
    UID id;
    int budget = kStreamBudget;
    bool pause_sent = false;
    struct Item {
      std::string json;
      std::function<void()> on_written;
    };
    std::deque<Item> pending;
    bool close_requested = false;
    std::optional<FailureInfo> close_error;
    bool closed = false;
  };

  void handle_frame(const std::string& text);
  void handle_rpc(const RpcMessage& message);
  void on_result(simdjson::dom::element result);
  void on_item(Inbound& stream, simdjson::dom::element item);
  void fail(std::string text);
  bool finished() const;

  void send_rpc(const std::string& payload, std::function<void()> on_written = {});
  void push(Outbound& stream, std::string item_json, std::function<void()> on_written = {});
  void finish(Outbound& stream, std::optional<FailureInfo> error = std::nullopt);
  void pump(Outbound& stream);
  bool has_stream(StreamUse use) const;
  Outbound* outbound(StreamUse use);  // null when the call has no such stream

  void start_input();
  void on_input(Result<std::string> chunk);
  void wait_for_signal();
  void on_signal(int number);

  Executor executor_;
  Connection& connection_;
  const ClientOptions& options_;
  CallPlan plan_;
  UID self_;
  UID daemon_;
  UID request_id_;

  std::map<std::string, Inbound, std::less<>> inbound_;
  std::map<std::string, Outbound, std::less<>> outbound_;
  std::unique_ptr<InputReader> input_;
  std::optional<asio::signal_set> signals_;
  int interrupts_ = 0;

  bool result_received_ = false;
  std::optional<std::string> failure_;
  bool exit_reported_ = false;
  std::optional<int> exit_code_;  // exec: the command's, none when a signal ended it
  std::optional<int> stopped_by_signal_;

  simdjson::dom::parser transport_parser_;
  simdjson::dom::parser rpc_parser_;
};

}  // namespace mox::client
