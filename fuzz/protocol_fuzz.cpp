// The two decoders of the wire protocol on one text frame: the receive loop's
// TransportMessage decoding of the frame as it lies in the reader's padded
// buffer, then, for an Envelope, the executor's RpcMessage decoding of its
// payload. The frame is also decoded directly as an RpcMessage, so that the
// inner decoder is reached without an envelope around every input.
//
// Properties:
//  - a padded buffer and a plain view decode alike (nothing past the text is
//    read as part of it);
//  - every decode error carries a position inside the text;
//  - whatever decodes, written again by the daemon's encoders, decodes to the
//    same message, and writing that again gives the same text (so nothing is
//    decoded that the encoders would not write: a UID too long, a payload that
//    is not a string, ...);
//  - each field of a decoded message is the value the input held under its
//    key, which stood there once;
//  - an RpcMessage put in an Envelope (as the daemon sends it, and for stream
//    items through the escaped form of the bulk path) comes out of the
//    transport decoder with the same payload;
//  - a frame read as stream bytes without a JSON document reads the same
//    through the general decoders.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "check.hpp"
#include "rpc/base64.hpp"
#include "rpc/json_parse.hpp"
#include "rpc/json_read.hpp"
#include "rpc/json_write.hpp"
#include "rpc/protocol.hpp"

namespace {

using namespace mox;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The digits at the end of `text` as a number (taken off `text`), or -1.
long trailing_number(std::string_view& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[text.size() - 1 - digits] >= '0' && text[text.size() - 1 - digits] <= '9')
    ++digits;
  if (digits == 0 || digits > 9) return -1;
  long value = 0;
  for (char c : text.substr(text.size() - digits)) value = value * 10 + (c - '0');
  text.remove_suffix(digits);
  return value;
}

// "<message> at line L column C" with the point inside `source`.
void check_positioned(const std::string& error, std::string_view source) {
  std::string_view rest = error;
  const long column = trailing_number(rest);
  MOX_FUZZ_CHECK(column >= 0 && rest.ends_with(" column "), "a decode error without a column");
  rest.remove_suffix(std::string_view(" column ").size());
  const long line = trailing_number(rest);
  MOX_FUZZ_CHECK(line >= 1 && rest.ends_with(" at line "), "a decode error without a line");
  rest.remove_suffix(std::string_view(" at line ").size());
  MOX_FUZZ_CHECK(!rest.empty(), "a decode error without a message");
  std::size_t lines = 1;
  for (char c : source) lines += c == '\n';
  MOX_FUZZ_CHECK(static_cast<std::size_t>(line) <= lines, "a decode error past the last line");
  MOX_FUZZ_CHECK(static_cast<std::size_t>(column) <= source.size(), "a decode error past the text");
}

std::string value_text(simdjson::dom::element value) {
  std::string out;
  json::append_value(out, value);
  return out;
}

std::string value_text(simdjson::dom::object value) {
  std::string out;
  json::append_value(out, value);
  return out;
}

// The RpcMessage as the daemon's encoders write it.
std::string encode(const RpcMessage& message) {
  std::string out;
  std::visit(Overloaded{
                 [&](const CallRequest& m) {
                   append_call_request(out, m.request_id, m.service, m.method, value_text(m.args));
                 },
                 [&](const CallResult& m) { append_call_result(out, m.request_id, value_text(m.result)); },
                 [&](const Failure& m) { append_failure(out, m.request_id, m.error); },
                 [&](const StreamData& m) { append_stream_data(out, m.stream_id, value_text(m.data)); },
                 [&](const StreamClosed& m) { append_stream_closed(out, m.stream_id, m.error ? &*m.error : nullptr); },
                 [&](const StreamPaused& m) { append_stream_paused(out, m.stream_id); },
                 [&](const StreamResumed& m) { append_stream_resumed(out, m.stream_id); },
                 [&](const Cancel& m) { append_cancel(out, m.request_id); },
             },
             message);
  return out;
}

// The outcome of a decode, comparable across parsers.
std::string outcome(const Result<RpcMessage>& decoded) {
  return decoded ? "ok " + encode(decoded.value()) : "error " + decoded.error().text();
}

std::string outcome(const Result<TransportMessage>& decoded) {
  return decoded ? "ok " + to_json(decoded.value()) + " " + debug(decoded.value()) : "error " + decoded.error().text();
}

