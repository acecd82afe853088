#include "rpc/protocol.hpp"

#include "util/debug_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "rpc/base64.hpp"
#include "rpc/json_parse.hpp"
#include "rpc/json_read.hpp"
#include "rpc/json_write.hpp"

namespace mox {

namespace {

using json::Element;

// --- Decoding support --------------------------------------------------------

// The member index of a fault that concerns the whole top-level value.
constexpr std::size_t kWholeValue = std::numeric_limits<std::size_t>::max();

// A decode fault before its position in the text is known: which member of
// the top-level object it concerns (in text order), and whether the key or
// the value is at fault. The position is worked out only on this error path.
struct Fault {
  std::string text;
  // Left at kWholeValue by faults that belong to no single member, such as a missing field; place
  // then uses the end of the whole value.
  std::size_t member = kWholeValue;
  bool at_key = false;
};
using MaybeFault = std::optional<Fault>;

// Works out the position by scanning `text` again, so it must be the same text that was parsed.
// For {"type":"opened","address":5} the fault names member 1 with at_key false, so the index is
// the end of the 5. If the member can't be located, the end of the whole value stands in for it.
Error place(std::string_view text, const Fault& fault) {
  std::size_t index = json::value_end(text);
  if (fault.member != kWholeValue) {
    if (auto span = json::locate_member(text, fault.member)) {
      index = fault.at_key ? span->key_end : span->value_end;
    }
  }
  return json::error_at(text, index, fault.text);
}

// Keeps only the message of the json error, since its position is still to be found. at_key stays
// false, so the fault is placed at the end of the value.
Fault invalid_type(Element value, std::string_view expected, std::size_t member) {
  return Fault{json::invalid_type(value, expected).message(), member};
}

// Keeps the order of the array, so the text for kTransportTags begins "expected one of `greeting`,
// `opened`".
template <std::size_t N>
std::string expected_one_of(const std::array<std::string_view, N>& names) {
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Finds the "type" member of a tagged object, wherever it stands, and its
// index in `tags`.
template <std::size_t N>
MaybeFault read_tag(Element root, const std::array<std::string_view, N>& tags, std::string_view enum_name,
                    simdjson::dom::object& object, std::size_t& tag) {
  if (root.get(object) != simdjson::SUCCESS) {
    return invalid_type(root, fmt::format("internally tagged enum {}", enum_name), kWholeValue);
  }
  bool found = false;
  std::size_t member = 0;
  for (simdjson::dom::key_value_pair field : object) {
    if (field.key == "type") {
      if (found) return Fault{"duplicate field `type`", member, true};
      found = true;
      std::string_view name;
      if (field.value.get(name) != simdjson::SUCCESS) {
        return invalid_type(field.value, "variant identifier", member);
      }
      auto it = std::find(tags.begin(), tags.end(), name);
      if (it == tags.end()) {
        return Fault{fmt::format("unknown variant `{}`, {}", name, expected_one_of(tags)), member};
      }
      tag = static_cast<std::size_t>(it - tags.begin());
    }
    ++member;
  }
  if (!found) return Fault{"missing field `type`"};
  return std::nullopt;
}

// Hands each member whose key is one of `keys` to read(key index, value,
// member index), at most once per key; the keys flagged in `required` must
// all be present. Other keys ("type" included) are passed over.
template <std::size_t N, class Read>
MaybeFault read_fields(simdjson::dom::object object, const std::array<std::string_view, N>& keys, unsigned required,
                       Read&& read) {
  static_assert(N < 32);
  unsigned seen = 0;
  std::size_t member = 0;
  for (simdjson::dom::key_value_pair field : object) {
    for (std::size_t k = 0; k < N; ++k) {
      if (field.key != keys[k]) continue;
      if ((seen & (1u << k)) != 0) {
        return Fault{fmt::format("duplicate field `{}`", keys[k]), member, true};
      }
      seen |= 1u << k;
      if (MaybeFault fault = read(k, field.value, member)) return fault;
      break;
    }
    ++member;
  }
  for (std::size_t k = 0; k < N; ++k) {
    if ((required & ~seen & (1u << k)) != 0) return Fault{fmt::format("missing field `{}`", keys[k])};
  }
  return std::nullopt;
}

// Fails in two ways, both placed at the member's value: it is not a string, or UID::parse rejects
// it, in which case the parser's own text is passed on. `out` changes only on success.
MaybeFault read_uid(Element value, std::size_t member, UID& out) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) return invalid_type(value, "a string", member);
  UidParseResult uid = UID::parse(text);
  if (!uid) return Fault{uid.error().text(), member};
  out = *uid;
  return std::nullopt;
}

// `out` becomes a view of the document's string, not a copy, so a caller that needs it after the
// next parse must copy it.
MaybeFault read_text(Element value, std::size_t member, std::string_view& out) {
  if (value.get(out) != simdjson::SUCCESS) return invalid_type(value, "a string", member);
  return std::nullopt;
}

// The members of FailureInfo in wire order: the JSON key, the name in the
// debug text, and the member. Decoding, the JSON form and the debug text all
// walk this one table.
struct FailureField {
  std::string_view key;
  std::string_view debug_name;
  std::optional<std::string> FailureInfo::*slot;
};
constexpr std::array<FailureField, 5> kFailureFields = {{
    {"authenticationError", "authentication_error", &FailureInfo::authentication_error},
    {"securityError", "security_error", &FailureInfo::security_error},
    {"validationError", "validation_error", &FailureInfo::validation_error},
    {"requestError", "request_error", &FailureInfo::request_error},
    {"transportError", "transport_error", &FailureInfo::transport_error},
}};

constexpr auto kFailureKeys = [] {
  std::array<std::string_view, kFailureFields.size()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kFailureFields[i].key;
  return keys;
}();

// Faults are reported against `member`, the top-level member holding it.
MaybeFault read_failure(Element value, std::size_t member, FailureInfo& out) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) {
    return invalid_type(value, "struct FailureInfo", member);
  }
  MaybeFault fault = read_fields(object, kFailureKeys, 0, [&](std::size_t k, Element text, std::size_t) -> MaybeFault {
    if (text.is_null()) return std::nullopt;
    std::string_view s;
    if (text.get(s) != simdjson::SUCCESS) return invalid_type(text, "a string", member);
    (out.*kFailureFields[k].slot).emplace(s);
    return std::nullopt;
  });
  if (fault) {
    // Placed at the end of the value holding the record.
    fault->member = member;
    fault->at_key = false;
  }
  return fault;
}

