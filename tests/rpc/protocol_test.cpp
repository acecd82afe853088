#include "rpc/protocol.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rpc/base64.hpp"
#include "rpc/json_write.hpp"

namespace mox {
namespace {

using namespace std::string_literals;

// Both identifiers are 36 characters long, the most a UID may have, so the examples also exercise
// the upper bound.
constexpr std::string_view kClient = "c0ffee00-0000-4000-8000-000000000001";
constexpr std::string_view kDaemon = "d1d1d1d1-0000-4000-8000-000000000002";

UID uid(std::string_view text) {
  // A gtest ASSERT needs a function returning void, so bad text is recorded as a failure and an
  // empty UID is returned in place of dereferencing a failed result.
  UidParseResult parsed = UID::parse(text);
  if (!parsed) ADD_FAILURE() << parsed.error().text();
  return parsed ? *parsed : UID();
}

simdjson::dom::parser& test_parser() {
  // The args, result and data of a decoded message are simdjson values that point into this
  // parser's document. The next decode replaces it, so finish with one message, or copy what you
  // need, before decoding another.
  static simdjson::dom::parser parser;
  return parser;
}

// Encodes a decoded message again with the encoders, JSON values written
// back in document order: a decode that lost or changed anything shows.
std::string reencode(const RpcMessage& message) {
  std::string out;
  auto value_text = [](auto value) {
    std::string text;
    json::append_value(text, value);
    return text;
  };
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // Only the branch matching the static type is compiled for each alternative. The last
        // `else` takes whatever is not named above, so a new message kind with a request_id would
        // compile and be written as a cancel.
        if constexpr (std::is_same_v<M, CallRequest>) {
          append_call_request(out, m.request_id, m.service, m.method, value_text(m.args));
        } else if constexpr (std::is_same_v<M, CallResult>) {
          append_call_result(out, m.request_id, value_text(m.result));
        } else if constexpr (std::is_same_v<M, Failure>) {
          append_failure(out, m.request_id, m.error);
        } else if constexpr (std::is_same_v<M, StreamData>) {
          append_stream_data(out, m.stream_id, value_text(m.data));
        } else if constexpr (std::is_same_v<M, StreamClosed>) {
          // An absent error and an explicit null both decode to an empty optional, so both come
          // back as `"error":null`. Text without the key therefore does not return byte for byte.
          append_stream_closed(out, m.stream_id, m.error ? &*m.error : nullptr);
        } else if constexpr (std::is_same_v<M, StreamPaused>) {
          append_stream_paused(out, m.stream_id);
        } else if constexpr (std::is_same_v<M, StreamResumed>) {
          append_stream_resumed(out, m.stream_id);
        } else {
          append_cancel(out, m.request_id);
        }
      },
      message);
  return out;
}

std::string rpc_error(std::string_view text) {
  Result<RpcMessage> decoded = rpc_from_json(text, test_parser());
  // An unexpected success is returned as text too, so the caller's comparison fails and shows what
  // was decoded. The string owns its characters and outlives the next use of the shared parser.
  if (decoded) return "decoded as " + debug(*decoded);
  return decoded.error().text();
}

// Works like rpc_error, for the outer frame. Text that breaks the JSON grammar fails here whatever
// kind of message it was meant to be.
std::string transport_error(std::string_view text) {
  Result<TransportMessage> decoded = transport_from_json(text, test_parser());
  if (decoded) return "decoded as " + debug(*decoded);
  return decoded.error().text();
}

// --- The examples as they travel on the wire ----------------------------------

const std::string kCallPayload =
    R"({"type":"call","requestId":"r-17","service":"tolva.api.FsApi","method":"listDirectory",)"
    R"("args":{"path":{"components":["home"],"root":"/"},"withAttrs":false}})";

// The payload is JSON carried inside a JSON string, so each quote of kCallPayload appears here as
// `\"`.
const std::string kCallEnvelope =
    R"({"type":"envelope","destination":"d1d1d1d1-0000-4000-8000-000000000002",)"
    R"("origin":"c0ffee00-0000-4000-8000-000000000001","payload":"{\"type\":\"call\",)"
    R"(\"requestId\":\"r-17\",\"service\":\"tolva.api.FsApi\",\"method\":\"listDirectory\",)"
    R"(\"args\":{\"path\":{\"components\":[\"home\"],\"root\":\"/\"},\"withAttrs\":false}}"})";