simdjson::dom::parser& parser_a() {
  static auto* parser = new simdjson::dom::parser();
  return *parser;
}
simdjson::dom::parser& parser_b() {
  static auto* parser = new simdjson::dom::parser();
  return *parser;
}

simdjson::dom::parser& parser_input() {
  static auto* parser = new simdjson::dom::parser();
  return *parser;
}
simdjson::dom::parser& parser_encoded() {
  static auto* parser = new simdjson::dom::parser();
  return *parser;
}

// How often `key` stands in `object`, and its first value (null if none).
std::size_t occurrences(simdjson::dom::object object, std::string_view key, simdjson::dom::element& first) {
  std::size_t count = 0;
  for (auto field : object) {
    if (field.key != key) continue;
    if (count++ == 0) first = field.value;
  }
  if (count == 0) first = json::null_element();
  return count;
}

// A decoded message against the text it came from: every key that the
// encoder writes stood in the input exactly once and with the value written
// (a stream end's absent "error", and absent failure texts, read as null).
// So no repeated key is accepted, and nothing is read from the wrong field.
void check_against_input(std::string_view input, const std::string& encoded) {
  Result<simdjson::dom::element> source = json::parse(parser_input(), input);
  Result<simdjson::dom::element> written = json::parse(parser_encoded(), encoded);
  MOX_FUZZ_CHECK(source && written, "a decoded text or its encoding does not parse");
  simdjson::dom::object from;
  simdjson::dom::object to;
  MOX_FUZZ_CHECK(source.value().get(from) == simdjson::SUCCESS && written.value().get(to) == simdjson::SUCCESS,
                 "a message decoded from something other than an object");
  std::string_view type;
  MOX_FUZZ_CHECK(to.at_key("type").get(type) == simdjson::SUCCESS, "an encoding without its tag");
  for (auto field : to) {
    simdjson::dom::element given;
    const std::size_t count = occurrences(from, field.key, given);
    const bool optional = field.key == "error" && type == "stream_closed";
    MOX_FUZZ_CHECK(count == 1 || (count == 0 && optional), "a key missing from the input or repeated in it");
    if (field.key == "error" && field.value.is_object()) {
      simdjson::dom::object given_error;
      MOX_FUZZ_CHECK(given.get(given_error) == simdjson::SUCCESS, "a failure read from something other than a record");
      for (auto text : simdjson::dom::object(field.value.get_object().value_unsafe())) {
        simdjson::dom::element given_text;
        MOX_FUZZ_CHECK(occurrences(given_error, text.key, given_text) <= 1, "a repeated failure text accepted");
        MOX_FUZZ_CHECK(value_text(given_text) == value_text(text.value), "a failure text read as another");
      }
      continue;
    }
    MOX_FUZZ_CHECK(value_text(given) == value_text(field.value), "a field read as another value");
  }
}

// Decodes `text` as an RpcMessage and checks everything above. `text` may
// be read SIMDJSON_PADDING bytes past its end when `padded`.
void check_rpc(const char* data, std::size_t size, bool padded) {
  const std::string_view text(data, size);
  Result<RpcMessage> decoded = rpc_from_buffer(data, size, padded, parser_a());
  const std::string first = outcome(decoded);
  MOX_FUZZ_CHECK(outcome(rpc_from_json(text, parser_b())) == first, "a padded buffer and a view decode differently");
  if (!decoded) {
    check_positioned(decoded.error().text(), text);
    return;
  }
  const RpcMessage& message = decoded.value();
  (void)debug(message);
  const std::string encoded = encode(message);
  check_against_input(text, encoded);
  Result<RpcMessage> again = rpc_from_json(encoded, parser_b());
  MOX_FUZZ_CHECK(again, "an encoded RpcMessage does not decode");
  MOX_FUZZ_CHECK(encode(again.value()) == encoded, "an RpcMessage re-encodes differently");

  // As the daemon sends it.
  const UID destination = UID::parse("c0ffee00-0000-4000-8000-000000000001").value();
  const UID origin = UID::parse("d1d1d1d1-0000-4000-8000-000000000002").value();
  const std::string frame = to_json(into_envelope(encoded, destination, origin));
  Result<TransportMessage> carried = transport_from_json(frame, parser_b());
  MOX_FUZZ_CHECK(carried, "an envelope written by the daemon does not decode");
  const auto* envelope = std::get_if<Envelope>(&carried.value());
  MOX_FUZZ_CHECK(envelope != nullptr && envelope->payload == encoded && envelope->destination == destination &&
                     envelope->origin == origin,
                 "an envelope written by the daemon decodes to another envelope");

  // A stream item through the bulk path: the payload written escaped, in
  // place, and sent as it is.
  if (const auto* item = std::get_if<StreamData>(&message)) {
    std::string escaped;
    append_stream_data_head_escaped(escaped, item->stream_id);
    json::append_escaped(escaped, value_text(item->data));
    escaped += '}';
    const Envelope bulk{destination, origin, Payload::escaped(std::move(escaped))};
    Result<TransportMessage> read = transport_from_json(to_json(bulk), parser_b());
    MOX_FUZZ_CHECK(
        read && std::holds_alternative<Envelope>(read.value()) && std::get<Envelope>(read.value()).payload == encoded,
        "the escaped form of a stream item reads differently from the plain one");
  }
}