// --- Message decoding ---------------------------------------------------------
//
// Each message kind is a row of a table: its "type" tag and the function that
// reads the rest of its object. A tag's place in the table is the index
// read_tag finds, so tag and decoder cannot drift apart.

template <class Message>
struct MessageKind {
  std::string_view tag;
  MaybeFault (*decode)(simdjson::dom::object object, Message& out);
};

template <class Message, std::size_t N>
constexpr std::array<std::string_view, N> tags_of(const std::array<MessageKind<Message>, N>& kinds) {
  std::array<std::string_view, N> tags{};
  for (std::size_t i = 0; i < N; ++i) tags[i] = kinds[i].tag;
  return tags;
}

constexpr std::array<std::string_view, 1> kAddressKeys = {"address"};
// The positions double as the case numbers in decode_transport and as the bits of its required
// mask 0b111, so a change here must be made there too.
constexpr std::array<std::string_view, 3> kEnvelopeKeys = {"destination", "origin", "payload"};

template <class Route>
MaybeFault decode_route(simdjson::dom::object object, TransportMessage& out) {
  UID address;
  MaybeFault fault = read_fields(object, kAddressKeys, 0b1, [&](std::size_t, Element value, std::size_t member) {
    return read_uid(value, member, address);
  });
  if (fault) return fault;
  out.emplace<Route>(Route{address});
  return std::nullopt;
}