TEST(WireExamples, CallRequestEnvelopeEncodesByteForByte) {
  std::string payload;
  // The arguments are finished JSON and go into the payload as they are, while the names before
  // them are written as escaped strings.
  append_call_request(payload, uid("r-17"), "tolva.api.FsApi", "listDirectory",
                      R"({"path":{"components":["home"],"root":"/"},"withAttrs":false})");
  EXPECT_EQ(payload, kCallPayload);
  // Destination comes before origin. Both are UIDs, so swapping them would still compile; the
  // comparison with the literal below catches it.
  TransportMessage envelope = into_envelope(payload, uid(kDaemon), uid(kClient));
  EXPECT_EQ(to_json(envelope), kCallEnvelope);

  // The encoders append, so whatever the buffer already holds must stay in front of the new text.
  std::string appended = "prefix";
  append_json(appended, envelope);
  EXPECT_EQ(appended, "prefix" + kCallEnvelope);
}

TEST(WireExamples, CallRequestEnvelopeDecodes) {
  simdjson::dom::parser outer;
  simdjson::dom::parser inner;
  Result<TransportMessage> frame = transport_from_json(kCallEnvelope, outer);
  ASSERT_TRUE(frame) << frame.error().text();
  const auto* envelope = std::get_if<Envelope>(&*frame);
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ(envelope->destination, uid(kDaemon));
  EXPECT_EQ(envelope->origin, uid(kClient));
  EXPECT_EQ(envelope->payload, kCallPayload);

  Result<RpcMessage> message = rpc_from_json(envelope->payload.text(), inner);
  ASSERT_TRUE(message) << message.error().text();
  const auto* call = std::get_if<CallRequest>(&*message);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->request_id, uid("r-17"));
  EXPECT_EQ(call->service, "tolva.api.FsApi");
  EXPECT_EQ(call->method, "listDirectory");
  EXPECT_EQ(bool(call->args["withAttrs"].get_bool()), false);
  EXPECT_EQ(reencode(*message), kCallPayload);
}

TEST(WireExamples, EveryPayloadKindEncodesAndRoundTrips) {
  const FailureInfo failure = FailureInfo::request("Service tolva.api.FsApi has not method frobnicate");
  struct Case {
    std::string wire;
    std::string encoded;
    std::string debug;
  };
  auto encode = [](auto&& append) {
    std::string out;
    append(out);
    return out;
  };
  const std::vector<Case> cases = {
      {R"({"type":"call_result","requestId":"r-17","result":{"type":"success","value":[]}})",
       encode([](std::string& o) { append_call_result(o, uid("r-17"), R"({"type":"success","value":[]})"); }),
       R"(CallResult { request_id: r-17, result: {"type":"success","value":[]} })"},
      {R"({"type":"call_failure","requestId":"r-18","error":{"authenticationError":null,)"
       R"("securityError":null,"validationError":null,"requestError":"Service tolva.api.FsApi )"
       R"(has not method frobnicate","transportError":null}})",
       encode([&](std::string& o) { append_failure(o, uid("r-18"), failure); }),
       "Failure { request_id: r-18, error: " + failure.debug() + " }"},
      {R"({"type":"stream_data","streamId":"s-3","data":"aGVsbG8="})",
       encode([](std::string& o) { append_stream_data(o, uid("s-3"), R"("aGVsbG8=")"); }),
       R"(StreamData { stream_id: s-3, data: "aGVsbG8=" })"},
      {R"({"type":"stream_closed","streamId":"s-3","error":null})",
       encode([](std::string& o) { append_stream_closed(o, uid("s-3"), nullptr); }),
       "StreamClosed { stream_id: s-3, error: None }"},
      {R"({"type":"stream_paused","streamId":"s-3"})",
       encode([](std::string& o) { append_stream_paused(o, uid("s-3")); }), "StreamPaused { stream_id: s-3 }"},
      {R"({"type":"stream_resumed","streamId":"s-3"})",
       encode([](std::string& o) { append_stream_resumed(o, uid("s-3")); }), "StreamResumed { stream_id: s-3 }"},
      {R"({"type":"cancel_call","requestId":"r-17"})", encode([](std::string& o) { append_cancel(o, uid("r-17")); }),
       "Cancel { request_id: r-17 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(c.encoded, c.wire);
    Result<RpcMessage> decoded = rpc_from_json(c.wire, test_parser());
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(debug(*decoded), c.debug);
    EXPECT_EQ(reencode(*decoded), c.wire);

    // Through an envelope and back.
    Result<TransportMessage> frame =
        transport_from_json(to_json(into_envelope(c.wire, uid(kClient), uid(kDaemon))), test_parser());
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ((*frame), TransportMessage(Envelope{uid(kClient), uid(kDaemon), c.wire}));
  }
}

