// The two layers of the wire protocol. A TransportMessage is one JSON text
// frame: a routing notice or an Envelope whose payload is the JSON text of
// an RpcMessage (calls, results, failures, stream items and stream control).
// Encoders append compact JSON with the "type" tag first and fields in wire
// order; decoders accept keys in any order, ignore unknown keys, and return
// positioned error texts ("missing field `args` at line 1 column 80").
// Decoded RpcMessages borrow from the parser's document. Nothing here has
// shared state: safe on any thread, one parser per thread at a time.
#pragma once

#include <simdjson.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rpc/uid.hpp"
#include "util/error.hpp"

namespace mox {

// --- FailureInfo -----------------------------------------------------------

// Why a call or a stream failed. The daemon fills request_error alone; the
// other texts come from peers and are kept as they were received.
struct FailureInfo {
  std::optional<std::string> authentication_error;
  std::optional<std::string> security_error;
  std::optional<std::string> validation_error;
  std::optional<std::string> request_error;
  std::optional<std::string> transport_error;

  static FailureInfo request(std::string text);

  // FailureInfo { authentication_error: None, ..., request_error: Some("..."), ... }
  std::string debug() const;

  friend bool operator==(const FailureInfo&, const FailureInfo&) = default;
};

// {"authenticationError":...,"securityError":...,"validationError":...,
//  "requestError":...,"transportError":...}: every key, null when empty.
void append_json(std::string& out, const FailureInfo& info);

// Reads a FailureInfo object: each key optional, a string or null; unknown
// keys ignored. Errors carry no position (the caller knows where it read).
Result<FailureInfo> read_failure_info(simdjson::dom::element value);

// --- TransportMessage ------------------------------------------------------

struct Greeting {
  friend bool operator==(const Greeting&, const Greeting&) = default;
};
struct RouteOpened {
  UID address;
  friend bool operator==(const RouteOpened&, const RouteOpened&) = default;
};
struct RouteClosed {
  UID address;
  friend bool operator==(const RouteClosed&, const RouteClosed&) = default;
};
// The text of one RpcMessage inside an envelope, in the form it was written
// in. Plain: the JSON text itself, which the writer escapes as the envelope
// is written. Escaped: already as it reads inside a JSON string (quotes and
// backslashes escaped); bulk messages (file and output chunks, listings) are
// written once in this form and sent as they stand, never scanned again.
class Payload {
 public:
  Payload() = default;
  Payload(std::string json) : text_(std::move(json)) {}  // NOLINT: implicit by design (plain)
  Payload(const char* json) : text_(json) {}             // NOLINT
  static Payload escaped(std::string text) {
    Payload payload(std::move(text));
    payload.escaped_ = true;
    return payload;
  }

  bool is_escaped() const { return escaped_; }
  // The text in its form.
  const std::string& text() const { return text_; }
  // The message's JSON text, unescaped when the payload is escaped.
  std::string json() const;

  // Equal when they hold the same message, whatever their forms.
  friend bool operator==(const Payload& a, const Payload& b) {
    return a.escaped_ == b.escaped_ ? a.text_ == b.text_ : a.json() == b.json();
  }