MaybeFault decode_envelope(simdjson::dom::object object, TransportMessage& out) {
  UID destination;
  UID origin;
  std::string_view payload;
  MaybeFault fault = read_fields(object, kEnvelopeKeys, 0b111, [&](std::size_t k, Element value, std::size_t member) {
    switch (k) {
      case 0:
        return read_uid(value, member, destination);
      case 1:
        return read_uid(value, member, origin);
      default:
        return read_text(value, member, payload);
    }
  });
  if (fault) return fault;
  // Spare capacity lets rpc_from_json parse the payload where it lies.
  std::string text;
  text.reserve(payload.size() + simdjson::SIMDJSON_PADDING);
  text.assign(payload);
  out.emplace<Envelope>(Envelope{destination, origin, std::move(text)});
  return std::nullopt;
}

constexpr std::array<MessageKind<TransportMessage>, 4> kTransportKinds = {{
    {"greeting",
     [](simdjson::dom::object, TransportMessage& out) -> MaybeFault {
       out.emplace<Greeting>();
       return std::nullopt;
     }},
    {"opened", decode_route<RouteOpened>},
    {"closed", decode_route<RouteClosed>},
    {"envelope", decode_envelope},
}};
constexpr auto kTransportTags = tags_of(kTransportKinds);

MaybeFault decode_transport(Element root, TransportMessage& out) {
  simdjson::dom::object object;
  std::size_t tag = 0;
  if (MaybeFault fault = read_tag(root, kTransportTags, "TransportMessage", object, tag)) return fault;
  return kTransportKinds[tag].decode(object, out);
}

// In each of these key lists the id comes first. The decoders rely on this: index 0 goes to
// read_uid, and bit 0 of the required mask stands for the id.
constexpr std::array<std::string_view, 4> kCallKeys = {"requestId", "service", "method", "args"};
constexpr std::array<std::string_view, 2> kCallResultKeys = {"requestId", "result"};
constexpr std::array<std::string_view, 2> kFailureMessageKeys = {"requestId", "error"};
constexpr std::array<std::string_view, 2> kStreamDataKeys = {"streamId", "data"};
constexpr std::array<std::string_view, 2> kStreamClosedKeys = {"streamId", "error"};
constexpr std::array<std::string_view, 1> kStreamKeys = {"streamId"};
constexpr std::array<std::string_view, 1> kRequestKeys = {"requestId"};

// A message made of one id under the one key of `Keys`.
template <class Message, const std::array<std::string_view, 1>& Keys>
MaybeFault decode_id_only(simdjson::dom::object object, RpcMessage& out) {
  UID id;
  MaybeFault fault = read_fields(
      object, Keys, 0b1, [&](std::size_t, Element value, std::size_t member) { return read_uid(value, member, id); });
  if (fault) return fault;
  out.emplace<Message>(Message{id});
  return std::nullopt;
}

// A message made of an id and one JSON value of any kind.
template <class Message, const std::array<std::string_view, 2>& Keys>
MaybeFault decode_id_and_value(simdjson::dom::object object, RpcMessage& out) {
  UID id;
  Element value;
  MaybeFault fault = read_fields(object, Keys, 0b11, [&](std::size_t k, Element v, std::size_t member) -> MaybeFault {
    if (k == 0) return read_uid(v, member, id);
    value = v;
    return std::nullopt;
  });
  if (fault) return fault;
  out.emplace<Message>(Message{id, value});
  return std::nullopt;
}

MaybeFault decode_call(simdjson::dom::object object, RpcMessage& out) {
  CallRequest call;
  MaybeFault fault =
      read_fields(object, kCallKeys, 0b1111, [&](std::size_t k, Element value, std::size_t member) -> MaybeFault {
        switch (k) {
          case 0:
            return read_uid(value, member, call.request_id);
          case 1:
            return read_text(value, member, call.service);
          case 2:
            return read_text(value, member, call.method);
          default:
            if (value.get(call.args) != simdjson::SUCCESS) return invalid_type(value, "a map", member);
            return std::nullopt;
        }
      });
  if (fault) return fault;
  out.emplace<CallRequest>(call);
  return std::nullopt;
}