TEST(WireExamples, TransportNoticesEncodeAndDecode) {
  struct Case {
    TransportMessage message;
    std::string wire;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {Greeting{}, R"({"type":"greeting"})", "Greeting"},
      {RouteOpened{uid(kClient)}, R"({"type":"opened","address":"c0ffee00-0000-4000-8000-000000000001"})",
       "RouteOpened { address: c0ffee00-0000-4000-8000-000000000001 }"},
      {RouteClosed{uid(kClient)}, R"({"type":"closed","address":"c0ffee00-0000-4000-8000-000000000001"})",
       "RouteClosed { address: c0ffee00-0000-4000-8000-000000000001 }"},
      {Envelope{uid("d"), uid("o"), "{\"x\":\"\n\"}"},
       R"({"type":"envelope","destination":"d","origin":"o","payload":"{\"x\":\"\n\"}"})",
       R"(Envelope { destination: d, origin: o, payload: "{\"x\":\"\n\"}" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(to_json(c.message), c.wire);
    Result<TransportMessage> decoded = transport_from_json(c.wire, test_parser());
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, c.message);
    EXPECT_EQ(debug(c.message), c.debug);
  }
}

// --- Reading freedom: key order, unknown keys, optional fields ----------------

TEST(RpcDecode, AcceptsKeysInAnyOrderIgnoringUnknownOnes) {
  struct Case {
    std::string wire;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {R"({"requestId":"r1","type":"cancel_call","extra":1})", "Cancel { request_id: r1 }"},
      {R"({"args":{},"method":"m","x":{"requestId":5},"service":"s","requestId":"r","type":"call"})",
       R"(CallRequest { request_id: r, service: "s", method: "m", args: {} })"},
      {" \t\r\n{ \"streamId\" : \"s\" , \"type\" : \"stream_paused\" } \n", "StreamPaused { stream_id: s }"},
      {R"({"data":null,"streamId":"s","type":"stream_data"})", "StreamData { stream_id: s, data: null }"},
      {R"({"result":[1,-2,1.5,"\u00e9"],"type":"call_result","requestId":""})",
       R"(CallResult { request_id: , result: [1,-2,1.5,"é"] })"},
      // The tag, unlike the other keys, may hold the name of a field.
      {R"({"type":"stream_resumed","streamId":"type"})", "StreamResumed { stream_id: type }"},
      // An unknown key may repeat.
      {R"({"type":"cancel_call","z":1,"z":2,"requestId":"r"})", "Cancel { request_id: r }"},
  };
  for (const Case& c : cases) {
    Result<RpcMessage> decoded = rpc_from_json(c.wire, test_parser());
    ASSERT_TRUE(decoded) << c.wire << ": " << decoded.error().text();
    EXPECT_EQ(debug(*decoded), c.debug) << c.wire;
  }
}