 private:
  std::string text_;
  bool escaped_ = false;
};

struct Envelope {
  UID destination;
  UID origin;
  Payload payload;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

using TransportMessage = std::variant<Greeting, RouteOpened, RouteClosed, Envelope>;

std::string to_json(const TransportMessage& message);
// Appends the compact JSON of `message` to `out` (no intermediate strings).
void append_json(std::string& out, const TransportMessage& message);
// The Envelope's JSON written straight from its parts.
void append_envelope(std::string& out, const UID& destination, const UID& origin, std::string_view payload);
// The Envelope's JSON up to its payload's text, and what follows that text.
void append_envelope_head(std::string& out, const UID& destination, const UID& origin);
inline constexpr std::string_view kEnvelopeTail = "\"}";

// Decodes one frame. The result owns its data (the parser may be reused at
// once). The std::string overload parses in place when the string has
// simdjson::SIMDJSON_PADDING spare capacity.
Result<TransportMessage> transport_from_json(std::string_view text, simdjson::dom::parser& parser);
Result<TransportMessage> transport_from_buffer(const char* data, std::size_t size, bool padded,
                                               simdjson::dom::parser& parser);
template <std::same_as<std::string> S>
Result<TransportMessage> transport_from_json(const S& text, simdjson::dom::parser& parser) {
  return transport_from_buffer(text.data(), text.size(), text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING,
                               parser);
}

// The Envelope that carries `payload` (an encoded RpcMessage) from `origin`
// to `destination`.
TransportMessage into_envelope(std::string payload, UID destination, UID origin);

// Readable form for log lines, e.g.
// Envelope { destination: d1, origin: c0, payload: "{\"type\":\"cancel_call\",...}" }
std::string debug(const TransportMessage& message);

// --- Stream bytes read straight from a frame -------------------------------

// A client's stream item of bytes, read from its frame without a JSON
// document: the Envelope of a StreamData whose data is a base64 string.
struct StreamBytes {
  UID destination;
  UID origin;
  UID stream_id;
  std::vector<std::uint8_t> bytes;
};

// The StreamBytes of `text` when the frame is in exactly this form, the
// compact one every encoder here writes:
//   {"type":"envelope","destination":"D","origin":"O","payload":
//    "{\"type\":\"stream_data\",\"streamId\":\"S\",\"data\":\"B64\"}"}
// with ids of printable ASCII (no quote, no backslash) and B64 padded base64
// that decodes. Anything else, nullopt: the frame then goes through the
// general decoders, which read it the same way had it been in this form.
std::optional<StreamBytes> stream_bytes_from_frame(std::string_view text);

// The payload text the general decoders would have seen for `bytes`, for
// log lines.
std::string stream_bytes_payload(const StreamBytes& bytes);

// What the socket hands the executor: one decoded frame.
using IncomingMessage = std::variant<TransportMessage, StreamBytes>;

// What the executor and its jobs hand the socket's send loop: one message,
// and whether it is an item of a stream that may have more items right
// behind it (the loop then lets those be queued first, so that they share
// its write).
struct OutgoingMessage {
  OutgoingMessage(TransportMessage m, bool item = false)  // NOLINT: implicit by design
      : message(std::move(m)), stream_item(item) {}
  TransportMessage message;
  bool stream_item = false;
};

// --- RpcMessage (decoded) --------------------------------------------------

// Views into the parser's document: valid until that parser parses again.
struct CallRequest {
  UID request_id;
  std::string_view service;
  std::string_view method;
  simdjson::dom::object args;
};
struct CallResult {
  UID request_id;
  simdjson::dom::element result;
};
struct Failure {
  UID request_id;
  FailureInfo error;
};
struct StreamData {
  UID stream_id;
  simdjson::dom::element data;
};
struct StreamClosed {
  UID stream_id;
  std::optional<FailureInfo> error;  // none: the stream ended normally
};
struct StreamPaused {
  UID stream_id;
};
struct StreamResumed {
  UID stream_id;
};
struct Cancel {
  UID request_id;
};

using RpcMessage =
    std::variant<CallRequest, CallResult, Failure, StreamData, StreamClosed, StreamPaused, StreamResumed, Cancel>;

// Decodes the payload of an Envelope. The std::string overload parses in
// place when the string has simdjson::SIMDJSON_PADDING spare capacity (the
// payloads that transport_from_json decodes have it).
Result<RpcMessage> rpc_from_json(std::string_view payload, simdjson::dom::parser& parser);
Result<RpcMessage> rpc_from_buffer(const char* data, std::size_t size, bool padded, simdjson::dom::parser& parser);
template <std::same_as<std::string> S>
Result<RpcMessage> rpc_from_json(const S& payload, simdjson::dom::parser& parser) {
  return rpc_from_buffer(payload.data(), payload.size(),
                         payload.capacity() - payload.size() >= simdjson::SIMDJSON_PADDING, parser);
}

// Readable form for log lines, e.g.
// CallRequest { request_id: r-17, service: "tolva.api.FsApi", method: "listDirectory", args: {...}
// }
std::string debug(const RpcMessage& message);

// --- RpcMessage (encoding) -------------------------------------------------
// Each appends one compact RpcMessage to `out`. JSON-valued fields (args,
// result, data) are given as already encoded JSON text and copied as they are.

void append_call_request(std::string& out, const UID& request_id, std::string_view service, std::string_view method,
                         std::string_view args_json);
void append_call_result(std::string& out, const UID& request_id, std::string_view result_json);
// A CallResult message up to its "result" value, for writers that put the
// value after it and close the object with '}'; the _escaped form as it
// reads inside a JSON string.
void append_call_result_head(std::string& out, const UID& request_id);
void append_call_result_head_escaped(std::string& out, const UID& request_id);
void append_failure(std::string& out, const UID& request_id, const FailureInfo& error);
void append_stream_data(std::string& out, const UID& stream_id, std::string_view data_json);
// A StreamData message up to its "data" value, for writers that append the
// item in place and close the object with '}'; the _escaped form as it
// reads inside a JSON string.
void append_stream_data_head(std::string& out, const UID& stream_id);
void append_stream_data_head_escaped(std::string& out, const UID& stream_id);
// Writes "error":null when `error` is null.
void append_stream_closed(std::string& out, const UID& stream_id, const FailureInfo* error);
void append_stream_paused(std::string& out, const UID& stream_id);
void append_stream_resumed(std::string& out, const UID& stream_id);
void append_cancel(std::string& out, const UID& request_id);

}  // namespace mox