MaybeFault decode_call_failure(simdjson::dom::object object, RpcMessage& out) {
  Failure failure;
  MaybeFault fault =
      read_fields(object, kFailureMessageKeys, 0b11, [&](std::size_t k, Element value, std::size_t member) {
        if (k == 0) return read_uid(value, member, failure.request_id);
        return read_failure(value, member, failure.error);
      });
  if (fault) return fault;
  out.emplace<Failure>(std::move(failure));
  return std::nullopt;
}

MaybeFault decode_stream_closed(simdjson::dom::object object, RpcMessage& out) {
  StreamClosed closed;
  MaybeFault fault =
      read_fields(object, kStreamClosedKeys, 0b01, [&](std::size_t k, Element value, std::size_t member) -> MaybeFault {
        if (k == 0) return read_uid(value, member, closed.stream_id);
        if (value.is_null()) return std::nullopt;
        return read_failure(value, member, closed.error.emplace());
      });
  if (fault) return fault;
  out.emplace<StreamClosed>(std::move(closed));
  return std::nullopt;
}

constexpr std::array<MessageKind<RpcMessage>, 8> kRpcKinds = {{
    {"call", decode_call},
    {"call_result", decode_id_and_value<CallResult, kCallResultKeys>},
    {"call_failure", decode_call_failure},
    {"stream_data", decode_id_and_value<StreamData, kStreamDataKeys>},
    {"stream_closed", decode_stream_closed},
    {"stream_paused", decode_id_only<StreamPaused, kStreamKeys>},
    {"stream_resumed", decode_id_only<StreamResumed, kStreamKeys>},
    {"cancel_call", decode_id_only<Cancel, kRequestKeys>},
}};
constexpr auto kRpcTags = tags_of(kRpcKinds);

MaybeFault decode_rpc(Element root, RpcMessage& out) {
  simdjson::dom::object object;
  std::size_t tag = 0;
  if (MaybeFault fault = read_tag(root, kRpcTags, "RpcMessage", object, tag)) return fault;
  return kRpcKinds[tag].decode(object, out);
}

// --- Writing support ---------------------------------------------------------

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  // json::append_string writes the surrounding quotes itself, so an empty string comes out as ""
  // and stays distinct from null.
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

// Adds no quotes: the text before it must end with an opening quote and the text after it must
// begin with the closing one.
void append_uid(std::string& out, const UID& id) { json::append_escaped(out, id.as_text()); }

// A message of the tag and one id: {"type":"<tag>","<key>":"<id>"}.
void append_id_message(std::string& out, std::string_view head, const UID& id) {
  // `head` must end inside the id's opening quote, since only the closing quote and brace are
  // added here.
  out += head;
  append_uid(out, id);
  out += "\"}";
}

void append_debug_optional(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug_quoted(out, *text);
  out += ')';
}

void append_debug(std::string& out, const FailureInfo& info) {
  out += "FailureInfo { ";
  for (const FailureField& field : kFailureFields) {
    if (&field != kFailureFields.data()) out += ", ";
    out += field.debug_name;
    out += ": ";
    append_debug_optional(out, info.*field.slot);
  }
  out += " }";
}

// Merges several lambdas into one callable by inheriting from each and exposing all their call
// operators. std::visit then selects by the type held, and a variant type without a matching
// lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce the lambda types, which can't be written out by name.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// --- FailureInfo ---------------------------------------------------------------

FailureInfo FailureInfo::request(std::string text) {
  FailureInfo info;
  info.request_error = std::move(text);
  return info;
}

std::string FailureInfo::debug() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

void append_json(std::string& out, const FailureInfo& info) {
  out += '{';
  for (const FailureField& field : kFailureFields) {
    if (&field != kFailureFields.data()) out += ',';
    out += '"';
    out += field.key;
    out += "\":";
    append_optional_text(out, info.*field.slot);
  }
  out += '}';
}

Result<FailureInfo> read_failure_info(simdjson::dom::element value) {
  FailureInfo info;
  if (MaybeFault fault = read_failure(value, kWholeValue, info)) return Error(std::move(fault->text));
  return info;
}