TEST(RpcDecode, StreamClosedErrorIsOptional) {
  struct Case {
    std::string wire;
    std::optional<FailureInfo> error;
  };
  // Each field gets a different letter, and the row using this value lists the keys in another
  // order, so two fields mixed up would show.
  FailureInfo everything;
  everything.authentication_error = "a";
  everything.security_error = "s";
  everything.validation_error = "v";
  everything.request_error = "r";
  everything.transport_error = "t";
  // An absent key and null both mean no error. An empty object is different: it gives a
  // FailureInfo with nothing set, which does not compare equal to an empty optional.
  const std::vector<Case> cases = {
      {R"({"type":"stream_closed","streamId":"s1"})", std::nullopt},
      {R"({"type":"stream_closed","streamId":"s1","error":null})", std::nullopt},
      {R"({"type":"stream_closed","streamId":"s1","error":{}})", FailureInfo{}},
      {R"({"type":"stream_closed","streamId":"s1","error":{"requestError":"boom","other":1}})",
       FailureInfo::request("boom")},
      {R"({"type":"stream_closed","streamId":"s1","error":{"requestError":"boom","securityError":null}})",
       FailureInfo::request("boom")},
      {R"({"type":"stream_closed","streamId":"s1","error":{"transportError":"t","validationError":"v",)"
       R"("requestError":"r","securityError":"s","authenticationError":"a"}})",
       everything},
  };
  for (const Case& c : cases) {
    Result<RpcMessage> decoded = rpc_from_json(c.wire, test_parser());
    ASSERT_TRUE(decoded) << c.wire << ": " << decoded.error().text();
    const auto* closed = std::get_if<StreamClosed>(&*decoded);
    ASSERT_NE(closed, nullptr) << c.wire;
    EXPECT_EQ(closed->stream_id, uid("s1"));
    EXPECT_EQ(closed->error, c.error) << c.wire;
  }
}

TEST(TransportDecode, NoticesIgnoreUnknownKeysAndTrailingWhitespace) {
  struct Case {
    std::string wire;
    TransportMessage message;
  };
  // Keys may come in any order here too, with `type` after the fields it governs, so a decoder
  // cannot rely on seeing the kind first.
  const std::vector<Case> cases = {
      {R"({"type":"greeting","anything":true})", Greeting{}},
      {R"({"address":"a","type":"closed"})"
       "\n",
       RouteClosed{uid("a")}},
      {R"({"payload":"not json at all","origin":"o","type":"envelope","destination":"d","p":{}})",
       Envelope{uid("d"), uid("o"), "not json at all"}},
  };
  for (const Case& c : cases) {
    Result<TransportMessage> decoded = transport_from_json(c.wire, test_parser());
    ASSERT_TRUE(decoded) << c.wire << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, c.message) << c.wire;
  }
}

// --- Decode errors, with their positions ----------------------------------------

struct ErrorCase {
  std::string wire;
  std::string error;
};