// A frame that the receive loop reads without a JSON document must read
// exactly as the general decoders read it.
void check_stream_bytes(std::string_view text, const Result<TransportMessage>& decoded) {
  const auto bytes = stream_bytes_from_frame(text);
  if (!bytes) return;
  const auto* envelope = decoded ? std::get_if<Envelope>(&decoded.value()) : nullptr;
  MOX_FUZZ_CHECK(envelope != nullptr && envelope->destination == bytes->destination &&
                     envelope->origin == bytes->origin && envelope->payload == stream_bytes_payload(*bytes),
                 "stream bytes read from a frame that the general decoder reads otherwise");
  Result<RpcMessage> item = rpc_from_json(envelope->payload.text(), parser_b());
  const auto* data = item ? std::get_if<StreamData>(&item.value()) : nullptr;
  MOX_FUZZ_CHECK(data != nullptr && data->stream_id == bytes->stream_id, "stream bytes of another stream");
  Result<Base64> read = Base64::read_json(data->data);
  MOX_FUZZ_CHECK(read && read.value().bytes == bytes->bytes, "stream bytes that the general decoder reads otherwise");
}

void check_transport(const char* data, std::size_t size) {
  const std::string_view text(data, size);
  Result<TransportMessage> decoded = transport_from_buffer(data, size, true, parser_a());
  check_stream_bytes(text, decoded);
  MOX_FUZZ_CHECK(outcome(transport_from_json(text, parser_b())) == outcome(decoded),
                 "a padded buffer and a view decode differently");
  if (!decoded) {
    check_positioned(decoded.error().text(), text);
    return;
  }
  const TransportMessage& message = decoded.value();
  const std::string encoded = to_json(message);
  check_against_input(text, encoded);
  Result<TransportMessage> again = transport_from_json(encoded, parser_b());
  MOX_FUZZ_CHECK(again, "an encoded TransportMessage does not decode");
  MOX_FUZZ_CHECK(again.value() == message, "a TransportMessage decodes to another message once re-encoded");
  MOX_FUZZ_CHECK(to_json(again.value()) == encoded, "a TransportMessage re-encodes differently");
  if (const auto* envelope = std::get_if<Envelope>(&message)) {
    // As the executor decodes it: from the string, in place.
    const std::string& payload = envelope->payload.text();
    MOX_FUZZ_CHECK(payload.capacity() - payload.size() >= simdjson::SIMDJSON_PADDING,
                   "an envelope's payload without room for the parser's padding");
    check_rpc(payload.data(), payload.size(), true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The frame as the reader hands it over: followed by the padding, which
  // holds whatever was there before (here: the frame's own bytes again, so
  // that quotes and brackets lie past the end).
  std::vector<char> buffer(size + simdjson::SIMDJSON_PADDING);
  if (size > 0) std::memcpy(buffer.data(), data, size);
  for (std::size_t i = size; i < buffer.size(); ++i) buffer[i] = size > 0 ? static_cast<char>(data[i % size]) : '"';
  check_transport(buffer.data(), size);
  check_rpc(buffer.data(), size, true);
  return 0;
}