// --- TransportMessage ----------------------------------------------------------

void append_envelope_head(std::string& out, const UID& destination, const UID& origin) {
  // Ends inside the payload's opening quote. What follows must already be escaped for a JSON
  // string and be closed with kEnvelopeTail.
  out += "{\"type\":\"envelope\",\"destination\":\"";
  append_uid(out, destination);
  out += "\",\"origin\":\"";
  append_uid(out, origin);
  out += "\",\"payload\":\"";
}

void append_envelope(std::string& out, const UID& destination, const UID& origin, std::string_view payload) {
  // The payload's own quotes come out escaped: leave room for a few dozen.
  out.reserve(out.size() + payload.size() + 192);
  append_envelope_head(out, destination, origin);
  json::append_escaped(out, payload);
  out += kEnvelopeTail;
}

void append_json(std::string& out, const TransportMessage& message) {
  std::visit(
      Overloaded{
          [&](const Greeting&) { out += "{\"type\":\"greeting\"}"; },
          [&](const RouteOpened& m) { append_id_message(out, "{\"type\":\"opened\",\"address\":\"", m.address); },
          [&](const RouteClosed& m) { append_id_message(out, "{\"type\":\"closed\",\"address\":\"", m.address); },
          [&](const Envelope& m) {
            if (!m.payload.is_escaped()) {
              append_envelope(out, m.destination, m.origin, m.payload.text());
              return;
            }
            append_envelope_head(out, m.destination, m.origin);
            out += m.payload.text();
            out += kEnvelopeTail;
          },
      },
      message);
}

std::string to_json(const TransportMessage& message) {
  std::string out;
  append_json(out, message);
  return out;
}

// A plain view says nothing about the memory behind it, so no padding is promised to the parser.
Result<TransportMessage> transport_from_json(std::string_view text, simdjson::dom::parser& parser) {
  return transport_from_buffer(text.data(), text.size(), false, parser);
}

// With `padded` true the caller promises SIMDJSON_PADDING readable bytes after `size`. `data` must
// stay unchanged until the return, because a decode fault is placed by reading it again.
Result<TransportMessage> transport_from_buffer(const char* data, std::size_t size, bool padded,
                                               simdjson::dom::parser& parser) {
  Result<Element> root = json::parse_buffer(parser, data, size, padded);
  // Syntax errors are passed on as json::parse_buffer gives them; only faults found while decoding
  // go through place.
  if (!root) return std::move(root).error();
  TransportMessage message;
  if (MaybeFault fault = decode_transport(*root, message)) {
    return place(std::string_view(data, size), *fault);
  }
  return message;
}

std::string Payload::json() const {
  if (!escaped_) return text_;
  // The text reads as a JSON string's body: read it back as one.
  simdjson::dom::parser parser;
  auto parsed = json::parse(parser, "\"" + text_ + "\"");
  if (!parsed) return text_;
  auto plain = json::read_string(parsed.value());
  return plain ? std::string(*plain) : text_;
}

// Takes over the payload without escaping it. Both flags keep their default false, so append_json
// will escape the text when the frame is written.
TransportMessage into_envelope(std::string payload, UID destination, UID origin) {
  return Envelope{destination, origin, std::move(payload)};
}

std::string debug(const TransportMessage& message) {
  std::string out;
  std::visit(Overloaded{
                 [&](const Greeting&) { out += "Greeting"; },
                 [&](const RouteOpened& m) { out += fmt::format("RouteOpened {{ address: {} }}", m.address); },
                 [&](const RouteClosed& m) { out += fmt::format("RouteClosed {{ address: {} }}", m.address); },
                 [&](const Envelope& m) {
                   out += fmt::format("Envelope {{ destination: {}, origin: {}, payload: ", m.destination, m.origin);
                   append_debug_quoted(out, m.payload.json());
                   out += " }";
                 },
             },
             message);
  return out;
}

// --- RpcMessage ------------------------------------------------------------------