TEST(RpcDecode, ErrorsNameTheFaultAndItsPosition) {
  const std::string long_uid(37, 'a');
  const std::vector<ErrorCase> cases = {
      {R"({"type":"call","requestId":"r1","service":"s","method":"m"})", "missing field `args` at line 1 column 59"},
      {R"({"requestId":"r1"})", "missing field `type` at line 1 column 18"},
      {R"({"type":"call_results","requestId":"r1"})",
       "unknown variant `call_results`, expected one of `call`, `call_result`, `call_failure`, "
       "`stream_data`, `stream_closed`, `stream_paused`, `stream_resumed`, `cancel_call` at line 1 "
       "column 22"},
      {R"({"requestId":"r1","type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 26"},
      {R"({"type":"cancel_call","requestId":"a","requestId":"b"})", "duplicate field `requestId` at line 1 column 49"},
      {R"({"type":"cancel_call","type":"cancel_call","requestId":"a"})", "duplicate field `type` at line 1 column 28"},
      {R"({"type":"cancel_call","requestId":5,"x":1})",
       "invalid type: integer `5`, expected a string at line 1 column 35"},
      {R"({"type":"call","requestId":"r","service":"s","method":"m","args":[1]})",
       "invalid type: sequence, expected a map at line 1 column 68"},
      {R"({"type":"call","requestId":"r","service":1.5,"method":"m","args":{}})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 44"},
      {R"({"type":"stream_paused","streamId":")" + long_uid + "\"}",
       "Invalid UID format \"" + long_uid + "\": UID should be at most 36 characters long at line 1 column 74"},
      {R"({"type":"cancel_call","requestId":"café"})",
       "Invalid UID format \"café\": UID should be ASCII string at line 1 column 41"},
      {R"({"type":"cancel_call","requestId":"r"} x)", "trailing characters at line 1 column 40"},
      {R"({"type":"call_failure","requestId":"r","error":{"requestError":5},"z":0})",
       "invalid type: integer `5`, expected a string at line 1 column 65"},
      {R"({"type":"call_failure","requestId":"r","error":{"requestError":"a","requestError":"b"}})",
       "duplicate field `requestError` at line 1 column 86"},
      {R"({"type":"call_failure","requestId":"r"})", "missing field `error` at line 1 column 39"},
      {R"({"type":"stream_closed","streamId":"s","error":5})",
       "invalid type: integer `5`, expected struct FailureInfo at line 1 column 48"},
      {R"({"type":"stream_data","streamId":"s"})", "missing field `data` at line 1 column 37"},
      {"[1]", "invalid type: sequence, expected internally tagged enum RpcMessage at line 1 column 3"},
      {"{\n  \"type\": \"cancel_call\"\n}\n", "missing field `requestId` at line 3 column 1"},
      {"{\"type\":\"cancel_call\",\n\"requestId\":7}",
       "invalid type: integer `7`, expected a string at line 2 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"cancel_call","requestId":"r",})", "trailing comma at line 1 column 39"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(rpc_error(c.wire), c.error) << c.wire;
}

TEST(TransportDecode, ErrorsNameTheFaultAndItsPosition) {
  const std::string long_uid(37, '0');
  const std::vector<ErrorCase> cases = {
      {R"({"type":"envelope","destination":"d","origin":"o","payload":{"type":"cancel_call"}})",
       "invalid type: map, expected a string at line 1 column 82"},
      {R"({"type":"closed","address":"a"} x)", "trailing characters at line 1 column 33"},
      {R"({"type":"hello"})",
       "unknown variant `hello`, expected one of `greeting`, `opened`, `closed`, `envelope` at "
       "line "
       "1 column 15"},
      {R"({"type":"envelope","destination":"d","payload":""})", "missing field `origin` at line 1 column 50"},
      {R"({"type":"opened"})", "missing field `address` at line 1 column 17"},
      {R"({"type":"opened","address":null})", "invalid type: null, expected a string at line 1 column 31"},
      {R"({"type":"envelope","destination":")" + long_uid + R"(","origin":"o","payload":""})",
       "Invalid UID format \"" + long_uid + "\": UID should be at most 36 characters long at line 1 column 72"},
      {R"("greeting")",
       "invalid type: string \"greeting\", expected internally tagged enum TransportMessage at "
       "line 1 column 10"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(transport_error(c.wire), c.error) << c.wire;
}

TEST(TransportDecode, PayloadIsCheckedOnlyByTheInnerDecoder) {
  const std::string frame = R"({"type":"envelope","destination":"d","origin":"o","payload":"{\"type\":\"nope\"}"})";
  Result<TransportMessage> decoded = transport_from_json(frame, test_parser());
  ASSERT_TRUE(decoded) << decoded.error().text();
  const Envelope& envelope = std::get<Envelope>(*decoded);
  EXPECT_EQ(rpc_error(envelope.payload.text()),
            "unknown variant `nope`, expected one of `call`, `call_result`, `call_failure`, "
            "`stream_data`, `stream_closed`, `stream_paused`, `stream_resumed`, `cancel_call` at "
            "line 1 column 14");
}

TEST(Decode, EveryTruncationOfAValidMessageFailsCleanly) {
  // Each proper prefix of a valid text is valid JSON cut short: the reader
  // must say so at the very end, and never read past it.
  for (const std::string& text : {kCallEnvelope, kCallPayload}) {
    for (std::size_t length = 0; length < text.size(); ++length) {
      std::string prefix = text.substr(0, length);
      std::string error = transport_error(prefix);
      EXPECT_EQ(error.rfind("EOF while parsing ", 0), 0u) << prefix << " -> " << error;
      EXPECT_TRUE(error.ends_with(" at line 1 column " + std::to_string(length))) << prefix << " -> " << error;
    }
  }
}

TEST(Decode, CorruptedBytesNeverCrashAndAlwaysCarryAPosition) {
  const std::regex positioned(".+ at line [0-9]+ column [0-9]+");
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ']', ':', ',', 'x', '\x80', '\xff'};
  for (std::size_t at = 0; at < kCallPayload.size(); ++at) {
    for (char replacement : replacements) {
      std::string text = kCallPayload;
      text[at] = replacement;
      Result<RpcMessage> decoded = rpc_from_json(text, test_parser());
      if (!decoded) {
        EXPECT_TRUE(std::regex_match(decoded.error().text(), positioned)) << text << " -> " << decoded.error().text();
      }
    }
  }
}

TEST(Decode, DeepNestingIsAnErrorNotACrash) {
  // The object itself is the first level; the reader allows 1024.
  auto nested_call = [](std::size_t depth) {
    return R"({"type":"call","requestId":"r","service":"s","method":"m","args":{"a":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  Result<RpcMessage> ok = rpc_from_json(nested_call(1022), test_parser());
  EXPECT_TRUE(ok) << ok.error().text();

  const std::string too_deep = nested_call(1023);
  const std::size_t offending = too_deep.find('[') + 1022;  // the 1025th container
  EXPECT_EQ(rpc_error(too_deep), "recursion limit exceeded at line 1 column " + std::to_string(offending + 1));

  const std::string unclosed(100000, '[');
  EXPECT_EQ(rpc_error(unclosed), "recursion limit exceeded at line 1 column 1025");
}

TEST(Decode, LargeMessagesDecode) {
  const std::string data(8 << 20, 'A');
  std::string payload;
  append_stream_data(payload, uid("s"), "\"" + data + "\"");
  std::string frame;
  append_envelope(frame, uid("d"), uid("o"), payload);
  Result<TransportMessage> decoded = transport_from_json(frame, test_parser());
  ASSERT_TRUE(decoded) << decoded.error().text();
  simdjson::dom::parser inner;
  Result<RpcMessage> message = rpc_from_json(std::get<Envelope>(*decoded).payload.text(), inner);
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(std::string_view(std::get<StreamData>(*message).data.get_string()), data);
}

TEST(Decode, PaddedStringsAndViewsDecodeAlike) {
  // A std::string with spare capacity is parsed in place, a view is copied
  // first: both must see exactly the text, no byte more.
  auto outcome = [](const Result<RpcMessage>& r) { return r ? debug(r.value()) : r.error().text(); };
  for (const std::string& text : {std::string(R"({"type":"cancel_call","requestId":"r"})"),
                                  std::string(R"({"type":"cancel_call","requestId":"r"} })"),
                                  std::string(R"({"type":"cancel_call","requestId":"r)")}) {
    std::string padded = text;
    padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    // Whatever lies past the end must not be read as part of the text.
    padded.push_back('}');
    padded.pop_back();
    EXPECT_EQ(outcome(rpc_from_json(padded, test_parser())),
              outcome(rpc_from_json(std::string_view(text), test_parser())))
        << text;
  }
}

// --- FailureInfo ------------------------------------------------------------------

TEST(FailureInfoForms, JsonWritesEveryKeyInOrderAndEscapes) {
  FailureInfo info;
  info.security_error = "no\n\"way\"";
  info.request_error = "bad\x1f path/é";
  std::string out;
  append_json(out, info);
  EXPECT_EQ(out, R"({"authenticationError":null,"securityError":"no\n\"way\"","validationError":null,)"
                 R"("requestError":"bad\u001f path/é","transportError":null})");

  simdjson::dom::parser parser;
  simdjson::dom::element element;
  ASSERT_EQ(parser.parse(out).get(element), simdjson::SUCCESS);
  Result<FailureInfo> back = read_failure_info(element);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, info);
}

TEST(FailureInfoForms, ReadRejectsWrongTypes) {
  simdjson::dom::parser parser;
  struct Case {
    std::string json;
    std::string error;
  };
  // read_failure_info is given only an element, so its errors carry no line or column, unlike
  // those of rpc_from_json for the same faults. A repeated key is refused even when its second
  // value is null.
  for (const Case& c : {
           Case{R"({"requestError":true})", "invalid type: boolean `true`, expected a string"},
           Case{R"(["x"])", "invalid type: sequence, expected struct FailureInfo"},
           Case{R"({"securityError":"a","securityError":null})", "duplicate field `securityError`"},
       }) {
    simdjson::dom::element element;
    ASSERT_EQ(parser.parse(c.json).get(element), simdjson::SUCCESS);
    Result<FailureInfo> read = read_failure_info(element);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().text(), c.error);
  }
}

TEST(FailureInfoForms, DebugFormQuotesItsStrings) {
  EXPECT_EQ(FailureInfo::request("Service x has not method y").debug(),
            "FailureInfo { authentication_error: None, security_error: None, validation_error: "
            "None, request_error: Some(\"Service x has not method y\"), transport_error: None }");
  FailureInfo info;
  info.authentication_error = "say \"hi\"\\ 'ok'";
  info.transport_error = "tab\tnl\ncr\rnul\0esc\x1b del\x7f c1\xc2\x85 é"s;
  EXPECT_EQ(info.debug(), R"(FailureInfo { authentication_error: Some("say \"hi\"\\ 'ok'"), security_error: None, )"
                          R"(validation_error: None, request_error: None, transport_error: )"
                          R"(Some("tab\tnl\ncr\rnul\0esc\u{1b} del\u{7f} c1\u{85} é") })");
}

TEST(StreamDataEncoding, EscapedFormReadsOnTheWireLikeThePlainOne) {
  // Chunks are written once, already escaped for the envelope; the frame
  // must be byte for byte the one the plain payload gives.
  struct Case {
    std::string stream;
    std::size_t size;
  };
  const std::vector<Case> cases = {{"s", 0}, {"s", 1}, {"s", 2}, {"s", 3}, {"a\"b\\c", 57}, {"s", 8192}};
  for (const auto& c : cases) {
    Base64 chunk;
    for (std::size_t i = 0; i < c.size; ++i) chunk.bytes.push_back(static_cast<std::uint8_t>(i * 131));
    std::string plain;
    append_stream_data_head(plain, uid(c.stream));
    json::JsonWriter writer(plain);
    chunk.write_json(writer);
    plain += '}';
    std::string escaped;
    append_stream_data_head_escaped(escaped, uid(c.stream));
    ASSERT_TRUE(chunk.write_json_escaped(escaped));
    escaped += '}';
    const std::string expected = to_json(Envelope{uid(kClient), uid(kDaemon), plain});
    const Payload written = Payload::escaped(escaped);
    EXPECT_EQ(to_json(Envelope{uid(kClient), uid(kDaemon), written}), expected) << c.size;
    EXPECT_EQ(written.json(), plain) << c.size;
    EXPECT_EQ(written, Payload(plain)) << c.size;  // the same message in either form
    auto decoded = transport_from_json(expected, test_parser());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<Envelope>(*decoded).payload.text(), plain);
    EXPECT_FALSE(std::get<Envelope>(*decoded).payload.is_escaped());
  }
}