Result<RpcMessage> rpc_from_json(std::string_view payload, simdjson::dom::parser& parser) {
  return rpc_from_buffer(payload.data(), payload.size(), false, parser);
}

Result<RpcMessage> rpc_from_buffer(const char* data, std::size_t size, bool padded, simdjson::dom::parser& parser) {
  Result<Element> root = json::parse_buffer(parser, data, size, padded);
  if (!root) return std::move(root).error();
  RpcMessage message;
  if (MaybeFault fault = decode_rpc(*root, message)) {
    return place(std::string_view(data, size), *fault);
  }
  return message;
}

std::string debug(const RpcMessage& message) {
  std::string out;
  std::visit(Overloaded{
                 [&](const CallRequest& m) {
                   out += fmt::format("CallRequest {{ request_id: {}, service: ", m.request_id);
                   append_debug_quoted(out, m.service);
                   out += ", method: ";
                   append_debug_quoted(out, m.method);
                   out += ", args: ";
                   json::append_value(out, m.args);
                   out += " }";
                 },
                 [&](const CallResult& m) {
                   out += fmt::format("CallResult {{ request_id: {}, result: ", m.request_id);
                   json::append_value(out, m.result);
                   out += " }";
                 },
                 [&](const Failure& m) {
                   out += fmt::format("Failure {{ request_id: {}, error: ", m.request_id);
                   append_debug(out, m.error);
                   out += " }";
                 },
                 [&](const StreamData& m) {
                   out += fmt::format("StreamData {{ stream_id: {}, data: ", m.stream_id);
                   json::append_value(out, m.data);
                   out += " }";
                 },
                 [&](const StreamClosed& m) {
                   out += fmt::format("StreamClosed {{ stream_id: {}, error: ", m.stream_id);
                   if (m.error) {
                     out += "Some(";
                     append_debug(out, *m.error);
                     out += ')';
                   } else {
                     out += "None";
                   }
                   out += " }";
                 },
                 [&](const StreamPaused& m) { out += fmt::format("StreamPaused {{ stream_id: {} }}", m.stream_id); },
                 [&](const StreamResumed& m) { out += fmt::format("StreamResumed {{ stream_id: {} }}", m.stream_id); },
                 [&](const Cancel& m) { out += fmt::format("Cancel {{ request_id: {} }}", m.request_id); },
             },
             message);
  return out;
}

void append_call_request(std::string& out, const UID& request_id, std::string_view service, std::string_view method,
                         std::string_view args_json) {
  out.reserve(out.size() + args_json.size() + service.size() + method.size() + 96);
  out += "{\"type\":\"call\",\"requestId\":\"";
  append_uid(out, request_id);
  out += "\",\"service\":";
  json::append_string(out, service);
  out += ",\"method\":";
  json::append_string(out, method);
  out += ",\"args\":";
  out += args_json;
  out += '}';
}

void append_call_result_head(std::string& out, const UID& request_id) {
  out += "{\"type\":\"call_result\",\"requestId\":\"";
  append_uid(out, request_id);
  out += "\",\"result\":";
}

void append_call_result(std::string& out, const UID& request_id, std::string_view result_json) {
  out.reserve(out.size() + result_json.size() + 80);
  append_call_result_head(out, request_id);
  out += result_json;
  out += '}';
}

void append_call_result_head_escaped(std::string& out, const UID& request_id) {
  std::string head;
  append_call_result_head(head, request_id);
  json::append_escaped(out, head);
}

void append_failure(std::string& out, const UID& request_id, const FailureInfo& error) {
  out += "{\"type\":\"call_failure\",\"requestId\":\"";
  append_uid(out, request_id);
  out += "\",\"error\":";
  append_json(out, error);
  out += '}';
}

// Stops right after the colon, so the output is not valid JSON until one value and the closing
// brace have been added.
void append_stream_data_head(std::string& out, const UID& stream_id) {
  out += "{\"type\":\"stream_data\",\"streamId\":\"";
  append_uid(out, stream_id);
  out += "\",\"data\":";
}