// --- Stream bytes read straight from their frame -------------------------------

// The frame a client writes for an item of `size` bytes on `stream`.
std::string bytes_frame(std::string_view stream, std::size_t size, Base64* chunk = nullptr) {
  Base64 bytes;
  for (std::size_t i = 0; i < size; ++i) bytes.bytes.push_back(static_cast<std::uint8_t>(i * 131 + 7));
  std::string payload;
  append_stream_data_head(payload, uid(stream));
  json::JsonWriter writer(payload);
  bytes.write_json(writer);
  payload += '}';
  if (chunk != nullptr) *chunk = bytes;
  return to_json(Envelope{uid(kDaemon), uid(kClient), payload});
}

TEST(StreamBytesFromFrame, ReadsTheEncodersFormAsTheGeneralDecodersDo) {
  const std::string longest(UID::kMaxLength, 'x');
  for (const std::string& stream : {std::string("s"), std::string("write-1"), longest}) {
    for (std::size_t size : {0, 1, 2, 3, 4, 57, 8192}) {
      SCOPED_TRACE(stream + " " + std::to_string(size));
      Base64 chunk;
      const std::string frame = bytes_frame(stream, size, &chunk);
      auto fast = stream_bytes_from_frame(frame);
      ASSERT_TRUE(fast);
      EXPECT_EQ(fast->bytes, chunk.bytes);
      EXPECT_EQ(fast->stream_id, uid(stream));
      EXPECT_EQ(fast->destination, uid(kDaemon));
      EXPECT_EQ(fast->origin, uid(kClient));

      // The general decoders on the same frame: the same ids and bytes, and
      // the payload that the log line rebuilds.
      auto transport = transport_from_json(frame, test_parser());
      ASSERT_TRUE(transport);
      const auto& envelope = std::get<Envelope>(*transport);
      EXPECT_EQ(stream_bytes_payload(*fast), envelope.payload);
      simdjson::dom::parser inner;
      auto rpc = rpc_from_json(envelope.payload.text(), inner);
      ASSERT_TRUE(rpc);
      auto read = Base64::read_json(std::get<StreamData>(*rpc).data);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->bytes, fast->bytes);
    }
  }
}