// The head is built plain first and then escaped as a whole, because its own quotes must be
// escaped too: {"type" becomes {\"type\". The item added after it must be escaped in the same way;
// the closing brace is the same in both forms.
void append_stream_data_head_escaped(std::string& out, const UID& stream_id) {
  std::string head;
  append_stream_data_head(head, stream_id);
  json::append_escaped(out, head);
}

void append_stream_data(std::string& out, const UID& stream_id, std::string_view data_json) {
  out.reserve(out.size() + data_json.size() + 80);
  append_stream_data_head(out, stream_id);
  out += data_json;
  out += '}';
}

// `error` is only read during the call and not kept. A record with no texts set is still written
// as an object, so the reader sees a failure and not a normal end.
void append_stream_closed(std::string& out, const UID& stream_id, const FailureInfo* error) {
  out += "{\"type\":\"stream_closed\",\"streamId\":\"";
  append_uid(out, stream_id);
  out += "\",\"error\":";
  if (error != nullptr) {
    append_json(out, *error);
  } else {
    out += "null";
  }
  out += '}';
}

void append_stream_paused(std::string& out, const UID& stream_id) {
  append_id_message(out, "{\"type\":\"stream_paused\",\"streamId\":\"", stream_id);
}

void append_stream_resumed(std::string& out, const UID& stream_id) {
  append_id_message(out, "{\"type\":\"stream_resumed\",\"streamId\":\"", stream_id);
}

// Carries "requestId" where the pause and resume messages carry "streamId", matching the key list
// decode_rpc uses for a Cancel.
void append_cancel(std::string& out, const UID& request_id) {
  append_id_message(out, "{\"type\":\"cancel_call\",\"requestId\":\"", request_id);
}

namespace {

// Takes `literal` off the front of `rest`.
bool skip(std::string_view& rest, std::string_view literal) {
  if (!rest.starts_with(literal)) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// The id at the front of `rest`, up to the first quote or backslash, which
// must be `end`; printable ASCII only, so that no escape could have changed
// what the general decoder reads.
std::optional<UID> plain_id(std::string_view& rest, char end) {
  const std::size_t limit = std::min(rest.size(), UID::kMaxLength + 1);
  for (std::size_t i = 0; i < limit; ++i) {
    const char c = rest[i];
    if (c == '"' || c == '\\') {
      if (c != end) return std::nullopt;
      auto id = UID::parse(rest.substr(0, i));
      if (!id) return std::nullopt;
      rest.remove_prefix(i + 1);
      return *id;
    }
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<StreamBytes> stream_bytes_from_frame(std::string_view text) {
  constexpr std::string_view kTail = R"(\"}"})";
  if (!text.ends_with(kTail)) return std::nullopt;
  std::string_view rest = text.substr(0, text.size() - kTail.size());
  StreamBytes out;
  if (!skip(rest, R"({"type":"envelope","destination":")")) return std::nullopt;
  auto destination = plain_id(rest, '"');
  if (!destination || !skip(rest, R"(,"origin":")")) return std::nullopt;
  auto origin = plain_id(rest, '"');
  if (!origin || !skip(rest, R"(,"payload":"{\"type\":\"stream_data\",\"streamId\":\")")) return std::nullopt;
  auto stream_id = plain_id(rest, '\\');
  // What is left is the base64 text: padded, so that it reads back as the
  // same text for items that are not bytes.
  if (!stream_id || !skip(rest, R"(",\"data\":\")") || rest.size() % 4 != 0) return std::nullopt;
  out.bytes.reserve(rest.size() / 4 * 3 + 8);
  if (!base64_decode_into(out.bytes, rest)) return std::nullopt;
  out.destination = *destination;
  out.origin = *origin;
  out.stream_id = *stream_id;
  return out;
}

std::string stream_bytes_payload(const StreamBytes& bytes) {
  std::string data = "\"";
  base64_encode(data, bytes.bytes);
  data += '"';
  std::string out;
  append_stream_data(out, bytes.stream_id, data);
  return out;
}

}  // namespace mox