TEST(StreamBytesFromFrame, AnyOtherFormIsLeftToTheGeneralDecoders) {
  const std::string frame = bytes_frame("s-1", 6);
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string out = frame;
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? out : out.replace(at, from.size(), to);
  };
  ASSERT_TRUE(stream_bytes_from_frame(frame));
  const std::string data = "B4oNkBOW";  // the base64 of those 6 bytes
  ASSERT_NE(frame.find(data), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"keys in another order",
       edit(R"("destination":"d1d1d1d1-0000-4000-8000-000000000002","origin":"c0ffee00-0000-4000-8000-000000000001")",
            R"("origin":"c0ffee00-0000-4000-8000-000000000001","destination":"d1d1d1d1-0000-4000-8000-000000000002")")},
      {"whitespace in the envelope", edit(R"("origin":")", R"("origin": ")")},
      {"whitespace in the payload", edit(R"(\"data\":)", R"(\"data\": )")},
      {"an unknown key", edit(R"(\"streamId\")", R"(\"extra\":1,\"streamId\")")},
      {"another message kind", edit("stream_data", "stream_dat")},
      {"data that is not a string", edit(R"(\")" + data + R"(\")", "12")},
      {"unpadded base64", edit(data, data.substr(0, 7))},
      {"a byte outside the alphabet", edit(data, data.substr(0, 7) + "!")},
      {"an escape inside the data", edit(data, data.substr(0, 6) + R"(\/)" + data.substr(7))},
      {"an escaped stream id", edit("s-1", R"(s\\u002d1)")},
      {"a stream id of non-ASCII", edit("s-1", "s\xc3\xa9")},
      {"a stream id that is too long", edit("s-1", std::string(UID::kMaxLength + 1, 's'))},
      {"text after the envelope", frame + " "},
      {"a frame cut short", frame.substr(0, frame.size() - 1)},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(stream_bytes_from_frame(text)) << what << ": " << text;
}

TEST(StreamClosedEncoding, WritesTheFailureWhenThereIsOne) {
  std::string out;
  FailureInfo failure = FailureInfo::request("gone");
  append_stream_closed(out, uid("s-9"), &failure);
  EXPECT_EQ(out, R"({"type":"stream_closed","streamId":"s-9","error":{"authenticationError":null,)"
                 R"("securityError":null,"validationError":null,"requestError":"gone","transportError":null}})");
}

TEST(Encoding, TextFieldsAreEscaped) {
  // UIDs may hold any ASCII, quotes and controls included.
  std::string out;
  append_call_request(out, uid("a\"b\\c\x01"), "svc\n", "m\"", "{}");
  EXPECT_EQ(out, R"({"type":"call","requestId":"a\"b\\c\u0001","service":"svc\n","method":"m\"","args":{}})");
  Result<RpcMessage> back = rpc_from_json(out, test_parser());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(std::get<CallRequest>(*back).request_id, uid("a\"b\\c\x01"));
  EXPECT_EQ(std::get<CallRequest>(*back).service, "svc\n");

  EXPECT_EQ(to_json(RouteOpened{uid("q\"")}), R"({"type":"opened","address":"q\""})");
}

}  // namespace
}  // namespace mox
